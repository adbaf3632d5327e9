#include "master/socket.h"

#include <chrono>
#include <thread>
#include <vector>

#include "master/login.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

constexpr int kConnectAttempts = 2;
// The upgrade reply's end before its head: the master closed the connection.
constexpr std::string_view kUpgradeClosed = "read error";

// An end of stream, said as what it means for the login.
std::string Closed(const std::string& error) {
  return error.ends_with("EOF") ? error + " (the master closed the connection)" : error;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    parts.push_back(text.substr(start, comma - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

Result<std::unique_ptr<TcpConn>> RealConnect(const Timings& timings, const std::string& local,
                                             const std::string& address) {
  Printf("\t[%s] real connect to master[%s]\n", local, address);
  return TcpConnect(address, local, timings.connect_timeout);
}

msg::Login BuildLogin(const EngineConfig& cfg, std::string challenge) {
  msg::Login login;
  login.uid = cfg.Uid;
  login.sid = cfg.Sid;
  login.id = cfg.Id;
  login.compress = true;
  login.full_sync_seq = cfg.FullSyncSeq;
  login.full_sync_offset = cfg.FullSyncOffset;
  login.full_sync_time = true;
  login.type = cfg.Type;
  login.version = cfg.Version;
  login.torvel_version = cfg.Kversion;
  login.os = "linux";
  CreateSign(login, cfg.Skey, std::move(challenge));
  return login;
}

}  // namespace

// Modes 0 and 1 use the whole Host. Mode 2 expects a list: from "a:1,b:2" a websocket connection
// takes "a:1" and a plain one "b:2". An empty result makes ConnectAttempt fall back on the last
// address.
std::string ChooseAddress(const MasterAddress& address, bool websocket) {
  switch (address.Websocket) {
    case 0:
    case 1:
      return address.Host;
    case 2: {
      std::vector<std::string> entries = SplitCommas(address.Host);
      if (entries.size() < 2) return "";
      return websocket ? entries[0] : entries[1];
    }
    default:
      return "";
  }
}

Status UpgradeRequest(TcpConn& tcp, const Timings& timings, const EngineConfig& cfg,
                      const std::string& address) {
  std::string request = fmt::sprintf(
      "GET /qvslave/%s/%d_%d/?os=%s HTTP/1.1\r\nHost: %s\r\nConnection: upgrade\r\n\r\n",
      cfg.Version, cfg.Uid, cfg.Sid, "linux", address);
  Printf("web socket str [%s] \n", request);
  Status status = wire::WriteAll(tcp, request);
  if (!status.ok()) return status;
  tcp.SetReadDeadline(After(timings.login_deadline));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    char byte = 0;
    Result<size_t> n = tcp.Read(&byte, 1);
    if (!n.ok()) return n.status();
    if (*n != 1) return Status::Error(std::string(kUpgradeClosed));
    head += byte;
  }
  Printf("head , %s\n", head);
  return {};
}

std::string LastAddrPath(const Paths& paths) { return paths.Bin() + kLastAddrFile; }

Socket::Socket(const Node& node) : node_(node) {
  LoadMasterAddress({node.config.master_host, node.config.master_websocket});
}

void Socket::LoadMasterAddress(const MasterAddress& address) {
  address_ = address;
  // Mode 2 offers an address for either kind, so it leaves the current websocket_ choice alone.
  if (address.Websocket == 1) {
    websocket_ = true;
  } else if (address.Websocket != 2) {
    websocket_ = false;
  }
}

void Socket::LoadLastAddr() {
  Result<std::string> text = ReadFile(LastAddrPath(node_.paths));
  // A file that cannot be read counts as having no last address.
  last_addr_ = text.ok() ? *text : "";
}

Status Socket::SaveLastAddr() {
  if (!addr_changed_) return {};
  Printf("last_addr is changed,now save last_addr=[%s]\n", last_addr_);
  return WriteFileAtomic(LastAddrPath(node_.paths), last_addr_, 0644);
}

Result<msg::LoginResult> Socket::Connect() {
  causes_.clear();
  Printf("try connect to master......................\n");
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    Result<std::unique_ptr<TcpConn>> tcp = ConnectAttempt();
    if (!tcp.ok()) {
      Printf("connect to master error,err[%s]\n", tcp.status().message());
      EndCause();
    } else if (*tcp) {
      return Login(std::move(*tcp));
    }
  }
  return Status::Error("connect error");
}

void Socket::EndCause() {
  if (!cause_.empty()) causes_.push_back(cause_);
}

void Socket::NoteCause(const std::string& text) { cause_ += cause_.empty() ? text : "; " + text; }

