// The loopback endpoint over real HTTP on 127.0.0.1: every route with its
// statuses, texts and headers, a failed listen, and the server's limits under
// idle and malformed connections.

#include "services/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "decode_png.h"
#include "node_store.h"
#include "store/db.h"
#include "store/site_items.h"
#include "test_support.h"
#include "util/http.h"
#include "util/json.h"
#include "util/sanitizers.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The headers of a plain status-and-text reply, shared by the checks of error answers.
const std::vector<std::pair<const char*, const char*>> kTextHeaders = {
    {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

// A missing header and one without values both give "", so a test can expect "" for a header that
// must not be there. Of several values only the first is returned.
std::string HeaderOf(const myutils::Result& reply, const std::string& name) {
  auto found = reply.Header.find(name);
  return found == reply.Header.end() || found->second.empty() ? "" : found->second.front();
}

// A tree with a database and a server on a free port whose report function
// records what it is given and answers with `report_result_`.
class LoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InitNodeStore(tree_.node()));
    // The server calls this on a thread of its own while the test thread reads and resets the same
    // members, hence the lock around both the list and the result.
    server_ = std::make_unique<LoopbackServer>(tree_.node(), [this](const std::string& ips) {
      std::lock_guard lock(mutex_);
      reported_.push_back(ips);
      return report_result_;
    });
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    NewOutput();  // the schema's installation
  }

  // One exchange; a form body goes out URL-encoded.
  myutils::Result Send(const std::string& method, const std::string& target,
                       const std::string& form = "") {
    myutils::HttpRequest http;
    http.SetHttpsClient("");  // bounds the exchange
    std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    myutils::HeaderMap header = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Any method other than GET and POST goes out as PUT. The form is ignored for GET.
    Result<myutils::Result> reply = method == "GET"    ? http.Get(url)
                                    : method == "POST" ? http.Post(url, header, form)
                                                       : http.Put(url, header, form);
    EXPECT_TRUE(reply.ok()) << method << " " << target << ": " << reply.status().message();
    return reply.ok() ? *reply : myutils::Result{};
  }

  // What the server printed since the last call.
  std::string NewOutput() {
    // The log only grows, and seen_ marks how much of it earlier calls have handed out. A test
    // that wants the output of one request must therefore call this after every request, or the
    // next check sees both.
    std::string out = log_.Out();
    std::string fresh = out.substr(seen_);
    seen_ = out.size();
    return fresh;
  }

  void AddItem(const std::string& vhost, const std::string& name, int64_t id,
               const std::string& value) {
    // Opens the database file through a handle of its own, closed on return, so the server finds
    // the row by reading the file and not through a shared object.
    Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(vhost_configs::AddConfig(**db, vhost, name, value, id).ok());
  }

  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // appending.
  std::vector<std::string> Reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  InstallTree tree_;
  CaptureLog log_;
  size_t seen_ = 0;
  std::mutex mutex_;
  std::vector<std::string> reported_;       // guarded by mutex_
  Status report_result_;                    // guarded by mutex_
  std::unique_ptr<LoopbackServer> server_;  // last: stops before the rest goes
};

