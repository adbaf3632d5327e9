#include "agent_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store/db.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr milliseconds kPoll{10};
// An upper limit for the first start; the wait ends as soon as the text appears.
constexpr milliseconds kStartUp{20000};

// Returns null after recording a test failure, so callers must check the pointer before use.
std::unique_ptr<Db> OpenNodeDb(const std::string& path) {
  Result<std::unique_ptr<Db>> db = Db::OpenFile(path);
  if (!db.ok()) {
    ADD_FAILURE() << path << ": " << db.status().message();
    return nullptr;
  }
  return std::move(db).value();
}

// A setting that is missing from the map reads as empty text and so counts as 0. Text that does
// not start with a number makes stoll throw.
int64_t ToInt(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

}  // namespace

// --- AgentProcess -------------------------------------------------------------------

AgentProcess::AgentProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd, const std::vector<std::string>& env) {
  std::string out = dir_.path() + "/out", err = dir_.path() + "/err";
  // The pointers borrow the strings of the caller, which outlive the exec. Both arrays are
  // complete before the fork, because the child of a threaded process should not allocate memory.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The files are opened before chdir, so the directory change cannot affect their paths, while
    // a relative program path is looked up from cwd.
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and buffered output copied from the test process. Status 126
    // means that this preparation failed, 127 that the program could not be executed; WaitExit
    // returns them like other exit codes.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "cannot start " << program;
}

