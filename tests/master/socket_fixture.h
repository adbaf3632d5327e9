#pragma once
// Shared pieces of the master connection tests: a run directory, captured
// output and a configuration with short timings, plus helpers for talking
// to master-sim and watching raw bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "master/socket.h"
#include "master_sim.h"
#include "test_support.h"

namespace qv::test {

class SocketTest : public ::testing::Test {
 protected:
  SocketTest();
  ~SocketTest() override;

  // Timings short enough for tests: a keep-alive window of 15 × 50 ms.
  static Timings FastTimings();
  // Sets the process configuration: master record and root certificate.
  void Configure(const std::string& host, int64_t mode, const std::string& ca_path,
                 const Timings& timings = FastTimings());
  // uid 12, node group 3, node 7, next sync number 5, key "node-secret".
  static EngineConfig Node();

  std::string LastAddrPath() const { return run_dir_.path() + "/bin/" + kLastAddrFile; }

  ScopedTempDir run_dir_;  // the installation tree's root
  qv::Node node_{Paths(run_dir_.path())};
  CaptureLog log_;
};

// Counts heartbeat calls.
struct CountingHeartBeat : HeartBeat {
  std::atomic<int> calls{0};
  void Trigger() override { ++calls; }
};

// Accepts one connection on 127.0.0.1 (port chosen by the system) and relays
// it to `upstream`, keeping every byte the client sent. Ends when either
// side closes or after 20 seconds.
class RecordingProxy {
 public:
  explicit RecordingProxy(int upstream_port);
  ~RecordingProxy();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the relay to end, then gives the client's bytes.
  std::string ClientBytes();

 private:
  void Relay();

  int listen_fd_ = -1;
  int port_ = 0;
  int upstream_port_;
  std::thread thread_;
  std::mutex mutex_;
  std::string client_bytes_;
};

// A listening socket on 127.0.0.1 that accepts and then stays silent.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection's socket (-1 after 10 seconds without one).
  int Accept();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort();

}  // namespace qv::test
