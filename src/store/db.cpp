#include "store/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <list>
#include <unordered_map>

#include "util/log.h"

namespace qv {

const StatusTag kNoRows{"no rows"};
const StatusTag kStoreBroken{"store broken"};
const StatusTag kStoreBusy{"store busy"};

SqliteFault ClassifySqlite(int code) {
  switch (code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
      return SqliteFault::kBroken;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return SqliteFault::kBusy;
    default:
      return SqliteFault::kOther;
  }
}

// Prepared statements keyed by their SQL text, most recently used first. An
// idle statement belongs to the cache; a busy one to whoever took it, who
// gives it back with Put (or finalizes it once the cache is gone).
class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (const Entry& entry : lru_) {
      if (!entry.busy) sqlite3_finalize(entry.stmt);
    }
  }

  // The idle statement of `sql`, now busy; null when there is none.
  sqlite3_stmt* Take(std::string_view sql) {
    auto found = index_.find(sql);
    if (found == index_.end() || found->second->busy) return nullptr;
    found->second->busy = true;
    lru_.splice(lru_.begin(), lru_, found->second);
    return found->second->stmt;
  }

  // Takes back a statement of `sql` that has finished, reset for its next use.
  void Put(std::string_view sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    auto found = index_.find(sql);
    if (found != index_.end()) {
      // A second copy, prepared while the cached one was busy, is not kept.
      if (found->second->stmt == stmt) {
        found->second->busy = false;
      } else {
        sqlite3_finalize(stmt);
      }
      return;
    }
    lru_.push_front(Entry{std::string(sql), stmt, false});
    index_.emplace(lru_.front().sql, lru_.begin());
    EvictOverflow();
  }

  size_t Idle() const {
    return static_cast<size_t>(
        std::count_if(lru_.begin(), lru_.end(), [](const Entry& entry) { return !entry.busy; }));
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool busy;
  };

  // Finalizes the least recently used idle statements beyond the capacity.
  void EvictOverflow() {
    for (auto it = lru_.end(); lru_.size() > capacity_ && it != lru_.begin();) {
      --it;
      if (it->busy) continue;
      index_.erase(it->sql);
      sqlite3_finalize(it->stmt);
      it = lru_.erase(it);
    }
  }

  size_t capacity_;
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view lru_
};

struct Rows::State {
  sqlite3_stmt* stmt = nullptr;
  std::string sql;                      // its key in `cache`
  std::weak_ptr<StatementCache> cache;  // empty for a statement never cached
  std::set<std::shared_ptr<State>>* registry = nullptr;
  Status err;

  // Gives the statement back to its cache, or finalizes it.
  void Release() {
    if (!stmt) return;
    if (auto owner = cache.lock()) {
      owner->Put(sql, stmt);
    } else {
      sqlite3_finalize(stmt);
    }
    stmt = nullptr;
  }
};

