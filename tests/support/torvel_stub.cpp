/*
 * Runs the stub program as a child process and exchanges data with it through two files under the
 * root: the replies it is given and a record of the calls it received. The constructor writes the
 * replies, takes the port lock if TCP is wanted, forks, and waits on a pipe for the ready line.
 * Only then is pid_ set, so an earlier return leaves nothing for the destructor to stop.
 */
#include "torvel_stub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the child's stdout until its ready line, EOF or the deadline.
bool WaitReady(int fd, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  std::string out;
  while (out.find("torvel-stub ready\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Asks with SIGTERM and polls for up to 5 s; after SIGKILL the last waitpid blocks, so the child
// is reaped on either path.
void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

AdminPortLock::AdminPortLock() {
  // A forked child shares the open file and with it the flock; close-on-exec keeps a started stub
  // from holding the lock past its owner.
  int fd = ::open("/tmp/qv-port-3311.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  auto deadline = Clock::now() + std::chrono::minutes(2);
  while (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() > deadline) {
      ::close(fd);
      fd = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fd_ = fd;
  if (fd_ < 0) ADD_FAILURE() << "cannot lock /tmp/qv-port-3311.lock";
}

AdminPortLock::~AdminPortLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::string TorvelStubPath() { return BinaryDir() + "/tools/torvel-stub/torvel-stub"; }

TorvelStub::TorvelStub(TorvelStubOptions options) : options_(std::move(options)) {
  SetReplies(options_.replies);
  std::vector<std::string> args = {
      TorvelStubPath(), "--root",          options_.root, "--user",       options_.user,
      "--password",     options_.password, "--replies",   replies_path(), "--record",
      record_path()};
  args.insert(args.end(), {"--exit-after", std::to_string(options_.exit_after_seconds)});
  if (!options_.unix_socket) args.push_back("--no-socket");
  if (options_.tcp) {
    port_lock_ = std::make_unique<AdminPortLock>();
    if (!port_lock_->held()) return;
    args.insert(args.end(), {"--tcp", "127.0.0.1:3311"});
  }
  int out[2];
  // Both ends close on exec, but dup2 clears that flag on descriptor 1, so the stub keeps only its
  // stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, a child that exits early gives EOF here, so a failed exec
  // is noticed at once and not after 30 s.
  bool ready = pid > 0 && WaitReady(out[0], std::chrono::seconds(30));
  ::close(out[0]);
  if (!ready) {
    // fork returns -1 on failure, and kill with -1 would signal every process it may reach.
    if (pid > 0) Stop(pid);
    ADD_FAILURE() << "torvel-stub did not start: " << TorvelStubPath();
    return;
  }
  pid_ = pid;
}

TorvelStub::~TorvelStub() {
  // The child is stopped before port_lock_ is destroyed, so it no longer has the port when the
  // next holder gets the lock.
  if (pid_ > 0) Stop(pid_);
}

std::string TorvelStub::replies_path() const { return options_.root + "/stub-replies.json"; }
std::string TorvelStub::record_path() const { return options_.root + "/stub-record.jsonl"; }

void TorvelStub::SetReplies(const std::string& json_object) {
  // Written whole and renamed, so the stub never reads half a file.
  std::string temp = replies_path() + ".tmp";
  WriteText(temp, json_object);
  ::rename(temp.c_str(), replies_path().c_str());
}

std::vector<nlohmann::json> TorvelStub::Calls() const {
  std::vector<nlohmann::json> calls;
  std::istringstream in(ReadText(record_path()));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a malformed line becomes a discarded value and does not throw.
    if (!line.empty()) calls.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return calls;
}

}  // namespace qv::test
