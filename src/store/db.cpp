#include "store/db.h"

#include <sqlite3.h>

#include <charconv>
#include <limits>

#include "core/run_dir.h"
#include "util/log.h"

namespace qv {

const StatusTag kNoRows{"no rows"};

struct Rows::State {
  sqlite3_stmt* stmt = nullptr;
  std::set<std::shared_ptr<State>>* registry = nullptr;
  Status err;

  void Finalize() {
    if (stmt) sqlite3_finalize(stmt);
    stmt = nullptr;
  }
};

namespace {

Status SqliteError(sqlite3* handle) { return Status::Error(sqlite3_errmsg(handle)); }

int Bind(sqlite3_stmt* stmt, int index, const SqlArg& arg) {
  return std::visit(
      [&](const auto& value) -> int {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, index, value);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, value);
        } else {
          return sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT);
        }
      },
      arg.value);
}

// Binds as many arguments as the statement takes, starting at `next`.
Status BindAll(sqlite3* handle, sqlite3_stmt* stmt, SqlArgs args, size_t& next) {
  auto count = static_cast<size_t>(sqlite3_bind_parameter_count(stmt));
  if (args.size() - next < count) {
    return Status::Error("sql: expected " + std::to_string(next + count) + " arguments, got " +
                         std::to_string(args.size()));
  }
  for (size_t i = 1; i <= count; ++i) {
    if (Bind(stmt, static_cast<int>(i), *(args.begin() + next++)) != SQLITE_OK) {
      return SqliteError(handle);
    }
  }
  return {};
}

}  // namespace

// --- Rows -----------------------------------------------------------------

Rows::~Rows() { Close(); }

bool Rows::Next() {
  if (!state_ || !state_->stmt) return false;
  int rc = sqlite3_step(state_->stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) state_->err = SqliteError(sqlite3_db_handle(state_->stmt));
  return false;
}

const Status& Rows::Err() const {
  static const Status kOk;
  return state_ ? state_->err : kOk;
}

void Rows::Close() {
  if (!state_) return;
  state_->Finalize();
  if (state_->registry) state_->registry->erase(state_);
  state_->registry = nullptr;
}

Status Rows::CheckColumn(int column, bool nullable) {
  if (!state_ || !state_->stmt) return Status::Error("sql: Rows are closed");
  if (column >= sqlite3_column_count(state_->stmt)) {
    return Status::Error("sql: expected fewer destination arguments in Scan");
  }
  if (!nullable && sqlite3_column_type(state_->stmt, column) == SQLITE_NULL) {
    return ColumnError(column, "converting NULL is unsupported");
  }
  return {};
}

Status Rows::ColumnError(int column, const std::string& reason) const {
  return Status::Error("sql: Scan error on column index " + std::to_string(column) + ", name \"" +
                       sqlite3_column_name(state_->stmt, column) + "\": " + reason);
}

Status Rows::ScanColumn(int column, int64_t& out) {
  Status status = CheckColumn(column, false);
  if (!status.ok()) return status;
  if (sqlite3_column_type(state_->stmt, column) != SQLITE_TEXT) {
    out = sqlite3_column_int64(state_->stmt, column);
    return {};
  }
  // SQLite would read "12ab" or "x" as a number silently; refuse it instead.
  std::string text;
  (void)ScanColumn(column, text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return ColumnError(column, "converting \"" + text + "\" to an integer failed");
  }
  out = value;
  return {};
}

Status Rows::ScanColumn(int column, int& out) {
  int64_t value = 0;
  Status status = ScanColumn(column, value);
  if (!status.ok()) return status;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return ColumnError(column, "value " + std::to_string(value) + " out of range");
  }
  out = static_cast<int>(value);
  return {};
}

Status Rows::ScanColumn(int column, double& out) {
  Status status = CheckColumn(column, false);
  if (status.ok()) out = sqlite3_column_double(state_->stmt, column);
  return status;
}

Status Rows::ScanColumn(int column, bool& out) {
  int64_t value = 0;
  Status status = ScanColumn(column, value);
  out = value != 0;
  return status;
}

Status Rows::ScanColumn(int column, std::string& out) {
  Status status = CheckColumn(column, false);
  if (!status.ok()) return status;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(state_->stmt, column));
  out.assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(state_->stmt, column)));
  return {};
}

Status Rows::ScanColumn(int column, std::optional<std::string>& out) {
  Status status = CheckColumn(column, true);
  if (!status.ok()) return status;
  if (sqlite3_column_type(state_->stmt, column) == SQLITE_NULL) {
    out.reset();
    return {};
  }
  std::string text;
  status = ScanColumn(column, text);
  out = std::move(text);
  return status;
}