TEST_F(LoopbackTest, RoutesAnswerWithTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(
      AddItem("a.example", "sslmaster", 3, R"({"md5_value":"m","sha1_value":"sha1-three"})"));
  ASSERT_NO_FATAL_FAILURE(AddItem("a.example", "advanced", 4, R"({"sha1_value":"not this"})"));
  ASSERT_NO_FATAL_FAILURE(AddItem("b.example", "sslmaster", 3, R"({"sha1_value":5})"));
  // Has the one field that matters here, so that the expected error texts come from the JSON
  // decoder itself and the test need not repeat its wording.
  struct Sha1Only {
    std::string sha1_value;
    static constexpr auto Fields() {
      return std::tuple{json::Field("sha1_value", &Sha1Only::sha1_value)};
    }
  } sink;
  // A row that does not exist is answered like an empty stored value: with the decoder's error for
  // "".
  const std::string missing_row = json::Decode("", sink).message() + "\n";
  const std::string wrong_type = json::Decode(R"({"sha1_value":5})", sink).message() + "\n";

  struct Case {
    std::string method, target, form;
    int code;
    std::string body;
    bool status_text;  // a status-and-text reply, marked "nosniff"
    std::string printed;
  };
  // The /ssl rows settle how parameters are read. An id counts by its leading digits, so "3rd"
  // finds item 3 while "abc" is refused. Form fields win over the query: b.example and 9 in the
  // address lose to a.example and 3 in the body. Item 4 exists, but under the name "advanced" and
  // not "sslmaster", so it counts as missing.
  const Case cases[] = {
      {"GET", "/", "", 200, "404 page not found", false, "a"},
      {"GET", "/anything", "", 200, "404 page not found", false, "a"},
      {"POST", "/hello/", "", 200, "404 page not found", false, "a"},
      {"GET", "/hello", "", 200, "--ok--", false, ""},
      {"POST", "/hello?x=1", "y=2", 200, "--ok--", false, ""},
      {"GET", "/jump", "", 200, "", false, ""},
      {"GET", "/report", "", 404, "", false, ""},
      {"PUT", "/report", "ips=1.1.1.1", 404, "", false, ""},
      {"GET", "/ssl?vh=a.example&id=abc", "", 403, "param error\n", true, ""},
      {"GET", "/ssl?id=3", "", 403, "param error\n", true, ""},
      {"GET", "/ssl?vh=a.example&id=3", "", 200, "sha1-three\n", true, ""},
      {"GET", "/ssl?vh=a.example&id=3rd", "", 200, "sha1-three\n", true, ""},
      {"POST", "/ssl", "vh=a.example&id=3", 200, "sha1-three\n", true, ""},
      {"POST", "/ssl?vh=b.example&id=9", "vh=a.example&id=3", 200, "sha1-three\n", true, ""},
      {"GET", "/ssl?vh=a.example&id=4", "", 403, missing_row, true, ""},
      {"GET", "/ssl?vh=a.example&id=-3", "", 403, missing_row, true, ""},
      {"GET", "/ssl?vh=b.example&id=3", "", 403, wrong_type, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    myutils::Result reply = Send(c.method, c.target, c.form);
    EXPECT_EQ(reply.Code, c.code);
    EXPECT_EQ(reply.Body, c.body);
    EXPECT_EQ(HeaderOf(reply, "X-Content-Type-Options"), c.status_text ? "nosniff" : "");
    // A content type is expected only together with a body; the empty 404 and /jump answers carry
    // none.
    EXPECT_EQ(HeaderOf(reply, "Content-Type"), c.body.empty() ? "" : "text/plain; charset=utf-8");
    EXPECT_EQ(NewOutput(), c.printed);
  }
  // GET and PUT on /report were answered 404 without reaching the report function.
  EXPECT_TRUE(Reported().empty());
}

TEST_F(LoopbackTest, CaptchaRoutes) {
  struct Case {
    std::string method, query, form;
    bool image;
    std::string printed;
  };
  const Case cases[] = {
      {"GET", "", "", false, "png v is empty"},
      {"GET", "?v=", "", false, "png v is empty"},
      {"GET", "?v=0123", "", true, ""},
      {"POST", "", "v=0123", true, ""},
      {"GET", "?v=0123456789", "", false, "png is nil"},  // too many to fit
      {"GET", "?v=1%3A", "", false, "png is nil"},        // ':' is no digit
  };
  // Both paths must behave alike, so they share one table.
  for (const char* path : {"/png", "/TORVEL_CCIMG.php"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + path + c.query + " " + c.form);
      myutils::Result reply = Send(c.method, path + c.query, c.form);
      EXPECT_EQ(reply.Code, 200);
      EXPECT_EQ(HeaderOf(reply, "Content-Type"), "image/png");
      EXPECT_EQ(HeaderOf(reply, "Cache-Control"), "public,max-age=3600,static");
      EXPECT_EQ(NewOutput(), c.printed);
      // A value that cannot be drawn still gets status 200 and the image headers; only the empty
      // body and the printed text show the failure.
      if (!c.image) {
        EXPECT_EQ(reply.Body, "");
        continue;
      }
      DecodedPng png = DecodePng(reply.Body);
      EXPECT_EQ(png.width, 160u);
      EXPECT_EQ(png.height, 100u);
    }
  }
}

