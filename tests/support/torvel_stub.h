#pragma once
// TorvelStub: tools/torvel-stub run as a child process, standing in for the
// web server's admin interface of an installation tree.

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::test {

// Holds an exclusive lock on /tmp/qv-port-3311.lock while alive, so that
// tests of every binary that need 127.0.0.1:3311 (the admin port) take turns.
// Waits at most two minutes, then fails the test.
class AdminPortLock {
 public:
  AdminPortLock();
  ~AdminPortLock();
  AdminPortLock(const AdminPortLock&) = delete;
  AdminPortLock& operator=(const AdminPortLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct TorvelStubOptions {
  std::string root;  // installation root; the socket is root/torvel.manage
  bool unix_socket = true;
  bool tcp = false;  // also 127.0.0.1:3311, under AdminPortLock
  std::string user = "admin";
  std::string password;
  std::string replies = "{}";    // JSON object, see torvel-stub --help
  int exit_after_seconds = 600;  // the stub ends itself after this long
};

// Starts the stub at construction and waits (bounded) until it listens;
// stops it (SIGTERM, then SIGKILL) at destruction. A failed start adds a
// test failure and leaves started() false. Not thread-safe.
class TorvelStub {
 public:
  explicit TorvelStub(TorvelStubOptions options);
  ~TorvelStub();
  TorvelStub(const TorvelStub&) = delete;
  TorvelStub& operator=(const TorvelStub&) = delete;

  bool started() const { return pid_ > 0; }
  // Replaces the replies; the stub re-reads them on every call.
  void SetReplies(const std::string& json_object);
  // One JSON object per call received so far.
  std::vector<nlohmann::json> Calls() const;

 private:
  std::string replies_path() const;
  std::string record_path() const;

  TorvelStubOptions options_;
  std::unique_ptr<AdminPortLock> port_lock_;
  pid_t pid_ = -1;
};

std::string TorvelStubPath();

}  // namespace qv::test