namespace {

Status CodedError(int code, std::string message) {
  switch (ClassifySqlite(code)) {
    case SqliteFault::kBroken:
      return Status::Tagged(kStoreBroken, std::move(message));
    case SqliteFault::kBusy:
      return Status::Tagged(kStoreBusy, std::move(message));
    case SqliteFault::kOther:
      break;
  }
  return Status::Error(std::move(message));
}

Status SqliteError(sqlite3* handle) {
  return CodedError(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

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

// Binds the arguments and steps the statement to its end.
Status BindAndStep(sqlite3* handle, sqlite3_stmt* stmt, SqlArgs args, size_t& next_arg) {
  Status status = BindAll(handle, stmt, args, next_arg);
  int rc = SQLITE_ROW;
  while (status.ok() && rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (status.ok() && rc != SQLITE_DONE) status = SqliteError(handle);
  return status;
}

ExecResult Changes(sqlite3* handle) {
  return ExecResult{sqlite3_changes64(handle), sqlite3_last_insert_rowid(handle)};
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
  state_->Release();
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
  (void)ScanColumn(column, text);  // a checked text column always reads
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

Result<std::unique_ptr<Db>> Db::OpenWith(const std::string& dbfile, int flags) {
  // Nothing reads SQLite's memory statistics, and keeping them takes a
  // process-wide lock on every allocation. Only a first call before SQLite
  // starts can turn them off; later ones are refused and change nothing.
  [[maybe_unused]] static const int kNoMemoryStatistics =
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // A handle serves one thread at a time (the engine's under its job lock),
  // as its statement cache needs anyway; SQLite's own lock around every
  // call, every column read included, would buy nothing.
  flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(dbfile.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    Status status = CodedError(rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close(handle);
    return status;
  }
  auto db = std::unique_ptr<Db>(new Db(handle));
  // A read-only handle commits nothing. Setting it reads the schema: a store
  // that another connection holds or that cannot be read yet is not waited
  // for here; the handle's first transaction tries again.
  if (flags & SQLITE_OPEN_READONLY) {
    db->durable_ = true;
  } else {
    (void)db->MakeDurable();
  }
  sqlite3_busy_timeout(handle, 5000);
  return db;
}

// A commit is durable only once the rollback journal's deletion is: without
// a sync of the directory after it, a power cut can bring the journal back
// and undo the commit.
Status Db::MakeDurable() {
  if (durable_) return {};
  Status status = ExecPlain("PRAGMA synchronous=EXTRA");
  durable_ = status.ok();
  return status;
}

Result<std::unique_ptr<Db>> Db::OpenFile(const std::string& dbfile) {
  return OpenWith(dbfile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<std::unique_ptr<Db>> Db::OpenReadOnly(const std::string& dbfile) {
  return OpenWith(dbfile, SQLITE_OPEN_READONLY);
}

Db::Db(sqlite3* handle)
    : handle_(handle), cache_(std::make_shared<StatementCache>(kStatementCacheSize)) {}

std::unique_ptr<Db> Db::Open(const std::string& dbfile) {
  Result<std::unique_ptr<Db>> db = OpenFile(dbfile);
  if (!db.ok()) {
    Printf("open sqlite database failed,err[%s]\n", db.status().message());
    return nullptr;
  }
  return std::move(db).value();
}

Db::~Db() {
  // An owner that returned early must not leave a transaction behind, nor
  // end the process over it; what was not committed is dropped, and a failed
  // rollback is ended by closing the handle.
  if (in_tx_) (void)Rollback();
  Close();
}

sqlite3* Db::Handle(const char* fatal_message) {
  if (!handle_) ExitProcess(2, fatal_message);
  return handle_;
}

Status Db::ExecPlain(const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(Handle("bug"), sql, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return {};
  Status status = CodedError(rc, error ? error : "unknown error");
  sqlite3_free(error);
  return status;
}

Status Db::Begin() {
  if (in_tx_) ExitProcess(2, "tx already begin");
  Status status = MakeDurable();
  if (status.ok()) status = ExecPlain("BEGIN");
  if (!status.ok()) {
    Printf("begin tx failed,err[%s]\n", status.message());
    return status;
  }
  in_tx_ = true;
  return {};
}

Status Db::Commit() {
  if (!in_tx_) ExitProcess(2, "tx is nil");
  in_tx_ = false;
  CloseRows();
  Status status = ExecPlain("COMMIT");
  if (status.ok()) return {};
  Printf("cann't commit [%s]\n", status.message());
  // A failed COMMIT can leave the transaction open; never let it linger.
  if (!sqlite3_get_autocommit(handle_)) {
    Status rolled_back = ExecPlain("ROLLBACK");
    if (!rolled_back.ok()) Printf("rollback tx failed,err[%s]\n", rolled_back.message());
  }
  return status;
}

Status Db::Rollback() {
  if (!in_tx_) ExitProcess(2, "tx is nil");
  in_tx_ = false;
  CloseRows();
  if (sqlite3_get_autocommit(Handle("bug"))) return {};
  Status status = ExecPlain("ROLLBACK");
  if (!status.ok()) Printf("rollback tx failed,err[%s]\n", status.message());
  return status;
}

Result<sqlite3_stmt*> Db::PrepareFirst(std::string_view sql, const char** tail) {
  sqlite3* handle = Handle("bug");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &stmt, tail) !=
      SQLITE_OK) {
    return SqliteError(handle);
  }
  return stmt;
}

// The cached statement of `sql`, or a fresh one when the text is exactly one
// statement; null when it holds several statements or none.
Result<sqlite3_stmt*> Db::Checkout(std::string_view sql) {
  Handle("bug");
  if (sqlite3_stmt* stmt = cache_->Take(sql)) return stmt;
  const char* tail = nullptr;
  Result<sqlite3_stmt*> stmt = PrepareFirst(sql, &tail);
  if (!stmt.ok() || !*stmt) return stmt;
  if (IsBlank(sql.substr(static_cast<size_t>(tail - sql.data())))) return stmt;
  sqlite3_finalize(*stmt);
  return static_cast<sqlite3_stmt*>(nullptr);
}

Result<ExecResult> Db::Exec(std::string_view sql, SqlArgs args) {
  Result<sqlite3_stmt*> stmt = Checkout(sql);
  if (!stmt.ok()) return stmt.status();
  if (*stmt) return ExecCached(sql, *stmt, args);
  return ExecEach(sql, args);
}

Result<ExecResult> Db::ExecCached(std::string_view sql, sqlite3_stmt* stmt, SqlArgs args) {
  size_t next_arg = 0;
  Status status = BindAndStep(handle_, stmt, args, next_arg);
  ExecResult result = Changes(handle_);
  cache_->Put(sql, stmt);
  if (!status.ok()) return status;
  return result;
}

// Prepares, runs and finalizes the statements of `sql` one after the other.
Result<ExecResult> Db::ExecEach(std::string_view sql, SqlArgs args) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  size_t next_arg = 0;
  ExecResult result;
  while (tail < end) {
    Result<sqlite3_stmt*> stmt =
        PrepareFirst(std::string_view(tail, static_cast<size_t>(end - tail)), &tail);
    if (!stmt.ok()) return stmt.status();
    if (!*stmt) continue;  // white space or a comment
    Status status = BindAndStep(handle_, *stmt, args, next_arg);
    sqlite3_finalize(*stmt);
    if (!status.ok()) return status;
    result = Changes(handle_);
  }
  return result;
}

Result<Rows> Db::Query(std::string_view sql, SqlArgs args) { return Prepare(sql, args, true); }

Row Db::QueryRow(std::string_view sql, SqlArgs args) { return Row(Prepare(sql, args, false)); }

Result<Rows> Db::Prepare(std::string_view sql, SqlArgs args, bool track) {
  Result<sqlite3_stmt*> cached = Checkout(sql);
  if (!cached.ok()) return cached.status();
  auto state = std::make_shared<Rows::State>();
  if (*cached) {
    state->stmt = *cached;
    state->sql = sql;
    state->cache = cache_;
  } else {
    // Several statements: only the first runs, as a query always did.
    Result<sqlite3_stmt*> first = PrepareFirst(sql, nullptr);
    if (!first.ok()) return first.status();
    state->stmt = *first;
  }
  size_t next_arg = 0;
  Status status = BindAll(handle_, state->stmt, args, next_arg);
  if (!status.ok()) {
    state->Release();
    return status;
  }
  if (track) {
    state->registry = &rows_;
    rows_.insert(state);
  }
  return Rows(state);
}

void Db::CloseRows() {
  for (const auto& state : rows_) {
    state->Release();
    state->registry = nullptr;
  }
  rows_.clear();
}

void Db::Close() {
  if (in_tx_) ExitProcess(2, "tx is not nil");
  if (!handle_) return;
  CloseRows();
  cache_.reset();
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

bool Db::ReadOnly() const { return handle_ && sqlite3_db_readonly(handle_, "main") == 1; }

size_t Db::CachedStatements() const { return cache_ ? cache_->Idle() : 0; }

}  // namespace qv
