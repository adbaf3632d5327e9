// loopback-bench: requests per second of the loopback endpoint on
// 127.0.0.1 from client threads, each on one kept-alive connection: the
// certificate check "/ssl" (a database opened and read per request, 2
// clients) and captcha images "/png" (2 and 8 clients), beside a bare
// libmicrohttpd "hello" with the same daemon options measured in the same
// run (the server's own ceiling), and beside captcha images drawn alone in
// 8 threads without HTTP (the drawing's own ceiling). Each figure also
// shows the CPU time (user + system) the whole process spent per request:
// the machine may be shared, and CPU time depends much less than the rate
// on what else runs.
//
//   loopback-bench [--seconds S]   (each figure runs S seconds, default 3)
//
// Everything happens in a fresh installation tree under the build
// directory, removed afterwards.

#include <curl/curl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/node.h"
#include "services/captcha.h"
#include "services/http_daemon.h"
#include "services/loopback.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/site_items.h"
#include "util/log.h"

namespace qv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 2;
constexpr int kManyClients = 8;
constexpr double kSlice = 0.5;  // seconds
constexpr char kSha1[] = "0123456789abcdef0123456789abcdef01234567";

// A fresh installation tree with the schema installed and one site holding
// an "sslmaster" item; removed with everything in it.
class Tree {
 public:
  Tree() {
    std::string pattern = std::string(QV_BINARY_DIR) + "/loopback-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    for (const char* sub : {"bin", "etc", "ext", "var", "cdn_home"}) {
      fs::create_directories(root_ + "/" + sub);
    }
    for (const char* schema : {"install.sql", "update.sql"}) {
      fs::copy_file(std::string(QV_SOURCE_DIR) + "/etc/" + schema, root_ + "/etc/" + schema);
    }
    node_.paths = Paths::FromBinDir(root_ + "/bin");
  }
  ~Tree() {
    if (!root_.empty()) fs::remove_all(root_);
  }
  bool ok() const { return !root_.empty(); }
  Node& node() { return node_; }

  Status Fill() const {
    std::unique_ptr<Db> db = Db::Open(node_.paths.Db());
    if (!db) return Status::Error("no database");
    SetLogSink([](LogStream, std::string_view) {});  // the schema's installation lines
    Result<int64_t> schema = Process(*db, node_.paths);
    SetLogSink(nullptr);
    if (!schema.ok()) return schema.status();
    std::string value = std::string(R"({"md5_value":"m","sha1_value":")") + kSha1 +
                        R"(","domain_id":3,"ssl_status":1,"domain":"www.site.example"})";
    return vhost_configs::AddConfig(*db, "site.example", "sslmaster", value, 3);
  }

 private:
  std::string root_;
  Node node_;
};

