/*
 * Gives tests their sandbox: scratch directories, captured log text, an installation tree whose
 * host programs are shell stubs, and small file, gzip, port and polling helpers. An InstallTree
 * first settles its directory, then fills it and points its Node's configuration at stubs. Those
 * append each call to one log file, which StubCalls reads back. Log capture goes through a sink
 * set with SetLogSink.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "core/exit_status.h"
#include "util/log.h"

namespace qv::test {

namespace fs = std::filesystem;

// As the agent does at start-up: a misused store handle ends the process.
[[maybe_unused]] const bool kBrokenInvariantEnds = [] {
  SetBrokenInvariantEnd(ExitProcess);
  return true;
}();

ScopedTempDir::ScopedTempDir() {
  // An empty TMPDIR counts as unset and falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer and not a constant string.
  char* made = ::mkdtemp(pattern.data());
  if (!made) std::abort();
  path_ = made;
}

ScopedTempDir::ScopedTempDir(std::string kept_path) : path_(std::move(kept_path)), kept_(true) {
  fs::create_directories(path_);
}

ScopedTempDir::~ScopedTempDir() {
  if (kept_) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

struct CaptureLog::Buffers {
  std::mutex mutex;
  std::string out, err;
};

CaptureLog::CaptureLog() : buffers_(new Buffers) {
  // The sink holds the raw buffer pointer, so the destructor must unset the sink before it deletes
  // the buffers.
  SetLogSink([b = buffers_](LogStream stream, std::string_view text) {
    std::lock_guard lock(b->mutex);
    (stream == LogStream::kOut ? b->out : b->err).append(text);
  });
}

CaptureLog::~CaptureLog() {
  SetLogSink(nullptr);
  delete buffers_;
}

std::string CaptureLog::Out() const {
  std::lock_guard lock(buffers_->mutex);
  return buffers_->out;
}

std::string CaptureLog::Err() const {
  std::lock_guard lock(buffers_->mutex);
  return buffers_->err;
}

// A file that cannot be opened reads as empty text, just like an empty one.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) { return fs::exists(path); }

std::string SourceDir() { return QV_SOURCE_DIR; }
std::string BinaryDir() { return QV_BINARY_DIR; }

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 is the largest window size; adding 16 makes zlib accept only the gzip format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  // Each pass drains up to 4096 bytes: 10000 bytes of output arrive as 4096, 4096 and 1808.
  // Truncated input ends the loop too, because inflate then reports Z_BUF_ERROR, and the check
  // below fails.
  while (rc == Z_OK) {
    char buf[4096];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the first gzip member";
  inflateEnd(&zs);
  return out;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The address still has port 0, so bind picks a free port and getsockname writes it back into
  // addr. If any step fails, the result stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

InstallTree::InstallTree() : InstallTree(std::string()) {}

// Either branch constructs dir_ directly, with no temporary whose destructor could delete the new
// directory.
InstallTree::InstallTree(const std::string& kept_root)
    : dir_(kept_root.empty() ? ScopedTempDir() : ScopedTempDir(kept_root)) {
  for (const char* sub : {"bin", "etc", "ext", "var", "cdn_home"}) {
    fs::create_directories(root() + "/" + sub);
  }
  for (const char* schema : {"install.sql", "update.sql"}) {
    // A kept tree already has these files from its previous run; without overwriting, copy_file
    // would throw.
    fs::copy_file(SourceDir() + "/etc/" + schema, etc() + "/" + schema,
                  fs::copy_options::overwrite_existing);
  }
  node_.paths = Paths::FromBinDir(bin());
  node_.config.iptables_path = WriteStub("iptables");
  node_.config.ipset_path = WriteStub("ipset");
  node_.config.date_path = WriteStub("date");
  node_.config.default_admin_password = "test-admin-password";
}

std::string InstallTree::WriteStub(const std::string& name, int status) const {
  std::string path = root() + "/stubs/" + name;
  fs::create_directories(root() + "/stubs");
  // The shell joins the arguments with spaces, so a call of iptables with -L and -n logs "iptables
  // -L -n", and argument boundaries are lost.
  WriteText(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + StubLogPath() + "'\nexit " +
                      std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> InstallTree::StubCalls() const {
  // Before any stub has run there is no log file, which gives an empty list.
  std::vector<std::string> lines;
  std::istringstream in(ReadText(StubLogPath()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    // Testing before looking at the time means the condition is checked at least once, even with a
    // zero timeout, and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qv::test