// Null without an error when there is no address to try.
Result<std::unique_ptr<TcpConn>> Socket::ConnectAttempt() {
  addr_changed_ = false;
  cause_.clear();
  std::string address = ChooseAddress(address_, websocket_);
  Printf("-----------try connect to master self_ip=[%s] last_addr=[%s] master_address=[%s]\n",
         cfg_.LocalAddr, last_addr_, address);
  if (!address.empty() && address != last_addr_) {
    last_addr_ = address;
    addr_changed_ = true;
  }
  if (address.empty() && last_addr_.empty()) {
    Printf("\tlast addr is empty");
    return std::unique_ptr<TcpConn>();
  }
  Printf("\t[%s]connect master[%s]\n", cfg_.LocalAddr, last_addr_);
  Result<std::unique_ptr<TcpConn>> tcp = RealConnect(node_.config.timings, "", last_addr_);
  if (tcp.ok()) return tcp;
  NoteCause(tcp.status().message());
  if (cfg_.LocalAddr.empty()) return Status::Error("connect error");
  return ConnectFromLocalAddrs();
}

Result<std::unique_ptr<TcpConn>> Socket::ConnectFromLocalAddrs() {
  for (const std::string& local : SplitCommas(cfg_.LocalAddr)) {
    Result<std::unique_ptr<TcpConn>> tcp = RealConnect(node_.config.timings, local, last_addr_);
    if (tcp.ok()) return tcp;
    NoteCause("from " + local + ": " + tcp.status().message());
    node_.Sleep(node_.config.timings.local_addr_retry);
  }
  return Status::Error("connect error");
}

Result<msg::LoginResult> Socket::Login(std::unique_ptr<TcpConn> tcp) {
  cause_.clear();  // a refused try before the one that connected is no cause of the login's end
  Result<msg::LoginResult> result = Exchange(std::move(tcp));
  if (!result.ok()) EndCause();
  return result;
}

Result<msg::LoginResult> Socket::Exchange(std::unique_ptr<TcpConn> tcp) {
  Deadline deadline = After(node_.config.timings.login_deadline);
  tcp->SetDeadline(deadline);
  Result<TlsContext> context = NewTlsContext(node_.MasterCaPath());
  if (!context.ok()) return context.status();
  if (websocket_) {
    Printf("try to websocket handshake...\n");
    Status status = UpgradeRequest(*tcp, node_.config.timings, cfg_, last_addr_);
    if (status.message() == kUpgradeClosed) NoteCause("upgrade reply: " + Closed("EOF"));
    if (!status.ok()) return status;
  }
  std::unique_ptr<Conn> tls = TlsClient(std::move(tcp), std::move(*context));
  tls->SetDeadline(deadline);
  std::shared_ptr<SocketStream> stream =
      MakeSocketStream(std::move(tls), node_.config.timings, {}, rpc_factory_);
  {
    MutexLock lock(mutex_);
    conn_ = stream;
  }

  std::string body = json::Encode(BuildLogin(cfg_, challenges_.Next()));
  // A failed send (say, a refused certificate) shows in the receive below;
  // its error is the cause then.
  Status sent = stream->Send(wire::Package{msg::Login::kOp, cfg_.SyncSeq, body});
  Printf("send login [%s]\n", MaskSecrets(body));

  std::optional<wire::Package> reply = Recv(nullptr);
  if (!reply) {
    NoteCause(sent.ok() ? "login reply: " + Closed(recv_error_) : "login send: " + sent.message());
    return Status::Error("recv null package");
  }
  Printf("recv login result:[%s]\n", MaskSecrets(reply->Body));
  if (reply->Op != msg::LoginResult::kOp)
    return Status::Errorf("read login result error,op[%d]", reply->Op);
  msg::LoginResult result;
  Status status = json::Decode(reply->Body, result);
  if (!status.ok()) return status;
  return result;
}

std::optional<wire::Package> Socket::Recv(HeartBeat* hb) {
  std::shared_ptr<SocketStream> stream = Stream();
  if (!stream) return std::nullopt;
  bool pinged = false;
  const wire::Package keep_alive{msg::op::kKeepAlive, 0, ""};
  for (;;) {
    Result<wire::Package> got = stream->Recv(hb);
    if (got.ok()) {
      pinged = false;
      if (got->Op == msg::op::kDiscard) continue;
      if (got->Op != msg::op::kKeepAlive) return std::move(*got);
      Printf("@@");
      if (!stream->Send(keep_alive).ok()) return std::nullopt;
      continue;
    }
    recv_error_ = got.status().message();
    if (pinged) return std::nullopt;
    Printf("##");
    if (Status sent = stream->Send(keep_alive); !sent.ok()) {
      recv_error_ = sent.message();
      return std::nullopt;
    }
    pinged = true;
  }
}

Status Socket::Send(const wire::Package& pkg) {
  std::shared_ptr<SocketStream> stream = Stream();
  if (!stream) return Status::Error("not connected");
  return stream->Send(pkg);
}

void Socket::Close() {
  Printf("socket close..\n");
  std::shared_ptr<SocketStream> stream;
  {
    MutexLock lock(mutex_);
    // Moving the pointer out leaves conn_ null, so a second Close finds nothing to do. The stream
    // is closed outside the lock, which keeps Stream() from waiting on it.
    stream = std::move(conn_);
  }
  if (stream) stream->Close();
}

std::shared_ptr<SocketStream> Socket::Stream() const {
  MutexLock lock(mutex_);
  return conn_;
}

}  // namespace qv
