#include "services/access_log.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "store/settings.h"
#include "util/file.h"
#include "util/file_object.h"
#include "util/http.h"
#include "util/log.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The rotation suffix the web server appends to the site name.
constexpr size_t kRotatedSuffix = 22;

// The length test leaves at least one character for the site key and keeps the subtraction in
// readEntry from wrapping: a 30-character name gives a key of 8. The name access.log and names
// ending in .access.log are refused, so they are neither sent nor deleted, even when empty or old.
bool IsRotatedLog(const std::string& name) {
  return name.size() > kRotatedSuffix && name.ends_with(".log") && name != "access.log" &&
         !name.ends_with(".access.log");
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, as it would match forever.
void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The names in `dir`, or the error of reading it.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // An error midway ends the loop, and the names read so far are dropped in favour of the error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Status::Error(ec.message());
  return names;
}

}  // namespace

AccessLogShipper::AccessLogShipper(const Node& node, std::string dir, Counters& counters)
    : node_(node), dir_(std::move(dir)), counters_(counters) {}

AccessLogShipper::AccessLogShipper(const Node& node, Counters& counters)
    : AccessLogShipper(node, node.paths.Var(), counters) {}

void AccessLogShipper::Run() {
  for (;;) {
    node_.Sleep(node_.config.timings.log_cycle);
    RunCycle();
  }
}

void AccessLogShipper::RunCycle() {
  if (Status status = initManage(); !status.ok()) {
    Printf("start send log file err[%s]\n", status.message());
  }
  Printf("SL");
}

Status AccessLogShipper::initManage() {
  for (const char* name : {"master_uid", "master_sid", "master_nid"}) {
    if (node_.settings.Int(name) <= 0) return Status::Error("nimbrex is not init");
  }
  sendManage m{dir_, {}};
  return manage(m);
}

Status AccessLogShipper::manage(sendManage& m) const {
  if (Status status = readFile(m); !status.ok()) return status;
  Status last;
  // The wait grows with the pass: one log_pass_wait after the first, two after the second. The
  // third pass empties the map, so no wait follows it. The result is that of the last pass run, so
  // a success on the second hides a failure on the first.
  for (int pass = 1; pass <= 3 && !m.loglist.empty(); ++pass) {
    last = sendFile(m, pass);
    // Give a failing upload service time before the next pass.
    if (!last.ok() && !m.loglist.empty()) node_.Sleep(pass * node_.config.timings.log_pass_wait);
  }
  return last;
}

Status AccessLogShipper::readFile(sendManage& m) const {
  Result<std::vector<std::string>> subs = ListDir(m.dir);
  if (!subs.ok()) return Status::Error(m.dir + ": " + subs.status().message());
  for (const std::string& sub : *subs) {
    if (sub.size() == 1 && fs::is_directory(m.dir + sub)) readSubDir(m, sub);
  }
  return {};
}

void AccessLogShipper::readSubDir(sendManage& m, const std::string& sub) const {
  std::string dir = m.dir + sub;
  Result<std::vector<std::string>> names = ListDir(dir);
  // Unlike the log directory itself, an unreadable subdirectory costs only its own logs; the scan
  // goes on.
  if (!names.ok()) {
    Printf("read dir[%s]err[%s]\n", dir, names.status().message());
    return;
  }
  for (const std::string& name : *names) readEntry(m, dir, name);
}

void AccessLogShipper::readEntry(sendManage& m, const std::string& dir,
                                 const std::string& name) const {
  std::string path = dir + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  bool archive = name.ends_with(".gz");
  if (!archive && !IsRotatedLog(name)) return;
  // Archives are judged by age alone, so an empty one stays until it expires.
  const char* deleted = !archive && st.st_size == 0 ? "delete [%s]  empty file [%s] \n"
                        : Expired(st.st_mtime)      ? "delete [%s]  expire file [%s] \n"
                                                    : nullptr;
  if (deleted) {
    Printf(deleted, dir, name);
    delLog(path);
    return;
  }
  if (archive) return;
  std::string key = name.substr(0, name.size() - kRotatedSuffix);
  auto held = m.loglist.find(key);
  // On equal times the log found first stays. One that is passed over remains on disk, where a
  // later cycle can pick it up unless it expires first.
  if (held != m.loglist.end() && held->second.mod_time >= st.st_mtime) return;
  m.loglist[key] = LogFileInfo{dir + "/", name, st.st_mtime};
}

Status AccessLogShipper::sendFile(sendManage& m, int pass) const {
  Printf("has file[%d] need send\n", m.loglist.size());
  size_t failed = 0;
  for (auto it = m.loglist.begin(); it != m.loglist.end();) {
    bool sent = sendOne(it->second, it->first).ok();
    if (!sent) ++failed;
    // After the last pass a log that never got through goes too, so a
    // lasting outage cannot fill the disk.
    if (sent || pass >= 3) {
      delLog(it->second.dir + it->second.name);
      it = m.loglist.erase(it);
    } else {
      ++it;
    }
  }
  if (failed > 0) return Status::Errorf("pass[%d] %d log file(s) not sent", pass, failed);
  return {};
}

Status AccessLogShipper::sendOne(const LogFileInfo& info, const std::string& key) const {
  myutils::file log(info.name, info.dir);
  std::string gz_path = log.FullPath() + ".gz";
  if (Status status = log.GzFile(gz_path); !status.ok()) {
    Printf("gz file err[%s]\n", status.message());
    return status;
  }
  if (node_.settings.Int("router_flag") == 1) {
    // Expiry deletes the compressed copy later.
    Printf("is center node. skip send file=[%s].\n", gz_path);
    return {};
  }
  myutils::file gz(info.name + ".gz", info.dir);
  gz.ca_file = node_.config.upload_ca_file;
  Status status = gz.UploadFile(getUploadUrl(key));
  counters_.CountUpload(LogKind::kAccess, status.ok(), std::time(nullptr), status.message());
  if (!status.ok()) Printf("upload file err[%s]\n", status.message());
  if (Status removed = gz.DeleteFile(); !removed.ok()) {
    Printf("delete log [%s] err[%s]\n", gz_path, removed.message());
  }
  return status;
}

// log_store_day counts hours here; it is read at each comparison because the
// node-group rotation item may change it while a cycle runs.
bool AccessLogShipper::Expired(std::time_t mod_time) const {
  // With the initial 7 the limit is 25200 seconds; a file of exactly that age is kept.
  return std::time(nullptr) - mod_time > log_store_day_ * 3600;
}

void AccessLogShipper::delLog(const std::string& path) {
  Printf("delete file [%s]..\n ", path);
  Status status = RemoveFile(path);
  if (!status.ok()) Printf("delete log [%s] err[%s]\n", path, status.message());
}

std::string AccessLogShipper::getUploadUrl(const std::string& key) const {
  const Config& config = node_.config;
  int64_t uid = node_.settings.Int("master_uid");
  std::string host = config.log_upload_host;
  ReplaceAll(host, "{uid}", std::to_string(uid));
  ReplaceAll(host, "{sub_domain}", node_.settings.Str("master_sub_domain"));
  ReplaceAll(host, "{domain}", config.log_service_domain);
  return fmt::sprintf("https://%s:%d/uploadtop?uid=%d&sid=%d&nid=%d&vh=%s&radio=%d", host,
                      config.log_upload_port, uid, node_.settings.Int("master_sid"),
                      node_.settings.Int("master_nid"), myutils::EscapeQueryValue(key),
                      node_.settings.Int("log_radio"));
}

}  // namespace qv