// --- Db -------------------------------------------------------------------

Result<std::unique_ptr<Db>> Db::OpenFile(const std::string& dbfile) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(dbfile.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  if (rc != SQLITE_OK) {
    Status status = Status::Error(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close(handle);
    return status;
  }
  sqlite3_busy_timeout(handle, 5000);
  return std::unique_ptr<Db>(new Db(handle));
}

std::unique_ptr<Db> Db::Open(const std::string& dbfile) {
  Result<std::unique_ptr<Db>> db = OpenFile(dbfile);
  if (!db.ok()) {
    Printf("open sqlite database failed,err[%s]\n", db.status().message());
    return nullptr;
  }
  return std::move(db).value();
}

Result<std::unique_ptr<Db>> Db::OpenDb() { return OpenFile(DbPath()); }

Db::~Db() {
  // An owner that returned early must not leave a transaction behind, nor
  // end the process over it; what was not committed is dropped.
  if (in_tx_) (void)Rollback();
  Close();
}

sqlite3* Db::Handle(const char* fatal_message) {
  if (!handle_) ExitProcess(2, fatal_message);
  return handle_;
}

Status Db::ExecPlain(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(Handle("bug"), sql, nullptr, nullptr, &error) == SQLITE_OK) return {};
  Status status = Status::Error(error ? error : "unknown error");
  sqlite3_free(error);
  return status;
}

bool Db::Begin() {
  if (in_tx_) ExitProcess(2, "tx already begin");
  Status status = ExecPlain("BEGIN");
  if (!status.ok()) {
    Printf("begin tx failed,err[%s]\n", status.message());
    return false;
  }
  in_tx_ = true;
  return true;
}

bool Db::Commit() {
  if (!in_tx_) ExitProcess(2, "tx is nil");
  in_tx_ = false;
  CloseRows();
  Status status = ExecPlain("COMMIT");
  if (status.ok()) return true;
  Printf("cann't commit [%s]\n", status.message());
  // A failed COMMIT can leave the transaction open; never let it linger.
  if (!sqlite3_get_autocommit(handle_)) (void)ExecPlain("ROLLBACK");
  return false;
}

bool Db::Rollback() {
  if (!in_tx_) ExitProcess(2, "tx is nil");
  in_tx_ = false;
  CloseRows();
  if (sqlite3_get_autocommit(Handle("bug"))) return true;
  return ExecPlain("ROLLBACK").ok();
}

Result<ExecResult> Db::Exec(std::string_view sql, SqlArgs args) {
  sqlite3* handle = Handle("bug");
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  size_t next_arg = 0;
  ExecResult result;
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, tail, static_cast<int>(end - tail), &stmt, &tail) != SQLITE_OK) {
      return SqliteError(handle);
    }
    if (!stmt) continue;  // white space or a comment
    Status status = BindAll(handle, stmt, args, next_arg);
    int rc = SQLITE_ROW;
    while (status.ok() && rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (status.ok() && rc != SQLITE_DONE) status = SqliteError(handle);
    sqlite3_finalize(stmt);
    if (!status.ok()) return status;
    result.rows_affected = sqlite3_changes64(handle);
    result.last_insert_id = sqlite3_last_insert_rowid(handle);
  }
  return result;
}

Result<Rows> Db::Query(std::string_view sql, SqlArgs args) { return Prepare(sql, args, true); }

Row Db::QueryRow(std::string_view sql, SqlArgs args) { return Row(Prepare(sql, args, false)); }

Result<Rows> Db::Prepare(std::string_view sql, SqlArgs args, bool track) {
  sqlite3* handle = Handle("bug");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return SqliteError(handle);
  }
  size_t next_arg = 0;
  Status status = BindAll(handle, stmt, args, next_arg);
  if (!status.ok()) {
    sqlite3_finalize(stmt);
    return status;
  }
  auto state = std::make_shared<Rows::State>();
  state->stmt = stmt;
  if (track) {
    state->registry = &rows_;
    rows_.insert(state);
  }
  return Rows(state);
}

void Db::CloseRows() {
  for (const auto& state : rows_) {
    state->Finalize();
    state->registry = nullptr;
  }
  rows_.clear();
}

void Db::Close() {
  if (in_tx_) ExitProcess(2, "tx is not nil");
  if (!handle_) return;
  CloseRows();
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

}  // namespace qv
