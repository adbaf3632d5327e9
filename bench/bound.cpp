/*
 * Times how fast a workload's rows can be put into a new SQLite database. RunBound opens the file,
 * applies the schema and starts the clock; WriteAll then prepares the statements and, for each
 * command, lets WriteRow store one site, domain or config row and WriteSeq the sequence settings
 * after it. One transaction spans the run unless commit_every splits it. The first error ends the
 * writing and is returned in place of the figures.
 */
#include "bound.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "sqlite_writer.h"
#include "store/site_tables.h"
#include "util/log.h"

namespace qv::bench {
namespace {

// The statements the agent's store runs for these commands.
constexpr const char* kInsertVhost =
    "insert into vhost "
    "('name','uid','gid','doc_root','access','fflow','status','speed_limit','max_connect',"
    "'log_file','log_rotate_time','pgid_four','node_router') "
    "values (?,9999,1100,?,?,1,?,?,?,?,?,?,?)";
constexpr const char* kInsertDomain =
    "insert into domain(vhost,id,domain,value,public_setting) values(?,?,?,?,?)";
constexpr const char* kReplaceConfig =
    "replace into vhost_config (vhost,id,name,value) values(?,?,?,?)";
constexpr const char* kReplaceSetting = "replace into setting (name,value) values(?,?)";
// Has to equal the number of entries in WriteSeq's `values`: RunBound derives the reported row
// count from it instead of counting writes.
constexpr int64_t kSettingsPerCommand = 3;

struct Statements {
  sqlite3_stmt* vhost;
  sqlite3_stmt* domain;
  sqlite3_stmt* config;
  sqlite3_stmt* setting;
};

Result<Statements> PrepareAll(Writer& writer) {
  Statements out{};
  std::pair<const char*, sqlite3_stmt**> all[] = {{kInsertVhost, &out.vhost},
                                                  {kInsertDomain, &out.domain},
                                                  {kReplaceConfig, &out.config},
                                                  {kReplaceSetting, &out.setting}};
  for (auto& [sql, stmt] : all) {
    Result<sqlite3_stmt*> prepared = writer.Prepare(sql);
    if (!prepared.ok()) return prepared.status();
    *stmt = *prepared;
  }
  return out;
}

// A site's log file under `var_dir`, as the agent names it (the workload's
// names are in lower case).
LogFile SiteLog(const std::string& var_dir, std::string_view site) {
  // `site` must not be empty, since its first character names the subdirectory: "/v" and "abc"
  // give "/v/a/abc.access.log" in "/v/a".
  std::string dir = fmt::format("{}/{}", var_dir, site.front());
  return {fmt::format("{}/{}.access.log", dir, site), dir};
}

Status WriteRow(Writer& writer, const Statements& st, const BenchCommand& c,
                const std::string& var_dir, const BoundOptions& options) {
  switch (c.op) {
    case kOpAddVhost: {
      if (!options.log_dir.empty()) {
        LogFile log = SiteLog(options.log_dir, c.site);
        CreateLogDirOrFile(log.file, log.dir, std::string(c.site));
      }
      std::string access = fmt::format("{}.access.xml", c.site);
      // The ten values bind to the placeholders in order; uid, gid and fflow are literals in the
      // SQL. The stored log path is under `var_dir`, even when the file itself was made under
      // log_dir.
      return writer.Run(st.vhost, {c.site, "cdn_home", access, int64_t{1}, int64_t{0}, int64_t{0},
                                   SiteLog(var_dir, c.site).file, "0 */1 * * *", int64_t{-1}, ""});
    }
    case kOpAddDomain:
      return writer.Run(st.domain, {c.site, c.id, c.name, c.value, ""});
    default:
      return writer.Run(st.config, {c.site, c.id, c.name, c.value});
  }
}

Status WriteSeq(Writer& writer, const Statements& st, const std::string& full_seq, int64_t seq) {
  std::string offset = std::to_string(seq);
  std::pair<std::string_view, std::string_view> values[] = {
      {"full_sync_seq", full_seq}, {"full_sync_offset", offset}, {"sync_seq", "0"}};
  // With a full_seq of 7, the third command stores "7", "3" and "0".
  for (const auto& [name, value] : values) {
    if (Status s = writer.Run(st.setting, {name, value}); !s.ok()) return s;
  }
  return {};
}

Status WriteAll(Writer& writer, const Workload& workload, const std::string& var_dir,
                int64_t full_seq, const BoundOptions& options, int64_t& commits) {
  Result<Statements> st = PrepareAll(writer);
  if (!st.ok()) return st.status();
  std::string full = std::to_string(full_seq);
  int64_t seq = 0;
  Status status;
  bool fits = ForEachCommand(workload, [&](const BenchCommand& c) {
    // The callback cannot stop the walk, so once `status` holds an error the remaining commands do
    // nothing. `seq` grows only after a row was stored.
    if (status.ok()) status = WriteRow(writer, *st, c, var_dir, options);
    if (status.ok()) status = WriteSeq(writer, *st, full, ++seq);
    // With 10 commands and commit_every 4, this commits after commands 4 and 8; RunBound's closing
    // COMMIT covers the last two, and its initial count of 1 brings the total to 3.
    if (status.ok() && options.commit_every > 0 && seq % options.commit_every == 0) {
      status = writer.Exec("COMMIT");
      if (status.ok()) status = writer.Exec("BEGIN");
      ++commits;
    }
  });
  if (!fits) return Status::Error("the workload has more items per site than item names");
  return status;
}

}  // namespace

Result<BoundResult> RunBound(const Workload& workload, const std::string& schema,
                             const std::string& db_path, int64_t full_seq,
                             const BoundOptions& options) {
  if (std::filesystem::exists(db_path)) return Status::Error(db_path + " already exists");
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  // SQLite can hand back a handle even when the open fails, so the writer gets it before `rc` is
  // looked at.
  Writer writer(handle);
  if (rc != SQLITE_OK) return Status::Error("open " + db_path + ": " + sqlite3_errstr(rc));
  // The agent prints what it makes; the bound's output is its figures alone.
  if (!options.log_dir.empty()) SetLogSink([](LogStream, std::string_view) {});
  // The agent's durability.
  if (Status s = writer.Exec("PRAGMA synchronous=EXTRA"); !s.ok()) return s;
  if (Status s = writer.Exec(schema.c_str()); !s.ok())
    return Status::Error("schema: " + s.message());

  std::string var_dir = std::filesystem::path(db_path).parent_path().string() + "/../var";
  auto start = std::chrono::steady_clock::now();
  int64_t commits = 1;
  Status status = writer.Exec("BEGIN");
  if (status.ok()) status = WriteAll(writer, workload, var_dir, full_seq, options, commits);
  if (status.ok()) status = writer.Exec("COMMIT");
  if (!status.ok()) return status;
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Counts writes, not distinct rows: 10 commands give 40, one row and three settings each, though
  // the settings reuse the same names.
  return BoundResult{workload.Commands(), workload.Commands() * (1 + kSettingsPerCommand), commits,
                     elapsed.count()};
}

}  // namespace qv::bench