AgentProcess::~AgentProcess() {
  // The child must have ended before its error output is read, or later lines would be missed.
  Kill();
  // A sanitizer build reports what it found on standard error.
  std::string err = Err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

void AgentProcess::Kill() {
  // Once the child is reaped its id may belong to another process, so a stored status must prevent
  // the signal.
  if (pid_ <= 0 || exit_status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // A child that had ended by itself before the signal keeps its real exit code here.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> AgentProcess::WaitExit(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // The status is tested before the clock, so a timeout of 0 still checks once. With 25 ms the
  // checks fall at about 0, 10, 20 and 30 ms, and the last one gives up.
  for (auto end = Clock::now() + timeout; !exit_status_; std::this_thread::sleep_for(kPoll)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (Clock::now() >= end) {
      break;
    }
  }
  return exit_status_;
}

// Searches the output from the start of the run, so text printed before the call counts too. The
// end of the child is not noticed: without the text, the full timeout passes.
bool AgentProcess::WaitForOutput(const std::string& text, milliseconds timeout) const {
  for (auto end = Clock::now() + timeout;; std::this_thread::sleep_for(kPoll)) {
    if (Out().find(text) != std::string::npos) return true;
    if (Clock::now() >= end) return false;
  }
}

std::string AgentProcess::Out() const { return ReadText(dir_.path() + "/out"); }
std::string AgentProcess::Err() const { return ReadText(dir_.path() + "/err"); }

std::string AgentProcess::OutTail() const {
  constexpr size_t kTail = 4000;
  std::string out = Out();
  // Output of 4100 bytes becomes "..." and its last 4000 bytes; 4000 bytes or fewer come back
  // whole.
  return out.size() > kTail ? "..." + out.substr(out.size() - kTail) : out;
}

// --- AgentNode ----------------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const SyncNumbers& n) {
  return out << "{sync_seq " << n.sync_seq << ", full_sync_seq " << n.full_sync_seq
             << ", full_sync_offset " << n.full_sync_offset << "}";
}

SyncNumbers LoginNumbers(const nlohmann::json& login_event) {
  const nlohmann::json& login = login_event.at("login");
  return {login_event.at("seq").get<int64_t>(), login.at("FullSyncSeq").get<int64_t>(),
          login.at("FullSyncOffset").get<int64_t>()};
}

std::string SendLine(int op, int64_t seq, int conn) {
  nlohmann::json line = {{"send", {{"op", op}, {"seq", seq}, {"body", nlohmann::json::object()}}}};
  // Connection 1 is left implicit, so the member is written for other numbers alone.
  if (conn != 1) line["conn"] = conn;
  return line.dump();
}

std::string TestAgentPath() { return BinaryDir() + "/tests/e2e/qvslave-test-agent"; }
std::string AgentPath() { return BinaryDir() + "/qvslave"; }

AgentNode::AgentNode(const std::string& program) : AgentNode(program, "") {}

AgentNode::AgentNode(const std::string& program, const std::string& root) : tree_(root) {
  std::error_code missing;
  std::filesystem::remove(bin() + "/qvslave", missing);
  std::filesystem::create_symlink(program, bin() + "/qvslave");
  Configure("", "");
}

// The values are pasted in without escaping, so they must not hold quotes or backslashes.
// extra_timings and admin_password are read at this moment: set them before the call.
void AgentNode::Configure(const std::string& master_host, const std::string& ca_file, int websocket,
                          double flush_interval, const std::string& loopback_listen) {
  std::string stubs = root() + "/stubs/";
  WriteText(
      etc() + "/qvslave.json",
      "{\"master_host\":\"" + master_host + "\",\"master_websocket\":" + std::to_string(websocket) +
          ",\"master_ca_file\":\"" + ca_file + "\",\"iptables_path\":\"" + stubs +
          "iptables\",\"ipset_path\":\"" + stubs + "ipset\",\"date_path\":\"" + stubs +
          "date\",\"default_admin_password\":\"" + admin_password +
          "\",\"loopback_listen\":\"" + loopback_listen +
          "\"," + "\"timings\":{\"cycle_retry\":0.2,\"cycle_pause\":0.2,\"keepalive_poll\":0.2," +
          "\"init_exit\":0.3,\"reset_exit\":0.3,\"del_node_exit\":0.3,\"reboot_exit\":0.3," +
          "\"preload_sweep\":0.2,\"drill_idle\":0.2,\"drill_produce\":0.1,\"drill_retry\":0.1," +
          "\"reload_retry\":0.5,\"flush_interval\":" + std::to_string(flush_interval) +
          extra_timings + "}}");
}

void AgentNode::Provision(const std::string& skey) {
  WriteText(etc() + "/uid", "12\n");
  {
    // The agent lives in this block alone; leaving it kills the process before the settings below
    // are written.
    std::unique_ptr<AgentProcess> agent = Start();
    ASSERT_TRUE(agent->WaitForOutput("engine start..", kStartUp)) << agent->Out() << agent->Err();
  }
  SetSettings({{"master_sid", "3"}, {"master_nid", "4"}, {"skey", skey}});
  ASSERT_EQ(Settings()["master_uid"], "12");
  ASSERT_EQ(Numbers(), (SyncNumbers{1, 0, 0}));
}

std::unique_ptr<AgentProcess> AgentNode::Start(const std::vector<std::string>& env) const {
  return std::make_unique<AgentProcess>(bin() + "/qvslave", std::vector<std::string>{}, bin(), env);
}

std::map<std::string, std::string> AgentNode::Settings() const {
  std::map<std::string, std::string> settings;
  std::unique_ptr<Db> db = OpenNodeDb(db_path());
  if (!db) return settings;
  auto rows = db->Query("select name, value from setting");
  if (!rows.ok()) {
    ADD_FAILURE() << rows.status().message();
    return settings;
  }
  while (rows->Next()) {
    std::string name, value;
    EXPECT_TRUE(rows->Scan(name, value).ok());
    settings[name] = value;
  }
  return settings;
}

void AgentNode::SetSettings(const std::map<std::string, std::string>& values) const {
  std::unique_ptr<Db> db = OpenNodeDb(db_path());
  for (const auto& [name, value] : values) {
    if (!db) return;
    // Each pair is its own statement, so one failure does not undo or stop the others.
    auto done = db->Exec("replace into setting (name,value) values(?,?)", {name, value});
    EXPECT_TRUE(done.ok()) << done.status().message();
  }
}

std::vector<std::string> AgentNode::Column(const std::string& sql) const {
  std::vector<std::string> values;
  std::unique_ptr<Db> db = OpenNodeDb(db_path());
  if (!db) return values;
  auto rows = db->Query(sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
  while (rows.ok() && rows->Next()) {
    // The optional tells NULL from an empty text, which a plain string could not.
    std::optional<std::string> value;
    EXPECT_TRUE(rows->Scan(value).ok());
    values.push_back(value.value_or("NULL"));
  }
  return values;
}

SyncNumbers AgentNode::Numbers() const {
  std::map<std::string, std::string> settings = Settings();
  return {ToInt(settings["sync_seq"]), ToInt(settings["full_sync_seq"]),
          ToInt(settings["full_sync_offset"])};
}

void AgentNode::SetNumbers(const SyncNumbers& n) const {
  SetSettings({{"sync_seq", std::to_string(n.sync_seq)},
               {"full_sync_seq", std::to_string(n.full_sync_seq)},
               {"full_sync_offset", std::to_string(n.full_sync_offset)}});
}

std::vector<AppliedRow> AgentNode::Rows() const {
  std::vector<AppliedRow> found;
  std::unique_ptr<Db> db = OpenNodeDb(db_path());
  if (!db) return found;
  auto rows = db->Query("select seq, full_sync from e2e_rows order by rowid");
  // The table may not exist yet, so a failed query gives an empty list and no test failure.
  if (!rows.ok()) return found;  // no command has been applied yet
  while (rows->Next()) {
    AppliedRow row;
    EXPECT_TRUE(rows->Scan(row.first, row.second).ok());
    found.push_back(row);
  }
  return found;
}

void AgentNode::ClearRows() const {
  std::unique_ptr<Db> db = OpenNodeDb(db_path());
  if (db) (void)db->Exec("delete from e2e_rows");  // fails harmlessly before the first row
}

}  // namespace qv::test
