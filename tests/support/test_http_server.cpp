/*
 * Runs libmicrohttpd on its own polling thread and turns its callbacks into recorded requests. For
 * each request OnUri allocates an Exchange, Handle fills it over several calls, and OnCompleted
 * frees it. When the body is complete, Record stores a copy of the request and picks the reply
 * under the mutex that the test's thread also takes. MakeTestPki supplies the certificates for
 * TLS, and SilentServer needs no thread because the kernel alone completes its connections.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.h"
#include "util/subprocess.h"

namespace qv::test {

// Per-connection state, created by the URI callback before any other call.
struct Exchange {
  ReceivedRequest request;
  // Tells the first Handle call, which brings only the headers, from the later ones.
  bool started = false;
  MHD_PostProcessor* post = nullptr;
  ~Exchange() {
    if (post) MHD_destroy_post_processor(post);
  }
};

// A body sent one byte at a time. The reader runs on the server's polling
// thread, so each pause is short and the server still stops promptly.
struct TrickleBody {
  std::string body;
  int pause_ms;
  // pos is the offset in the whole body, so no counter is kept here. A body of 10 bytes with a
  // pause of 20 ms takes at least 200 ms.
  static ssize_t Read(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* self = static_cast<TrickleBody*>(cls);
    if (pos >= self->body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    if (max == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(self->pause_ms));
    buf[0] = self->body[pos];
    return 1;
  }
  static void Free(void* cls) { delete static_cast<TrickleBody*>(cls); }
};

MHD_Response* Trickle(std::string body, int pause_ms) {
  // Taken before the move below, which leaves body without its contents.
  uint64_t size = body.size();
  auto* trickle = new TrickleBody{std::move(body), pause_ms};
  return MHD_create_response_from_callback(size, 1, &TrickleBody::Read, trickle,
                                           &TrickleBody::Free);
}

struct ServerCallbacks {
  // The library calls this before it splits off the query or decodes escapes, so "/a%20b?x=1" is
  // kept as sent. The returned pointer reaches Handle and OnCompleted through their context
  // argument.
  static void* OnUri(void*, const char* uri, MHD_Connection*) {
    auto* exchange = new Exchange;
    exchange->request.target = uri;
    return exchange;
  }

  // Also runs when a connection breaks off before a reply, so an unfinished request is freed but
  // not recorded.
  static void OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
  }

  static MHD_Result OnHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Fields*>(cls)->emplace_back(key, value ? value : "");
    return MHD_YES;
  }

  static MHD_Result OnPart(void* cls, MHD_ValueKind, const char* key, const char* filename,
                           const char* content_type, const char*, const char* data, uint64_t off,
                           size_t size) {
    auto& parts = *static_cast<std::vector<ReceivedPart>*>(cls);
    // A large part arrives in several calls, and only offset 0 opens a new entry. A file of 5000
    // bytes delivered as 3000 and 2000 comes with offsets 0 and 3000 and ends up as one part.
    if (off == 0) {
      parts.push_back(
          {key ? key : "", filename ? filename : "", content_type ? content_type : "", ""});
    }
    parts.back().data.append(data, size);
    return MHD_YES;
  }

  static std::string Peer(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET) return "";
    char text[INET_ADDRSTRLEN] = "";
    const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
  }

  // Called once with the headers, then for each piece of the body, then once with an upload size
  // of 0. Returning MHD_YES without queueing a response asks for the next call.
  static MHD_Result Handle(void* cls, MHD_Connection* connection, const char*, const char* method,
                           const char*, const char* upload, size_t* upload_size, void** context) {
    auto& exchange = *static_cast<Exchange*>(*context);
    ReceivedRequest& request = exchange.request;
    if (!exchange.started) {
      exchange.started = true;
      request.method = method;
      request.peer = Peer(connection);
      MHD_get_connection_values(connection, MHD_HEADER_KIND, OnHeader, &request.headers);
      // Header compares names exactly, so a client that sends "content-type" in lower case gets
      // its body recorded but no parts.
      if (request.Header("Content-Type").starts_with("multipart/form-data")) {
        exchange.post = MHD_create_post_processor(connection, 4096, OnPart, &request.parts);
      }
      return MHD_YES;
    }
    // Setting the size to 0 below reports the whole piece as consumed. The raw bytes are kept even
    // when the post processor also splits them into parts.
    if (*upload_size > 0) {
      request.body.append(upload, *upload_size);
      if (exchange.post) MHD_post_process(exchange.post, upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    CannedReply reply = static_cast<TestHttpServer*>(cls)->Record(request);
    // The library sends after this function has returned and reply is gone, hence the copy; the
    // trickled body moves into an object that the response frees.
    MHD_Response* response = reply.trickle_ms > 0
                                 ? Trickle(std::move(reply.body), reply.trickle_ms)
                                 : MHD_create_response_from_buffer(
                                       reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
    for (const auto& [name, value] : reply.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_Result queued = MHD_queue_response(connection, reply.code, response);
    // Gives up only this function's reference; a queued response lives on until it has been sent.
    MHD_destroy_response(response);
    return queued;
  }
};

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

TestPki MakeTestPki(const std::string& dir) {
  // A failed command is reported and the later ones still run, so the returned strings are usable
  // only if no failure was added.
  auto openssl = [](std::vector<std::string> args) {
    Result<ProcessOutput> run = RunProcess("openssl", args);
    if (!run.ok() || run->exit_status != 0) {
      ADD_FAILURE() << "openssl failed: " << (run.ok() ? run->output : run.status().message());
    }
  };
  // -nodes leaves the keys unencrypted; otherwise openssl would ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto with = [&ec](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  openssl(with({"req", "-x509"}, {"-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2",
                                  "-subj", "/CN=qv test CA"}));
  openssl(with({"req"}, {"-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj",
                         "/CN=127.0.0.1"}));
  // Clients check an IP address against the subjectAltName, not the common name, so the address
  // has to appear here.
  WriteText(dir + "/server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
           dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2",
           "-extfile", dir + "/server.ext"});
  return {dir + "/ca.pem", ReadText(dir + "/server.pem"), ReadText(dir + "/server.key")};
}

bool TestHttpServer::Start(unsigned flags, int listen_fd) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  flags |= MHD_USE_INTERNAL_POLLING_THREAD;
  // Function pointers travel in the integer slot of an option and data pointers in the last one.
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&ServerCallbacks::OnUri), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&ServerCallbacks::OnCompleted),
       nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, 10, nullptr},
  };
  if (listen_fd >= 0) {
    options.push_back({MHD_OPTION_LISTEN_SOCKET, listen_fd, nullptr});
  } else {
    options.push_back({MHD_OPTION_SOCK_ADDR, 0, &loopback});
  }
  if (tls_) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, cert_.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
  }
  // Ends the array; the second MHD_OPTION_END below ends the argument list of the call itself.
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &ServerCallbacks::Handle, this,
                             MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (!daemon_) return false;
  if (listen_fd < 0) port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
  return true;
}

std::unique_ptr<TestHttpServer> TestHttpServer::StartTcp(const TestPki* pki) {
  std::unique_ptr<TestHttpServer> server(new TestHttpServer);
  if (pki) {
    // Must be set before Start, which hands the library pointers into these strings.
    server->tls_ = true;
    server->cert_ = pki->cert_pem;
    server->key_ = pki->key_pem;
  }
  if (!server->Start(pki ? MHD_USE_TLS : 0, -1)) return nullptr;
  return server;
}

std::unique_ptr<TestHttpServer> TestHttpServer::StartUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return nullptr;
  // copy writes no terminating null; the zeroed addr supplies it, and the length check above keeps
  // one byte free.
  path.copy(addr.sun_path, path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<TestHttpServer> server(new TestHttpServer);
  if (!server->Start(0, fd)) {
    ::close(fd);
    return nullptr;
  }
  return server;
}

TestHttpServer::~TestHttpServer() {
  // Waits for the polling thread to end, so no callback can use the members while they are
  // destroyed.
  if (daemon_) MHD_stop_daemon(daemon_);
}

std::string TestHttpServer::Url(std::string_view target) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
         std::string(target);
}

void TestHttpServer::SetReply(CannedReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<ReceivedRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::SetReply(const std::string& target, CannedReply reply) {
  std::lock_guard lock(mutex_);
  target_replies_[target] = std::move(reply);
}

CannedReply TestHttpServer::Record(ReceivedRequest request) {
  std::lock_guard lock(mutex_);
  // Looked up before the move below empties the target. The match includes the query: a reply set
  // for "/a" is not used for "/a?x=1".
  auto found = target_replies_.find(request.target);
  requests_.push_back(std::move(request));
  return found == target_replies_.end() ? reply_ : found->second;
}

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so bind picks a free port and getsockname writes the chosen one back
  // into addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "silent server: no listening socket";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::test