TEST_F(LoopbackTest, CaptchaIsDrawnAfreshForEveryRequest) {
  myutils::Result first = Send("GET", "/png?v=0123");
  myutils::Result second = Send("GET", "/png?v=0123");
  ASSERT_FALSE(first.Body.empty());
  EXPECT_NE(first.Body, second.Body);
}

TEST_F(LoopbackTest, ReportForwardsTheBodysAddresses) {
  struct Case {
    std::string name, query, form;
    Status result;
    std::vector<std::string> forwarded;
    int code;
    std::string body, printed;
  };
  // Only the body's first "ips" field is forwarded. Without one, the function is still called,
  // with an empty string, even if the query has an address. A failed forward keeps status 200 and
  // puts the error text in the body. The last body is 70004 bytes long and is refused with 413
  // before anything is forwarded or printed.
  const Case cases[] = {
      {"query only", "?ips=9.9.9.9", "", {}, {""}, 200, "OK", "report ips=[] OK\n"},
      {"body",
       "",
       "ips=1.2.3.4%2C5.6.7.8",
       {},
       {"1.2.3.4,5.6.7.8"},
       200,
       "OK",
       "report ips=[1.2.3.4,5.6.7.8] OK\n"},
      {"first of two",
       "?ips=0.0.0.0",
       "ips=1.1.1.1&ips=2.2.2.2",
       {},
       {"1.1.1.1"},
       200,
       "OK",
       "report ips=[1.1.1.1] OK\n"},
      {"other fields", "", "other=1", {}, {""}, 200, "OK", "report ips=[] OK\n"},
      {"forwarding fails",
       "",
       "ips=1.1.1.1",
       Status::Error("no master connection"),
       {"1.1.1.1"},
       200,
       "no master connection",
       "report ips=[1.1.1.1] error [no master connection]\n"},
      {"body beyond the bound", "", "ips=" + std::string(70000, '1'), {}, {}, 413, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block, before the request goes out. The report function takes the
      // same mutex, so holding it during Send would block the server's answer.
      std::lock_guard lock(mutex_);
      reported_.clear();
      report_result_ = c.result;
    }
    myutils::Result reply = Send("POST", "/report" + c.query, c.form);
    EXPECT_EQ(reply.Code, c.code);
    EXPECT_EQ(reply.Body, c.body);
    EXPECT_EQ(Reported(), c.forwarded);
    EXPECT_EQ(NewOutput(), c.printed);
  }
}

TEST_F(LoopbackTest, RoutesOfTheDatabaseFailWithoutIt) {
  // The directory goes after the server has started, which shows that these routes open the
  // database for each request and do not rely on a handle from start-up.
  std::filesystem::remove_all(tree_.etc());
  for (const char* target : {"/jump", "/ssl?vh=a.example&id=3"}) {
    SCOPED_TRACE(target);
    myutils::Result reply = Send("GET", target);
    EXPECT_EQ(reply.Code, 403);
    EXPECT_EQ(reply.Body, "get db failed\n");
    for (const auto& [name, value] : kTextHeaders) EXPECT_EQ(HeaderOf(reply, name), value);
  }
}

TEST_F(LoopbackTest, FailedListenIsPrintedAndReturned) {
  const std::string taken = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string listen, error_start;
  };
  // An address already in use, a host name in place of a numeric address, and an address without a
  // port. Each error must repeat the address as it was given.
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: "},
      {"localhost:80", "listen tcp localhost:80: "},
      {"127.0.0.1", "listen tcp 127.0.0.1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    LoopbackServer second(tree_.node(), [](const std::string&) { return Status(); });
    Status status = second.Start(c.listen);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.message().starts_with(c.error_start)) << status.message();
    // The printed text names port 3319 whatever address was asked for; the real one appears only
    // in the error that follows.
    EXPECT_EQ(NewOutput(), "failed to listen port 3319,err=" + status.message());
    EXPECT_EQ(second.port(), 0);
  }
  // The failed attempts, one of them on this server's own port, have not disturbed it.
  EXPECT_EQ(Send("GET", "/hello").Body, "--ok--");
}

