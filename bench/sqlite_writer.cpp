/*
 * Runs prepared statements on one connection and turns SQLite's result codes into `Status`, with
 * the connection's last message as the text.
 */
#include "sqlite_writer.h"

namespace qv::bench {

Status Writer::Exec(const char* sql) {
  return Check(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr));
}

Result<sqlite3_stmt*> Writer::Prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (Status s = Check(sqlite3_prepare_v2(db_.get(), sql, -1, &stmt, nullptr)); !s.ok()) return s;
  statements_.emplace_back(stmt, &sqlite3_finalize);
  return stmt;
}

Status Writer::Run(sqlite3_stmt* stmt, std::initializer_list<Arg> args) {
  int index = 0;
  for (const Arg& arg : args) {
    // SQLite numbers its parameters from 1, so the index moves on before the bind.
    ++index;
    int rc = arg.is_text ? sqlite3_bind_text(stmt, index, arg.text.data(),
                                             static_cast<int>(arg.text.size()), SQLITE_STATIC)
                         : sqlite3_bind_int64(stmt, index, arg.number);
    if (Status s = Check(rc); !s.ok()) return s;
  }
  // Only a statement that finishes without returning a row succeeds; the step's code is kept
  // because the reset follows in either case.
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE ? Status() : Check(rc);
}

Status Writer::Check(int rc) {
  return rc == SQLITE_OK ? Status() : Status::Error(sqlite3_errmsg(db_.get()));
}

}  // namespace qv::bench
