#pragma once
// Shared test fixtures: temporary directories, captured log output and a
// sandbox installation tree with recording stubs for the host programs.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/node.h"
#include "util/log.h"

namespace qv::test {

// A fresh directory under $TMPDIR, removed with everything in it; or, given
// a path, that directory, created when missing and kept.
class ScopedTempDir {
 public:
  ScopedTempDir();
  explicit ScopedTempDir(std::string kept_path);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Collects everything written through the log module while alive.
class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  std::string Out() const;
  std::string Err() const;

 private:
  struct Buffers;
  Buffers* buffers_;
};

// An installation tree: bin/ (the run directory), etc/ with the schema files,
// ext/, var/, cdn_home/, and stub programs that append their arguments to
// stub.log. Its Node has the tree's paths and a configuration pointing at the
// stubs.
class InstallTree {
 public:
  InstallTree();
  // The tree at `kept_root`, kept: made when missing, taken up again as it is
  // (its database untouched) when a previous run left it there.
  explicit InstallTree(const std::string& kept_root);
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;
  Node& node() { return node_; }
  const std::string& root() const { return dir_.path(); }
  std::string bin() const { return root() + "/bin"; }
  std::string etc() const { return root() + "/etc"; }
  std::string StubLogPath() const { return root() + "/stub.log"; }
  // Lines "program arg arg..." recorded by the stubs, in order.
  std::vector<std::string> StubCalls() const;
  // A stub that records and exits with `status`.
  std::string WriteStub(const std::string& name, int status = 0) const;

 private:
  ScopedTempDir dir_;
  Node node_;
};

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
std::string SourceDir();
std::string BinaryDir();
// A port of 127.0.0.1 that was free a moment ago (bound to port 0, then
// released), for programs that must be told their port before they start.
int FreeLoopbackPort();
// Inflates exactly one gzip member; a test failure when anything follows it.
std::string Gunzip(const std::string& gz);

// Polls `done` every 50 ms until it holds (true) or `timeout` has passed
// (false).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace qv::test
