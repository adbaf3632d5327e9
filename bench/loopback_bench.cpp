// loopback-bench: requests per second of the loopback endpoint on
// 127.0.0.1 from 2 client threads, each on one kept-alive connection: the
// certificate check "/ssl" (a database opened and read per request) and
// captcha images "/png", beside a bare libmicrohttpd "hello" with the same
// daemon options measured in the same run (the server's own ceiling).
//
//   loopback-bench [--seconds S]   (each figure runs S seconds, default 3)
//
// Everything happens in a fresh installation tree under the build
// directory, removed afterwards.

#include <curl/curl.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/node.h"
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

// One route under measurement and what its slices added up to.
struct Target {
  std::string url;
  std::function<bool(const std::string&)> check;  // accepts a 200 reply's body
  int64_t requests = 0;
  double seconds = 0;
  size_t body_size = 0;  // of the last reply
  double Rate() const { return static_cast<double>(requests) / seconds; }
};

// Requests the target's URL from kClients threads for `seconds`; fails at
// the first reply that is no 200 or that its check refuses.
Status MeasureSlice(Target& target, double seconds) {
  std::atomic<int64_t> done{0};
  std::atomic<size_t> body_size{0};
  std::atomic<bool> failed{false};
  Clock::time_point start = Clock::now();
  Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto client = [&] {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    while (Clock::now() < end && !failed) {
      body.clear();
      long code = 0;
      if (curl_easy_perform(curl) != CURLE_OK ||
          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200 ||
          !target.check(body)) {
        failed = true;
        break;
      }
      body_size = body.size();
      ++done;
    }
    curl_easy_cleanup(curl);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(client);
  for (std::thread& thread : threads) thread.join();
  if (failed) return Status::Error("a request of " + target.url + " failed");
  target.requests += done;
  target.seconds += std::chrono::duration<double>(Clock::now() - start).count();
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
  Result<MHD_Daemon*> bare =
      StartHttpDaemon(tree.node().config, *fd, &BareHello, nullptr, nullptr);
  if (!bare.ok()) return bare.status();
  std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon*)> bare_owner(*bare, &MHD_stop_daemon);

  auto url = [](int port, const char* target) {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  };
  auto equals = [](std::string want) {
    return [want](const std::string& body) { return body == want; };
  };
  Target ceiling{url(DaemonPort(*bare), "/"), equals("--ok--")};
  Target ssl{url(server.port(), "/ssl?vh=site.example&id=3"), equals(std::string(kSha1) + "\n")};
  Target captcha{url(server.port(), "/png?v=0123"),
                 [](const std::string& body) { return body.starts_with("\x89PNG"); }};
  // Short slices taken in turn, so that a change of the machine's load
  // falls on every figure alike.
  for (double done = 0; done < seconds; done += kSlice) {
    for (Target* target : {&ceiling, &ssl, &captcha}) {
      if (Status status = MeasureSlice(*target, kSlice); !status.ok()) return status;
    }
  }

  double ratio = 100 * ssl.Rate() / ceiling.Rate();
  Printf(
      "loopback endpoint: %d client threads, one kept-alive connection each, %.1f s a figure"
      " in slices of %.1f s taken in turn\n",
      kClients, seconds, kSlice);
  Printf("  bare    %10.0f req/s     (libmicrohttpd \"hello\", the same daemon options)\n",
         ceiling.Rate());
  Printf("  /ssl    %10.0f req/s     (database opened and one item read per request)\n",
         ssl.Rate());
  Printf("  ratio   %10.1f %%         (goal: at least 50 %%: %s)\n", ratio,
         ratio >= 50 ? "met" : "not reached");
  Printf("  /png    %10.0f images/s  (4 digits, %d bytes each)\n", captcha.Rate(),
         captcha.body_size);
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
