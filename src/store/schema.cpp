#include "store/schema.h"

#include <deque>
#include <vector>

#include "core/intval.h"
#include "util/file.h"
#include "util/log.h"
#include "util/strings.h"

namespace qv {
namespace {

struct Section {
  std::string number;
  std::vector<std::string> statements;
};

std::string LockPath(const Paths& paths) { return paths.Etc() + "install.lock"; }

// Reduces a marker line to its number text, "**12**" to "12".
std::string WithoutStars(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c != '*') out += c;
  }
  return out;
}

// The text's complete lines, without their line feeds: text after the last
// line feed is not read.
std::vector<std::string> CompleteLines(std::string_view text) {
  std::vector<std::string> lines = Split(text, "\n");
  lines.pop_back();
  return lines;
}

// A lock file that cannot be read gives 0, which Process takes as "not installed".
int64_t ReadLockNumber(const Paths& paths) {
  Result<std::string> text = ReadFile(LockPath(paths));
  return text.ok() ? LeadingInt(*text) : 0;
}

Result<int64_t> ReadUpdateNumber(const Paths& paths) {
  std::string path = paths.Etc() + "update.sql";
  Result<std::string> file = ReadFile(path);
  if (!file.ok()) {
    Printf("\topen file=[%s] failed", path);
    return int64_t{0};
  }
  for (std::string_view text : CompleteLines(*file)) {
    if (text.empty() || text.starts_with("--") || text.find("**") == std::string_view::npos) {
      continue;
    }
    return LeadingInt(WithoutStars(text));
  }
  Printf("\tread file[%s] err [%s]\n", path, "EOF");
  return Status::Error("EOF");
}

// A failed write is only printed. The file then does not carry the new number, and the next
// Process decides by what is there.
void WriteLock(const Paths& paths, int64_t number) {
  Status status = WriteFileAtomic(LockPath(paths), std::to_string(number), 0600);
  if (!status.ok()) Printf("\twrite seq to lock file error,err=%s\n", status.message());
}

// Splits the file into the sections to run, in running order.
Result<std::deque<Section>> ReadSections(const Paths& paths, const std::string& name,
                                         const std::string& stop) {
  Result<std::string> file = ReadFile(paths.Etc() + name);
  if (!file.ok()) {
    Printf("\tsqldb open file failed err=[%s]", file.status().message());
    return file.status();
  }
  std::vector<std::string> lines = CompleteLines(*file);
  if (lines.empty()) {
    Printf("\tsqldb read file failed err=[%s]", "EOF");
    return Status::Error("EOF");
  }
  std::deque<Section> sections;
  Section current{"0", {}};
  bool seen_marker = false;
  std::string pending;
  for (const std::string& line : lines) {
    std::string_view text = TrimSpace(line);
    if (text.empty() || text.starts_with("--")) continue;
    if (text.starts_with("**")) {
      if (!current.statements.empty()) {
        sections.push_front({seen_marker ? current.number : "", std::move(current.statements)});
      }
      current = Section{WithoutStars(text), {}};
      seen_marker = true;
      pending.clear();
      if (text.find("*" + stop + "*") != std::string_view::npos) break;
      continue;
    }
    pending += text;
    if (text.find(';') != std::string_view::npos) {
      current.statements.push_back(std::move(pending));
      pending.clear();
    }
  }
  if (!seen_marker || current.number == "0") {
    sections.push_back({"0", std::move(current.statements)});
  }
  return sections;
}

Status Install(Db& db, const Paths& paths) {
  Printf("install sql begins:.....\n");
  if (!db.Begin().ok()) return Status::Error("begin transaction failed");
  Status status = read_sql_file(db, paths, "install.sql", "0");
  if (!status.ok()) Printf("install failed. rollback. error=[%s].\n", status.message());
  // Without the tables on disk the lock must stay unwritten, so that the next
  // start installs again.
  if (!db.Commit().ok()) return Status::Error("install: commit failed");
  Result<int64_t> update = ReadUpdateNumber(paths);
  // If update.sql yields no number the lock gets 0, so the next Process installs again.
  int64_t number = update.ok() ? *update : 0;
  WriteLock(paths, number);
  Printf("*****install complete. last_seq=[%d]*****\n", number);
  return {};
}

// Passes the installed number as the stop marker, so only newer sections run. The lock is written
// after the commit; written earlier, a lost commit would leave sections marked as done that never
// reached the database.
Status Update(Db& db, const Paths& paths, int64_t installed, int64_t target) {
  if (!db.Begin().ok()) return Status::Error("begin transaction failed");
  Status status = read_sql_file(db, paths, "update.sql", std::to_string(installed));
  if (!status.ok()) {
    (void)db.Rollback();  // printed; the section's error is the one to report
    return status;
  }
  // A lost commit keeps the old number, so that the sections run again.
  if (!db.Commit().ok()) return Status::Error("update: commit failed");
  WriteLock(paths, target);
  Printf("*****update complete. last_seq=[%s]*****\n", std::to_string(target));
  return {};
}

}  // namespace

Status read_sql_file(Db& db, const Paths& paths, const std::string& name, const std::string& stop) {
  Result<std::deque<Section>> sections = ReadSections(paths, name, stop);
  if (!sections.ok()) return sections.status();
  for (const Section& section : *sections) {
    Printf("*********[%s]*********\n", section.number);
    for (const std::string& statement : section.statements) {
      Result<ExecResult> result = db.Exec(statement);
      Printf("\t[%s]", statement);
      if (result.ok()) {
        Printf(" success.\n");
      } else {
        Printf(" exec failed,error=[%s].\n", result.status().message());
      }
    }
  }
  return {};
}

Result<int64_t> Process(Db& db, const Paths& paths) {
  int64_t installed = ReadLockNumber(paths);
  if (installed == 0) {
    Status status = Install(db, paths);
    if (!status.ok()) return status;
    // Reads the lock back rather than assuming a number, so the caller gets what is really on
    // disk.
    return ReadLockNumber(paths);
  }
  Printf("the lock num is %d\n", installed);
  Result<int64_t> update = ReadUpdateNumber(paths);
  if (!update.ok()) {
    Printf("\tget update seq err [%s]\n", update.status().message());
    return update.status();
  }
  Printf("the update num is %d\n", *update);
  if (*update == installed) {
    Printf("\tthe seq is[%d],the update_seq is [%d]\n", installed, *update);
    return installed;
  }
  // A database newer than update.sql is left alone and is no error; there is no downgrade.
  if (*update < installed) {
    Printf("\tinstall seq [%d] is greater update seq [%d]\n", installed, *update);
    return installed;
  }
  Status status = Update(db, paths, installed, *update);
  if (!status.ok()) return status;
  return *update;
}

Result<SchemaNumbers> ReadSchemaNumbers(const Paths& paths) {
  Result<int64_t> latest = ReadUpdateNumber(paths);
  if (!latest.ok()) return latest.status();
  return SchemaNumbers{ReadLockNumber(paths), *latest};
}

Status ClearLock(const Paths& paths) {
  if (std::remove(LockPath(paths).c_str()) == 0) {
    Printf("\tfile remove OK!");
    return {};
  }
  // The status is built before anything is printed, since printing may change errno. A lock that
  // does not exist also ends up here as an error.
  Status status = Status::Error("remove " + LockPath(paths) + ": " + ErrnoText(errno));
  Printf("\tfile remove Error!\n");
  return status;
}

}  // namespace qv
