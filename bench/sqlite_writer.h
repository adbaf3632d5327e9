#pragma once
// A thin writer over the SQLite C API for the bounds: each statement is
// prepared once and reused, texts are bound without copying.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace qv::bench {

// One "?" argument: a number or a text that outlives the call.
struct Arg {
  Arg(int64_t n) : number(n), is_text(false) {}
  Arg(std::string_view t) : text(t) {}
  Arg(const std::string& t) : text(t) {}
  Arg(const char* t) : text(t) {}
  int64_t number = 0;
  std::string_view text;
  bool is_text = true;
};

class Writer {
 public:
  // Takes ownership of `db` (which may be null after a failed open).
  explicit Writer(sqlite3* db) : db_(db, &sqlite3_close) {}

  Status Exec(const char* sql);
  // The statement stays valid for the writer's lifetime.
  Result<sqlite3_stmt*> Prepare(const char* sql);
  // Binds the arguments, steps once and resets the statement for its next use.
  Status Run(sqlite3_stmt* stmt, std::initializer_list<Arg> args);

 private:
  using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;
  Status Check(int rc);

  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_;
  std::vector<Statement> statements_;  // finalized before the handle closes
};

}  // namespace qv::bench
