#pragma once
// The database handle: one SQLite connection with at most one open
// transaction and a record of the row sets it handed out. A Db belongs to one
// task at a time. Misuse (a second Begin, Commit without a transaction, use
// after Close, Close with an open transaction) is a programming error that
// ends the process through BrokenInvariant (status 2). Closing twice is
// harmless; destroying a Db with an open transaction rolls it back.
//
// Single-statement texts are prepared once per handle and kept in a small
// cache (least recently used out first); a statement held by an open Rows is
// never handed out twice. Closing the handle finalizes every statement.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

// A positional "?" argument. It views its text, which SQLite copies when it
// is bound: an argument lives only in the list of the call it is given to.
struct SqlArg {
  std::variant<std::nullptr_t, int64_t, double, std::string_view> value;
  SqlArg(std::nullptr_t) : value(nullptr) {}
  template <class T>
  requires std::is_integral_v<T> SqlArg(T number) : value(static_cast<int64_t>(number)) {}
  SqlArg(double number) : value(number) {}
  SqlArg(std::string_view text) : value(text) {}
  SqlArg(const std::string& text) : value(std::string_view(text)) {}
  SqlArg(const char* text) : value(std::string_view(text)) {}
  SqlArg(const std::optional<std::string>& text) : value(nullptr) {
    if (text) value = std::string_view(*text);
  }
};
using SqlArgs = std::initializer_list<SqlArg>;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// "sql: no rows in result set": a single-row query found nothing.
extern const StatusTag kNoRows;

// How SQLite's errors tag a Status: a store that cannot be opened, read or
// written as a database (not one, corrupt, unreadable, an I/O error, read
// only) is broken and waits for an operator; one that another connection
// holds (the web server shares the file) is only busy.
extern const StatusTag kStoreBroken;
extern const StatusTag kStoreBusy;
enum class SqliteFault { kOther, kBusy, kBroken };
// Takes primary and extended result codes alike.
SqliteFault ClassifySqlite(int code);

class Db;
class DirSync;
class SideLane;
class StatementCache;

// A row set. Closing it (explicitly, by its Db's CloseRows, or on
// destruction) gives the statement back to its Db's cache or finalizes it.
class Rows {
 public:
  struct State;
  explicit Rows(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Rows(Rows&&) = default;
  Rows& operator=(Rows&&) = default;
  ~Rows();

  // Advances to the next row; false at the end or on error (see Err).
  bool Next();
  const Status& Err() const;
  // Reads the current row's columns in order into the destinations.
  template <class... Dest>
  Status Scan(Dest&... dest) {
    int column = 0;
    Status status;
    ((status.ok() ? (status = ScanColumn(column++, dest), 0) : 0), ...);
    return status;
  }
  void Close();

 private:
  Status ScanColumn(int column, int64_t& out);
  Status ScanColumn(int column, int& out);
  Status ScanColumn(int column, double& out);
  Status ScanColumn(int column, bool& out);
  Status ScanColumn(int column, std::string& out);
  Status ScanColumn(int column, std::optional<std::string>& out);
  Status CheckColumn(int column, bool nullable);
  Status ColumnError(int column, const std::string& reason) const;

  std::shared_ptr<State> state_;
};

// A single-row result: Scan reads the first row or fails with kNoRows.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  template <class... Dest>
  Status Scan(Dest&... dest) {
    if (!rows_.ok()) return rows_.status();
    if (!rows_->Next()) {
      Status err = rows_->Err();
      rows_->Close();
      return err.ok() ? Status::Tagged(kNoRows, "sql: no rows in result set") : err;
    }
    Status status = rows_->Scan(dest...);
    rows_->Close();
    return status;
  }

 private:
  Result<Rows> rows_;
};

// Reads every row of `rows` with `scan(rows, item)`; the first failure ends
// the list with its error.
template <class T, class Scan>
Result<std::vector<T>> ReadAll(Result<Rows> rows, Scan scan) {
  if (!rows.ok()) return rows.status();
  std::vector<T> list;
  while (rows->Next()) {
    T item{};
    Status status = scan(*rows, item);
    if (!status.ok()) return status;
    list.push_back(std::move(item));
  }
  Status err = rows->Err();
  if (!err.ok()) return err;
  return list;
}

class Db {
 public:
  // Idle prepared statements kept per handle.
  static constexpr size_t kStatementCacheSize = 64;

  // Printing opener: "open sqlite database failed,err[%s]\n" and null on failure.
  static std::unique_ptr<Db> Open(const std::string& dbfile);
  static Result<std::unique_ptr<Db>> OpenFile(const std::string& dbfile);
  // For the operators' tools beside a running agent: never creates the file,
  // and every write fails.
  static Result<std::unique_ptr<Db>> OpenReadOnly(const std::string& dbfile);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Failures of Begin and Commit are printed ("begin tx failed,err[%s]\n",
  // "cann't commit [%s]\n", and "rollback tx failed,err[%s]\n" when the
  // rollback after a failed commit fails too) and returned; Rollback prints
  // nothing. After Commit or Rollback, failed or not, no transaction is
  // open; a rollback that failed is ended when the handle closes.
  Status Begin();
  Status Commit();
  Status Rollback();
  bool InTransaction() const { return in_tx_; }
  // SQLite opened the file read-only (the file or its directory is), so
  // every write fails.
  bool ReadOnly() const;

  // Runs every statement of `sql`, consuming the arguments in order.
  Result<ExecResult> Exec(std::string_view sql, SqlArgs args = {});
  // Exec for a caller that needs only the error.
  Status Run(std::string_view sql, SqlArgs args = {}) { return Exec(sql, args).status(); }
  Result<Rows> Query(std::string_view sql, SqlArgs args = {});
  Row QueryRow(std::string_view sql, SqlArgs args = {});
  void CloseRows();
  void Close();

  // Statements waiting in the cache for their next use.
  size_t CachedStatements() const;

  // Where the files written for this handle's transaction are recorded, so
  // that whoever commits it syncs their directories first; null (the
  // default): each write syncs its directory at once. Not owned.
  DirSync* dirs() const { return dirs_; }
  void SetDirs(DirSync* dirs) { dirs_ = dirs; }
  // Where work the transaction owes before its commit but need not wait
  // for may run (RunBeside); whoever commits waits for it first. Null (the
  // default): such work runs at once. Not owned.
  SideLane* side_lane() const { return side_lane_; }
  void SetSideLane(SideLane* lane) { side_lane_ = lane; }

 private:
  explicit Db(sqlite3* handle);
  static Result<std::unique_ptr<Db>> OpenWith(const std::string& dbfile, int flags);
  sqlite3* Handle(const char* fatal_message);
  Status ExecPlain(const char* sql);
  Status MakeDurable();
  Result<sqlite3_stmt*> PrepareFirst(std::string_view sql, const char** tail);
  Result<sqlite3_stmt*> Checkout(std::string_view sql);
  Result<ExecResult> ExecCached(std::string_view sql, sqlite3_stmt* stmt, SqlArgs args);
  Result<ExecResult> ExecEach(std::string_view sql, SqlArgs args);
  Result<Rows> Prepare(std::string_view sql, SqlArgs args, bool track);

  sqlite3* handle_;
  bool in_tx_ = false;
  DirSync* dirs_ = nullptr;
  SideLane* side_lane_ = nullptr;
  bool durable_ = false;  // synchronous=EXTRA set (writable handles)
  std::set<std::shared_ptr<Rows::State>> rows_;
  // Shared with the row sets, which give their statements back while it lives.
  std::shared_ptr<StatementCache> cache_;
};

}  // namespace qv