// --- limits ---------------------------------------------------------------

// A blocking connection whose connect and sends give up after 5 s.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On Linux the send time-out also bounds connect, so a full accept queue cannot hang the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the server has closed each of `fds` (end of stream or reset)
// or `timeout` has passed; returns how many it closed.
size_t WaitClosed(const std::vector<int>& fds, milliseconds timeout) {
  // The sockets are watched together with poll, so the time-out applies to the whole set and not
  // to each connection in turn.
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  size_t closed = 0;
  Clock::time_point deadline = Clock::now() + timeout;
  while (!open.empty() && Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // The cast drops fractions of a millisecond. Adding 1 keeps the last wait from becoming 0,
    // which would spin until the deadline.
    if (::poll(open.data(), open.size(), static_cast<int>(left.count()) + 1) <= 0) continue;
    // The index moves on only for a connection that stays. A closed one is replaced by the last
    // entry, which has not been looked at yet, so the same index must be visited again.
    for (size_t i = 0; i < open.size();) {
      char buf[4096];
      ssize_t got = open[i].revents == 0 ? -1 : ::recv(open[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      // Zero bytes is an orderly end of stream, and an error other than EAGAIN is a reset; both
      // count as closed. Data that arrives is read and dropped, and the connection stays in the
      // set.
      if (got == 0 || (got < 0 && open[i].revents != 0 && errno != EAGAIN)) {
        ++closed;
        open[i] = open.back();
        open.pop_back();
      } else {
        open[i++].revents = 0;
      }
    }
  }
  return closed;
}

// Sends `request`, ends the sending side and reads the answer until the
// server closes or `timeout` passes.
std::string Exchange(int port, const std::string& request, milliseconds timeout) {
  int fd = Connect(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  Clock::time_point deadline = Clock::now() + timeout;
  pollfd p{fd, POLLIN, 0};
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buf[4096];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    // Ends on a reset as well as on a normal close, and what had arrived until then is still
    // returned.
    if (got <= 0) break;
    answer.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return answer;
}

// A generous bound on what 1000 idle connections may add. The sanitizers
// keep records of their own for every thread, and the server runs one thread
// a connection; the thread sanitizer's swamp the figure (0: not checked).
#if defined(QV_THREAD_SANITIZER)
constexpr int64_t kRssGrowthKib = 0;
#elif defined(QV_SANITIZER_ALLOCATOR)
constexpr int64_t kRssGrowthKib = 256 * 1024;
#else
constexpr int64_t kRssGrowthKib = 64 * 1024;
#endif

int64_t VmRssKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of "VmRSS:"; stoll then passes over the blanks and stops at the
    // unit after the number.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// As many descriptors as the hard limit allows, up to `wanted`; the soft
// limit it ends with.
rlim_t RaiseOpenFiles(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    // The soft limit may not exceed the hard one, so the wish is cut to that. A limit that is
    // already higher is left alone.
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Read back from the system, so the result is the limit in force even if raising it was refused.
  return limit.rlim_cur;
}

// Owns its descriptors and closes them when it goes out of scope, so a test that stops early at a
// fatal check leaks none.
class ConnectionSet {
 public:
  ~ConnectionSet() {
    for (int fd : fds_) ::close(fd);
  }
  void Open(int port, size_t count) {
    // The count is the total the set should reach, not a number to add.
    while (fds_.size() < count) {
      int fd = Connect(port);
      ASSERT_GE(fd, 0) << "connection " << fds_.size();
      fds_.push_back(fd);
    }
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

// A server started after the test has set the connection limit and the
// idle time-out.
class LoopbackLimitsTest : public testing::Test {
 protected:
  // The limits are written to the configuration before the server is created, so it starts with
  // them in place.
  void Start(int64_t connections, double idle_seconds) {
    ASSERT_NO_FATAL_FAILURE(InitNodeStore(tree_.node()));
    Config& config = tree_.node().config;
    config.loopback_connections = connections;
    config.timings.loopback_idle = idle_seconds;
    server_ =
        std::make_unique<LoopbackServer>(tree_.node(), [](const std::string&) { return Status(); });
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
  }

  std::string Hello() {
    myutils::HttpRequest http;
    http.SetHttpsClient("");
    Result<myutils::Result> reply =
        http.Get("http://127.0.0.1:" + std::to_string(server_->port()) + "/hello");
    // On failure the error text takes the place of the body, so a comparison with "--ok--" fails
    // and shows the reason.
    return reply.ok() ? reply->Body : reply.status().message();
  }

  InstallTree tree_;
  CaptureLog log_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(LoopbackLimitsTest, IdleAndMalformedConnectionsLeaveTheServerAnswering) {
  // With a limit of 2048 this is min(1000, 1848), so 1000. Client and server run in one process,
  // so every connection uses two descriptors.
  const size_t idle = std::min<size_t>(1000, RaiseOpenFiles(2048) - 200);
  // The 64 slots above the idle connections leave room for the malformed requests and for Hello.
  ASSERT_NO_FATAL_FAILURE(Start(static_cast<int64_t>(idle) + 64, 4));
  ASSERT_EQ(Hello(), "--ok--");
  // Measured after a first answered request, so what the server sets up once is not counted as
  // growth.
  const int64_t rss_before = VmRssKib();

  ConnectionSet connections;
  ASSERT_NO_FATAL_FAILURE(connections.Open(server_->port(), idle));
  const std::string header_flood =
      "GET /hello HTTP/1.1\r\nHost: a\r\nX-Flood: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  // Each request breaks a different part: the request line, the version, a header without a colon,
  // the size of a header, a chunk size that is not hexadecimal, the announced body length and the
  // length of the path.
  const std::string malformed[] = {
      "\x01\x02\x03 junk\r\n\r\n",
      "GET /hello HTTP/7.0\r\nHost: a\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: a\r\nbroken header line\r\n\r\n",
      header_flood,
      "POST /report HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
      "POST /report HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\nips=",
      "GET /" + std::string(40 * 1024, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (int round = 0; round < 30; ++round) {
    for (const std::string& request : malformed) {
      std::string answer = Exchange(server_->port(), request, milliseconds(5000));
      // An error answer and a bare close are both accepted; only a success status is wrong.
      EXPECT_FALSE(answer.starts_with("HTTP/1.1 2")) << answer.substr(0, 80);
    }
  }
  EXPECT_EQ(Hello(), "--ok--");
  if (kRssGrowthKib > 0) {
    EXPECT_LT(VmRssKib() - rss_before, kRssGrowthKib) << "KiB before " << rss_before;
  }

  // The connections never send a byte, so the 4 second idle time-out has to close every one of
  // them within the 15 seconds allowed.
  EXPECT_EQ(WaitClosed(connections.fds(), milliseconds(15000)), idle);
  EXPECT_EQ(Hello(), "--ok--");
}

TEST_F(LoopbackLimitsTest, ConnectionsBeyondTheLimitAreClosed) {
  ASSERT_NO_FATAL_FAILURE(Start(4, 1));
  ConnectionSet held;
  ASSERT_NO_FATAL_FAILURE(held.Open(server_->port(), 4));
  ConnectionSet extra;
  ASSERT_NO_FATAL_FAILURE(extra.Open(server_->port(), 3));
  // The 900 ms are shorter than the idle time-out of 1 s, so these closes come from the limit of 4
  // and not from idleness.
  EXPECT_EQ(WaitClosed(extra.fds(), milliseconds(900)), 3u);
  // The held ones go at the idle time-out, and the slots are free again. The
  // client sees the close before the server's thread has given its slot back.
  EXPECT_EQ(WaitClosed(held.fds(), milliseconds(10000)), 4u);
  std::string hello;
  // Keeps the last answer in hello, so a failure prints what the server said instead.
  EXPECT_TRUE(WaitUntil([&] { return (hello = Hello()) == "--ok--"; }, milliseconds(5000)))
      << hello;
}

}  // namespace
}  // namespace qv::test
