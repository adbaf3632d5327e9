// torvel-stub: the web server's side of the agent's admin interface, for
// tests and demos. See --help.

#include <microhttpd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>

#include "options.h"
#include "replies.h"
#include "site_reads.h"

namespace torvel_stub {
namespace {

using Params = std::map<std::string, std::string>;

// Shared by both daemons and their connection threads. main fills `options` before the daemons
// start; the request code reads it without a lock.
struct Server {
  Options options;
  std::atomic<bool> stopping{false};  // ends hung calls and slow replies
  std::mutex mutex;  // guards the credentials and the record file
  std::string user;
  std::string password;
};

// Handed to libmicrohttpd as the callback argument, which is how Handle finds the server and
// StartRequest the transport name.
struct Listener {
  Server* server;
  const char* transport;
};

// One request, from its first line to its completion.
struct Request {
  const char* transport = "";
  std::string uri;  // as received, nothing decoded
  std::string body;
  bool started = false;
};

// Form decoding as a web server does it: "+" is a blank, "%XX" a byte.
std::string FormDecode(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there: "%2F" becomes "/", while a cut-off "%2" or a "%zz" is kept as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// "a=1&b=2", each value form-decoded.
void SplitParams(std::string_view text, Params& params) {
  // Names are stored undecoded and a repeated name keeps its last value. "a=1&&b" gives a="1" and
  // b="", since the empty pair between the ampersands is skipped.
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      params[std::string(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

bool Authorized(Server& server, MHD_Connection* connection) {
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  bool ok = false;
  if (user && password) {
    // change_admin_password can replace both strings from another connection's thread, so they are
    // compared under the lock.
    std::lock_guard lock(server.mutex);
    ok = server.user == user && server.password == password;
  }
  MHD_free(user);
  MHD_free(password);
  return ok;
}

void WriteDrillLog(const Options& options) {
  std::filesystem::create_directories(options.root + "/var");
  std::ofstream(options.root + "/var/drill.log", std::ios::trunc) << "stub drill record\n";
}

// What a successful call does beside replying; its traces go to `record`.
void Apply(Server& server, const std::string& operation, const Params& params, Json& record) {
  const Options& options = server.options;
  auto param = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  if (operation == "reload_vh") {
    record["loaded"] = ReadSiteRows(options.db, param("name"));
  } else if (operation == "reload_vh_access") {
    record["access_file"] = ReadAccessFile(options.root, param("vh"));
  } else if (operation == "reload") {
    record["start_files"] = ListStartFiles(options.root);
  } else if (operation == "log_drill") {
    WriteDrillLog(options);
    record["drill_log"] = true;
  } else if (operation == "change_admin_password" && !param("admin_passwd").empty()) {
    std::lock_guard lock(server.mutex);
    server.user = param("admin_user");
    server.password = param("admin_passwd");
  }
}

void AppendRecord(Server& server, Json record) {
  if (server.options.record.empty()) return;
  std::lock_guard lock(server.mutex);
  std::ofstream(server.options.record, std::ios::app) << record.dump() << "\n";
}

// A reply body sent one byte a second; the response owns it.
struct SlowReply {
  std::string body;
  const std::atomic<bool>* stopping;
};

// libmicrohttpd calls this repeatedly with the position reached so far. The first byte goes out at
// once and each later one after a second, so a 5-byte body takes about four seconds; setting
// `stopping` breaks the transfer off at the next call.
ssize_t SlowBody(void* cls, uint64_t pos, char* buf, size_t max) {
  const auto& reply = *static_cast<const SlowReply*>(cls);
  if (*reply.stopping) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (pos >= reply.body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
  if (pos > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  if (max == 0) return 0;
  buf[0] = reply.body[pos];
  return 1;
}

MHD_Result Send(MHD_Connection* connection, int code, const std::string& body,
                const std::string& content_type, bool challenge,
                const std::atomic<bool>* slow_until_stopping = nullptr) {
  // The callback response frees its SlowReply through the lambda when the response is destroyed;
  // the buffer response copies `body`, which belongs to the caller and may be gone before it is
  // sent.
  MHD_Response* response =
      slow_until_stopping
          ? MHD_create_response_from_callback(
                body.size(), 1, SlowBody, new SlowReply{body, slow_until_stopping},
                [](void* cls) { delete static_cast<SlowReply*>(cls); })
           : MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                             MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type.c_str());
  // A challenge goes out as 401 with a WWW-Authenticate header, whatever `code` says.
  MHD_Result queued = challenge ? MHD_queue_basic_auth_fail_response(connection, "torvel", response)
                                : MHD_queue_response(connection, static_cast<unsigned>(code), response);
  MHD_destroy_response(response);
  return queued;
}

// Answers a request whose body is complete: parse, check the credentials, pick the reply, apply
// its effects, record, send. The record is written before the reply is queued, so a client that
// has its answer finds the call already in the record file, if one is kept.
MHD_Result Answer(Server& server, MHD_Connection* connection, const char* method, Request& request) {
  std::string_view uri = request.uri;
  size_t question = uri.find('?');
  std::string path(uri.substr(0, question));
  Params params;
  if (question != std::string_view::npos) SplitParams(uri.substr(question + 1), params);
  // The body is split after the query, so a name present in both takes the body's value.
  SplitParams(request.body, params);
  std::string whm_call = params["whm_call"];
  params.erase("whm_call");
  // Without whm_call the path minus its slash names the operation: "/format_disk_cache_dir.km"
  // gives "format_disk_cache_dir.km". The min keeps substr from throwing on an empty path.
  std::string operation = whm_call.empty() ? path.substr(std::min(path.size(), size_t{1})) : whm_call;

  Json record = {{"transport", request.transport}, {"method", method}, {"uri", request.uri},
                 {"path", path}, {"whm_call", whm_call}};
  Json shown_params = Json::object();
  // Only the copy is masked, because Apply still needs the real value from `params`.
  for (const auto& [key, value] : params) shown_params[key] = key == "admin_passwd" ? "******" : value;
  record["params"] = shown_params;

  bool authorized = Authorized(server, connection);
  record["authorized"] = authorized;
  // A refused call is recorded too, but returns before MakeReply and Apply, so it triggers none of
  // the operation's effects.
  if (!authorized) {
    record["code"] = 401;
    AppendRecord(server, record);
    return Send(connection, 401, "unauthorized\n", "text/plain", true);
  }
  std::string error;
  Reply reply = MakeReply(server.options.replies, operation, error);
  // A hung web server: the call is taken and nothing comes back for a while.
  auto hang_until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  // Asks MakeReply again every 100 ms, so an edited replies file can end the hang; shutdown or the
  // ten minutes end it too, and the reply fetched last is then sent.
  while (reply.hang && !server.stopping && std::chrono::steady_clock::now() < hang_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply = MakeReply(server.options.replies, operation, error);
  }
  if (!error.empty()) record["replies_error"] = error;
  record["code"] = reply.code;
  record["status"] = reply.status;
  // Only a full success has effects, and they run before AppendRecord so that what they add to
  // `record` is in the line written.
  if (reply.code == 200 && reply.status == "200") Apply(server, operation, params, record);
  AppendRecord(server, record);
  return Send(connection, reply.code, reply.body, reply.content_type, false,
              reply.slow ? &server.stopping : nullptr);
}

// libmicrohttpd calls this several times per request: once after the headers, then for each piece
// of the body, and finally with no data left, which is when the answer is made. `*con_cls` already
// holds the Request from StartRequest.
MHD_Result Handle(void* cls, MHD_Connection* connection, const char*, const char* method,
                  const char*, const char* upload_data, size_t* upload_data_size, void** con_cls) {
  auto* request = static_cast<Request*>(*con_cls);
  if (!request->started) {
    request->started = true;
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    request->body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  return Answer(*static_cast<Listener*>(cls)->server, connection, method, *request);
}

// Runs before the library decodes the URI, and its return value becomes `*con_cls` in Handle.
// EndRequest deletes the object however the request ended.
void* StartRequest(void* cls, const char* uri, MHD_Connection*) {
  auto* request = new Request;
  request->transport = static_cast<Listener*>(cls)->transport;
  request->uri = uri ? uri : "";
  return request;
}

void EndRequest(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<Request*>(*con_cls);
  *con_cls = nullptr;
}

// Each connection has its own thread, so the sleeps in Answer and SlowBody hold up that connection
// alone.
constexpr unsigned kFlags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION;

MHD_Daemon* StartUnix(Listener& listener, const std::string& path) {
  struct stat st {};
  // A socket file left by an earlier run would make bind fail. Anything else at that path is left
  // alone, and bind then fails on it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mode is set before listen, so no client can connect under the wider permissions bind may
  // have left.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return MHD_start_daemon(kFlags, 0, nullptr, nullptr, &Handle, &listener,
                          MHD_OPTION_LISTEN_SOCKET, fd,
                          MHD_OPTION_URI_LOG_CALLBACK, &StartRequest, &listener,
                          MHD_OPTION_NOTIFY_COMPLETED, &EndRequest, nullptr,
                          MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
}

MHD_Daemon* StartTcp(Listener& listener, const Options& options) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options.tcp_port));
  inet_pton(AF_INET, options.tcp_host.c_str(), &addr.sin_addr);
  return MHD_start_daemon(kFlags, static_cast<uint16_t>(options.tcp_port), nullptr, nullptr,
                          &Handle, &listener, MHD_OPTION_SOCK_ADDR, &addr,
                          MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                          MHD_OPTION_URI_LOG_CALLBACK, &StartRequest, &listener,
                          MHD_OPTION_NOTIFY_COMPLETED, &EndRequest, nullptr,
                          MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
}

// Waits for SIGINT/SIGTERM, or `seconds` when positive.
void WaitForEnd(const sigset_t& signals, int seconds) {
  if (seconds <= 0) {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    return;
  }
  timespec timeout{seconds, 0};
  sigtimedwait(&signals, nullptr, &timeout);
}

int Run(Server& server) {
  const Options& options = server.options;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit this mask, so the signals stay pending for WaitForEnd instead of ending the
  // process from a daemon thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  Listener unix_listener{&server, "unix"};
  Listener tcp_listener{&server, "tcp"};
  MHD_Daemon* unix_daemon = nullptr;
  MHD_Daemon* tcp_daemon = nullptr;
  if (!options.socket.empty() && !(unix_daemon = StartUnix(unix_listener, options.socket))) {
    std::fprintf(stderr, "torvel-stub: cannot serve %s: %s\n", options.socket.c_str(), std::strerror(errno));
    return 1;
  }
  if (!options.tcp_host.empty() && !(tcp_daemon = StartTcp(tcp_listener, options))) {
    std::fprintf(stderr, "torvel-stub: cannot listen on %s:%d\n", options.tcp_host.c_str(),
                 options.tcp_port);
    if (unix_daemon) MHD_stop_daemon(unix_daemon);
    return 1;
  }
  std::printf("torvel-stub ready\n");
  // A test reading stdout through a pipe would otherwise wait for a line still sitting in the
  // buffer.
  std::fflush(stdout);
  WaitForEnd(signals, options.exit_after);
  // Must precede the stop calls: they wait for the connection threads, and a hung call or slow
  // reply keeps its thread busy until it sees the flag.
  server.stopping = true;
  if (tcp_daemon) MHD_stop_daemon(tcp_daemon);
  if (unix_daemon) {
    MHD_stop_daemon(unix_daemon);
    ::unlink(options.socket.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace torvel_stub

int main(int argc, char** argv) {
  int exit_status = 0;
  std::optional<torvel_stub::Options> options = torvel_stub::ParseOptions(argc, argv, exit_status);
  if (!options) return exit_status;
  torvel_stub::Server server;
  server.options = *options;
  // Copied out of the options because change_admin_password replaces them at run time.
  server.user = options->user;
  server.password = options->password;
  return torvel_stub::Run(server);
}
