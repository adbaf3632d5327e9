/*
 * Prepares certificates, a scenario and a key in a temporary directory, spawns the simulator on
 * them and learns its port from a file it writes. From then on the tests follow the program
 * through its transcript file, which the query methods read again from the start on each call.
 * exit_status_ is shared by start, wait and stop: once it holds a value the child has been reaped,
 * and its pid must not be signalled or waited for again.
 */
#include "master_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>

#include "util/subprocess.h"

extern char** environ;

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kPoll{10};
constexpr milliseconds kTermGrace{2000};

pid_t Spawn(const std::vector<std::string>& args, const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in the order they were added, so 1 already refers to the log here and both
  // streams share one file offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument has to be a path to the program.
  int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// The exit status once the child has ended, else nullopt.
std::optional<int> Reap(pid_t pid, bool block) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, which differs from pid and so
  // gives nullopt.
  pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  if (done != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string MasterSimPath() { return BinaryDir() + "/tools/master-sim/master-sim"; }

Status GenerateMasterCerts(const std::string& dir) {
  auto run = RunProcess(MasterSimPath(), {"gen-certs", "--dir", dir});
  if (!run.ok()) return run.status();
  if (run->exit_status != 0) return Status::Error("master-sim gen-certs: " + run->output);
  return {};
}

MasterSim::MasterSim(MasterSimOptions options) { Start(options); }

MasterSim::~MasterSim() { Stop(); }

void MasterSim::Start(const MasterSimOptions& options) {
  if (Status s = GenerateMasterCerts(dir()); !s.ok()) {
    ADD_FAILURE() << s.message();
    return;
  }
  std::string scenario;
  for (const std::string& line : options.scenario) scenario += line + "\n";
  WriteText(dir() + "/scenario", scenario);
  WriteText(dir() + "/skey", options.skey);
  // Listening on port 0 lets the system choose a free port, so simulators can run side by side;
  // the number comes back through the port file.
  std::vector<std::string> args = {MasterSimPath(), "serve",
                                   "--listen",      "127.0.0.1:0",
                                   "--cert",        dir() + "/server.pem",
                                   "--key",         dir() + "/server.key",
                                   "--scenario",    dir() + "/scenario",
                                   "--transcript",  transcript_path(),
                                   "--port-file",   dir() + "/port",
                                   "--skey-file",   dir() + "/skey",
                                   "--login-code",  std::to_string(options.login_code),
                                   "--compress",    options.compress ? "1" : "0",
                                   "--accept",      std::to_string(options.accept),
                                   "--linger-ms",   std::to_string(options.linger_ms)};
  if (!options.result_extra.empty()) {
    args.insert(args.end(), {"--result-extra", options.result_extra});
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  pid_ = Spawn(args, dir() + "/log");
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << MasterSimPath();
    return;
  }
  for (auto end = Clock::now() + kStartTimeout; Clock::now() < end;) {
    std::string text = ReadText(dir() + "/port");
    if (!text.empty()) {
      port_ = std::stoi(text);
      return;
    }
    // The assignment is intended: the test is whether a status is present, so an exit with status
    // 0 also ends the wait. Keeping the status tells Stop that the child is gone.
    if ((exit_status_ = Reap(pid_, false))) break;
    std::this_thread::sleep_for(kPoll);
  }
  ADD_FAILURE() << "master-sim did not start: " << Log();
}

void MasterSim::Stop() {
  if (pid_ < 0 || exit_status_) return;
  ::kill(pid_, SIGTERM);
  if (WaitExit(kTermGrace)) return;
  ::kill(pid_, SIGKILL);
  exit_status_ = Reap(pid_, true);
}

std::optional<int> MasterSim::WaitExit(milliseconds timeout) {
  if (pid_ < 0) return std::nullopt;
  // A status stored earlier returns at once. Otherwise the child is checked before the clock, so a
  // zero timeout still makes one attempt.
  for (auto end = Clock::now() + timeout; !exit_status_; std::this_thread::sleep_for(kPoll)) {
    exit_status_ = Reap(pid_, false);
    if (Clock::now() >= end) break;
  }
  return exit_status_;
}

std::vector<nlohmann::json> MasterSim::Transcript() const {
  std::vector<nlohmann::json> lines;
  std::string text = ReadText(transcript_path());
  // Cuts off a line the program is still writing: with a newline at index 7, the first 8
  // characters stay. Without a newline, rfind gives npos, npos + 1 wraps to 0 and the text is
  // empty.
  std::istringstream in(text.substr(0, text.rfind('\n') + 1));  // complete lines only
  for (std::string line; std::getline(in, line);) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded())
      ADD_FAILURE() << "bad transcript line: " << line;
    else
      lines.push_back(std::move(parsed));
  }
  return lines;
}

std::optional<nlohmann::json> MasterSim::WaitFor(
    const std::function<bool(const nlohmann::json&)>& match, milliseconds timeout) const {
  for (auto end = Clock::now() + timeout;; std::this_thread::sleep_for(kPoll)) {
    // Starts from the first line each round, so a line written before the call can match too.
    for (const auto& line : Transcript()) {
      if (match(line)) return line;
    }
    if (Clock::now() >= end) return std::nullopt;
  }
}

std::vector<nlohmann::json> MasterSim::Events(const std::string& event) const {
  std::vector<nlohmann::json> found;
  for (auto& line : Transcript()) {
    if (line.value("event", "") == event) found.push_back(std::move(line));
  }
  return found;
}

std::vector<nlohmann::json> MasterSim::RpcResults(int64_t seq) const {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& line : Events("recv")) {
    // The type of the default decides the type read: a plain 0 for seq would narrow large numbers
    // to int.
    if (line.value("op", 0) != 29002 || line.value("seq", int64_t{0}) != seq) continue;
    // A body that is not valid JSON stays in the list as a discarded value, so the size still
    // equals the number of results received.
    found.push_back(nlohmann::json::parse(line.value("body", ""), nullptr, false));
  }
  return found;
}

std::string MasterSim::Log() const { return ReadText(dir() + "/log"); }

}  // namespace qv::test
