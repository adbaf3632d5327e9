/*
 * Reads the site database, a site's access file and the start-ordered files, and returns each as
 * JSON. The three public functions are independent and keep nothing between calls, so each result
 * reflects the disk at that moment. Database failures come back as an error object in place of
 * rows.
 */
#include "site_reads.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace torvel_stub {
namespace {

namespace fs = std::filesystem;

Json ColumnValue(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, column);
    case SQLITE_NULL: return nullptr;
    // Text and blobs both land here and are copied up to the first zero byte; the copy matters
    // because SQLite's pointer does not outlive the next step.
    default: return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  }
}

// Every row of `sql` (one optional text parameter) as an object.
bool QueryRows(sqlite3* db, const char* sql, const std::string& param, Json& rows) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
  // An empty parameter means nothing is bound, so it suits only SQL without a placeholder.
  if (!param.empty()) sqlite3_bind_text(stmt, 1, param.c_str(), -1, SQLITE_TRANSIENT);
  rows = Json::array();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Json row = Json::object();
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      row[sqlite3_column_name(stmt, c)] = ColumnValue(stmt, c);
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  // The loop also stops on errors such as a lock timeout, when `rows` may be partly filled; only
  // SQLITE_DONE means all rows were read.
  return rc == SQLITE_DONE;
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// N of a first line "<!--#start N -->", or -1.
long StartOrder(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  constexpr std::string_view kHead = "<!--#start ";
  if (!line.starts_with(kHead) || !line.ends_with(" -->")) return -1;
  // The 4 is the length of " -->". For "<!--#start 10 -->", 17 characters less 11 and 4 leaves the
  // two of "10". In "<!--#start -->" head and tail share a space, the count wraps round, and the
  // digit test rejects the resulting "-->".
  std::string number = line.substr(kHead.size(), line.size() - kHead.size() - 4);
  // Nine digits fit even a 32-bit long, so stol cannot throw.
  if (number.empty() || number.size() > 9 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stol(number);
}

}  // namespace

Json ReadSiteRows(const std::string& db_path, const std::string& name) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return {{"error", "cannot open " + db_path}};
  }
  sqlite3_busy_timeout(db, 5000);
  Json vhost, vhost_info;
  // The second query runs only if the first succeeded, so the error text belongs to the query that
  // failed.
  bool ok = name.empty()
                ? QueryRows(db, "SELECT * FROM vhost ORDER BY name", "", vhost) &&
                      QueryRows(db, "SELECT * FROM vhost_info ORDER BY vhost, rowid", "", vhost_info)
                : QueryRows(db, "SELECT * FROM vhost WHERE name=?", name, vhost) &&
                      QueryRows(db, "SELECT * FROM vhost_info WHERE vhost=? ORDER BY rowid", name,
                                vhost_info);
  // The message belongs to the connection, so it has to be copied before the close.
  Json result = ok ? Json{{"vhost", vhost}, {"vhost_info", vhost_info}}
                   : Json{{"error", sqlite3_errmsg(db)}};
  sqlite3_close(db);
  return result;
}

Json ReadAccessFile(const std::string& root, const std::string& vh) {
  // A slash could lead the joined path out of cdn_home.
  if (vh.empty() || vh == "." || vh == ".." || vh.find('/') != std::string::npos) return nullptr;
  fs::path path = fs::path(root) / "cdn_home" / (vh + ".access.xml");
  // Without this check a missing file would look like an empty one.
  if (!fs::is_regular_file(path)) return nullptr;
  return ReadWhole(path);
}

Json ListStartFiles(const std::string& root) {
  std::vector<std::pair<long, std::string>> found;
  for (const char* dir : {"ext", "etc"}) {
    std::error_code ec;
    // With `ec`, a directory that cannot be opened yields no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(fs::path(root) / dir, ec)) {
      if (!entry.is_regular_file()) continue;
      long order = StartOrder(entry.path());
      if (order >= 0) found.emplace_back(order, std::string(dir) + "/" + entry.path().filename().string());
    }
  }
  // Directory order is unspecified. Pairs compare by number first, so 9 precedes 10, then by name,
  // which puts etc/ before ext/ on a tie.
  std::sort(found.begin(), found.end());
  Json names = Json::array();
  for (const auto& [order, name] : found) names.push_back(name);
  return names;
}

}  // namespace torvel_stub
