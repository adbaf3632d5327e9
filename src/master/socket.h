#pragma once
// The master connection: the choice of address, TCP (optionally from each
// local address in turn), the optional plain-text upgrade request, TLS, the
// login, and the receive loop with its keep-alive rules. One Socket lives as
// long as the process; its stream changes with every connection cycle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/node.h"
#include "master/login.h"
#include "master/messages.h"
#include "master/socket_stream.h"
#include "util/mutex.h"
#include "util/status.h"
#include "wire/package.h"

namespace qv {

// Identity and sequence numbers of the node, loaded by the engine's driver
// before every cycle.
struct EngineConfig {
  int64_t Uid = 0;
  int64_t Sid = 0;
  int64_t Id = 0;
  int64_t FullSyncSeq = 0;
  int64_t FullSyncOffset = 0;
  int64_t SyncSeq = 0;  // the Seq the next incremental command must carry
  std::string Type;     // "cdn"
  std::string Skey;
  std::string LocalAddr;  // comma-separated local addresses to connect from
  std::string Version;    // the agent's version, "4.6.4"
  std::string Kversion;   // the web server's version
  std::string Master_sub_domain;
};

// Where the master is: one "host:port", or for mode 2 two entries separated
// by a comma (the first used with the upgrade request, the second without).
struct MasterAddress {
  std::string Host;
  int64_t Websocket = 0;  // mode: 0 plain, 1 upgrade request, 2 alternate
};

// The address the record gives for an attempt with (`websocket`) or without
// the upgrade request; empty for none.
std::string ChooseAddress(const MasterAddress& address, bool websocket);

// The plain-text request some master front ends need before TLS, answered
// within timings.login_deadline. Any reply head is accepted.
Status UpgradeRequest(TcpConn& tcp, const Timings& timings, const EngineConfig& cfg,
                      const std::string& address);

// The name of the address file in the run directory.
inline constexpr const char* kLastAddrFile = "last_addr.conf";
std::string LastAddrPath(const Paths& paths);

// Thread-safety: Connect, Recv and the address and configuration setters
// belong to the engine's thread. Send, Close and Stream may be called from
// any thread.
class Socket {
 public:
  // Starts with the upgrade flag set, then loads the configured master
  // address (master_host / master_websocket). The node outlives the socket.
  explicit Socket(const Node& node);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void SetEngineConfig(const EngineConfig& cfg) { cfg_ = cfg; }
  // Gives every later stream its RPC dispatcher; without one RPC packages
  // are dropped. Set before the first Connect.
  void SetRpcDispatcherFactory(RpcDispatcherFactory factory) { rpc_factory_ = std::move(factory); }
  // The configured record: mode 1 sets the upgrade flag, mode 2 keeps it,
  // any other mode clears it.
  void LoadMasterAddress(const MasterAddress& address);
  // A redirect from the master: replaces the record, keeps the flag.
  void Redirect(const MasterAddress& address) { address_ = address; }
  const MasterAddress& master_address() const { return address_; }

  bool websocket() const { return websocket_; }
  void FlipWebsocket() { websocket_ = !websocket_; }

  // last_addr.conf in bin/: read whole (missing reads as
  // empty); written (0644, no line feed) only when this cycle changed it,
  // with "last_addr is changed,now save last_addr=[%s]\n".
  void LoadLastAddr();
  Status SaveLastAddr();
  const std::string& last_addr() const { return last_addr_; }
  bool addr_changed() const { return addr_changed_; }

  // One connection cycle: up to two attempts, then TLS and the login. The
  // decoded login result, whatever its code, or an error.
  Result<msg::LoginResult> Connect();
  // What made each failed attempt of the last cycle fail where its error
  // hides it (a refused connect, a certificate that does not verify, a
  // connection closed during the login); one entry per such attempt.
  const std::vector<std::string>& causes() const { return causes_; }

  // The next command package, answering keep-alives; nothing when the
  // connection is to be given up.
  std::optional<wire::Package> Recv(HeartBeat* hb);

  // "not connected" without a current stream.
  Status Send(const wire::Package& pkg);
  // Prints "socket close..\n", closes and forgets the current stream.
  void Close();
  // The current stream, or null.
  std::shared_ptr<SocketStream> Stream() const;

 private:
  Result<std::unique_ptr<TcpConn>> ConnectAttempt();
  Result<std::unique_ptr<TcpConn>> ConnectFromLocalAddrs();
  Result<msg::LoginResult> Login(std::unique_ptr<TcpConn> tcp);
  Result<msg::LoginResult> Exchange(std::unique_ptr<TcpConn> tcp);
  void EndCause();
  void NoteCause(const std::string& text);

  const Node& node_;
  mutable Mutex mutex_;
  std::shared_ptr<SocketStream> conn_ GUARDED_BY(mutex_);

  // Engine thread only.
  RpcDispatcherFactory rpc_factory_;
  EngineConfig cfg_;
  ChallengeSource challenges_;
  MasterAddress address_;
  std::string last_addr_;
  bool addr_changed_ = false;
  bool websocket_ = true;
  // What made the current attempt fail beneath its error; the error that
  // ended the last Recv.
  std::string cause_;
  std::vector<std::string> causes_;
  std::string recv_error_;
};

}  // namespace qv