// Answers at the second call, once the request's header is complete, as
// the library's request cycle has it (and as the endpoint does).
MHD_Result BareHello(void*, MHD_Connection* connection, const char*, const char*, const char*,
                     const char*, size_t*, void** context) {
  static int header_seen;
  static char hello[] = "--ok--";
  if (*context == nullptr) {
    *context = &header_seen;
    return MHD_YES;
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(sizeof hello - 1, hello, MHD_RESPMEM_PERSISTENT);
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The CPU time (user + system) of the whole process so far, in seconds.
double ProcessCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One figure under measurement and what its slices added up to. `fetch`
// makes one request (or image) and puts the body of a good reply into its
// argument; each client thread calls it with a fresh `Fetch` of its own.
struct Target {
  using Fetch = std::function<bool(std::string&)>;
  std::function<Fetch()> client;
  int clients = kClients;
  int64_t requests = 0;
  double seconds = 0;
  double cpu = 0;        // of the whole process, seconds
  size_t body_size = 0;  // of the last reply
  double Rate() const { return static_cast<double>(requests) / seconds; }
  double CpuMicros() const { return 1e6 * cpu / static_cast<double>(requests); }
};

// A client of `url` on one kept-alive connection; a reply is good when it is
// a 200 whose body `check` accepts.
std::function<Target::Fetch()> HttpClient(std::string url,
                                          std::function<bool(const std::string&)> check) {
  return [url, check] {
    std::shared_ptr<CURL> curl(curl_easy_init(), &curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    return [curl, check](std::string& body) {
      curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
      long code = 0;
      return curl_easy_perform(curl.get()) == CURLE_OK &&
             curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
             code == 200 && check(body);
    };
  };
}

// Calls the target from its client threads for `seconds`; fails at the
// first bad reply.
Status MeasureSlice(Target& target, double seconds) {
  std::atomic<int64_t> done{0};
  std::atomic<size_t> body_size{0};
  std::atomic<bool> failed{false};
  double cpu = ProcessCpu();
  Clock::time_point start = Clock::now();
  Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto client = [&] {
    Target::Fetch fetch = target.client();
    std::string body;
    while (Clock::now() < end && !failed) {
      body.clear();
      if (!fetch(body)) {
        failed = true;
        break;
      }
      body_size = body.size();
      ++done;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < target.clients; ++i) threads.emplace_back(client);
  for (std::thread& thread : threads) thread.join();
  if (failed) return Status::Error("a request failed");
  target.requests += done;
  target.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  target.cpu += ProcessCpu() - cpu;
  target.body_size = body_size;
  return {};
}

Status Run(double seconds) {
  Tree tree;
  if (!tree.ok()) return Status::Error(std::string("no temporary tree under ") + QV_BINARY_DIR);
  if (Status status = tree.Fill(); !status.ok()) return status;

  LoopbackServer server(tree.node(), [](const std::string&) { return Status(); });
  if (Status status = server.Start("127.0.0.1:0"); !status.ok()) return status;
  Result<int> fd = ListenTcp("127.0.0.1:0");
  if (!fd.ok()) return fd.status();
  Result<MHD_Daemon*> bare = StartHttpDaemon(tree.node().config, *fd, &BareHello, nullptr, nullptr);
  if (!bare.ok()) return bare.status();
  std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon*)> bare_owner(*bare, &MHD_stop_daemon);

  auto url = [](int port, const char* target) {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  };
  auto equals = [](std::string want) {
    return [want](const std::string& body) { return body == want; };
  };
  auto is_png = [](const std::string& body) { return body.starts_with("\x89PNG"); };
  Target ceiling{HttpClient(url(DaemonPort(*bare), "/"), equals("--ok--"))};
  Target ssl{HttpClient(url(server.port(), "/ssl?vh=site.example&id=3"),
                        equals(std::string(kSha1) + "\n"))};
  Target captcha{HttpClient(url(server.port(), "/png?v=0123"), is_png)};
  Target captcha_many{HttpClient(url(server.port(), "/png?v=0123"), is_png), kManyClients};
  Captcha drawer;
  Target drawn{[&drawer] {
                 return [&drawer](std::string& body) {
                   Result<std::string> png = drawer.Png("0123");
                   if (png.ok()) body = std::move(*png);
                   return png.ok();
                 };
               },
               kManyClients};
  // Short slices taken in turn, so that a change of the machine's load
  // falls on every figure alike.
  for (double done = 0; done < seconds; done += kSlice) {
    for (Target* target : {&ceiling, &ssl, &captcha, &captcha_many, &drawn}) {
      if (Status status = MeasureSlice(*target, kSlice); !status.ok()) return status;
    }
  }

  Printf(
      "loopback endpoint: client threads on one kept-alive connection each, %.1f s a figure"
      " in slices of %.1f s taken in turn; CPU is user + system of the whole process (server"
      " and clients) per request\n",
      seconds, kSlice);
  auto line = [](const char* name, const Target& target, const char* unit, const char* what) {
    Printf("  %-10s %d %9.0f %-9s %5.0f us CPU  (%s)\n", name, target.clients, target.Rate(), unit,
           target.CpuMicros(), what);
  };
  line("bare", ceiling, "req/s", "libmicrohttpd \"hello\", the same daemon options");
  line("/ssl", ssl, "req/s", "database opened and one item read per request");
  double ratio = 100 * ssl.Rate() / ceiling.Rate();
  Printf("  ratio        %9.1f %%  (/ssl to bare; goal: at least 50 %%: %s)\n", ratio,
         ratio >= 50 ? "met" : "not reached");
  std::string png_size = fmt::format("4 digits, {} bytes each", captcha.body_size);
  line("/png", captcha, "images/s", png_size.c_str());
  line("/png", captcha_many, "images/s", png_size.c_str());
  line("drawn", drawn, "images/s", "the same images drawn alone, without HTTP: the bound");
  Printf("  ratio        %9.1f %%  (/png to drawn alone, %d threads each)\n",
         100 * captcha_many.Rate() / drawn.Rate(), kManyClients);
  // What 2 cores give when nothing else runs: one image per CPU time it takes.
  double cpu = std::min(captcha.CpuMicros(), captcha_many.CpuMicros());
  Printf("  goal         %9.0f images/s on 2 idle cores at %.0f us CPU each (at least 5000: %s)\n",
         2e6 / cpu, cpu, 2e6 / cpu >= 5000 ? "met" : "not reached");
  return {};
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  double seconds = 3;
  if (argc == 3 && std::string(argv[1]) == "--seconds") seconds = std::atof(argv[2]);
  if ((argc != 1 && argc != 3) || seconds <= 0) {
    qv::Printf("usage: loopback-bench [--seconds S]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qv::Status status = qv::bench::Run(seconds);
  curl_global_cleanup();
  if (!status.ok()) {
    qv::Printf("loopback-bench: %s\n", status.message());
    return 1;
  }
  return 0;
}
