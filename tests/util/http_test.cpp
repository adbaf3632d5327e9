/*
 * Checks the HTTP client against real servers on loopback TCP, TLS and Unix sockets, together with
 * its helpers for URLs, header names and form bodies. A test sets a canned reply, sends a request
 * and then compares both sides: the result the client returned and the request the server
 * recorded. An HTTP error status counts as a reply; failed Results stand for refused input,
 * transport errors, stalls, cancellation and a sink that stops. Servers start per test, and the
 * TLS suite shares one set of certificates.
 */
#include "util/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "test_http_server.h"
#include "test_support.h"

namespace qv::myutils {
namespace {

using test::CannedReply;
using test::TestHttpServer;

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = TestHttpServer::StartTcp();
    ASSERT_NE(server_, nullptr);
  }
  // Returns a blank request when none arrived, so that the caller's checks fail one by one and
  // front() is not called on an empty list.
  test::ReceivedRequest OnlyRequest() const {
    auto requests = server_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? test::ReceivedRequest{} : requests.front();
  }
  std::unique_ptr<TestHttpServer> server_;
};

TEST_F(HttpRequestTest, GetReturnsWholeReplyAndSendsConnectionClose) {
  // The reply field is given in lower case but must be found as X-Reply-Field, so the result's
  // header map is keyed by the canonical form. Each key holds a list of values.
  server_->SetReply({500, "it broke", {{"x-reply-field", "r1"}}});
  HttpRequest request;
  qv::Result<Result> reply = request.Get(server_->Url("/core.whm?whm_call=reload_vh&name=site1"),
                                         {{"authorization", "Basic abc"}, {"x-custom-FIELD", "v"}});
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->Code, 500);  // an HTTP error status is a reply, not an error
  EXPECT_EQ(reply->Status, "500 Internal Server Error");
  EXPECT_EQ(reply->Body, "it broke");
  ASSERT_EQ(reply->Header.count("X-Reply-Field"), 1u);
  EXPECT_EQ(reply->Header.at("X-Reply-Field"), std::vector<std::string>{"r1"});
  // The request object keeps the response as well, so it can be read there after the call.
  EXPECT_EQ(request.response().Code, 500);

  test::ReceivedRequest seen = OnlyRequest();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/core.whm?whm_call=reload_vh&name=site1");
  EXPECT_EQ(seen.Header("Connection"), "close");
  EXPECT_EQ(seen.Header("Authorization"), "Basic abc");
  EXPECT_EQ(seen.Header("X-Custom-Field"), "v");
  EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(HttpRequestTest, EachMethodSendsItsBodyAndNoContentTypeOfItsOwn) {
  struct Case {
    const char* method;
    std::function<qv::Result<Result>(HttpRequest&, const std::string&)> call;
    const char* body;
  };
  const Case cases[] = {
      {"GET", [](HttpRequest& r, const std::string& u) { return r.Get(u); }, ""},
      {"POST", [](HttpRequest& r, const std::string& u) { return r.Post(u, {}, "a=1&b=2"); },
       "a=1&b=2"},
      {"PUT", [](HttpRequest& r, const std::string& u) { return r.Put(u, {}, "put body"); },
       "put body"},
      {"DELETE", [](HttpRequest& r, const std::string& u) { return r.Delete(u); }, ""},
      {"HEAD", [](HttpRequest& r, const std::string& u) { return r.Head(u); }, ""},
  };
  server_->SetReply({200, "reply", {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest request;
    qv::Result<Result> reply = c.call(request, server_->Url("/m"));
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->Code, 200);
    // The server is set to send "reply" to all five methods, but an answer to HEAD has no body by
    // the rules of HTTP.
    EXPECT_EQ(reply->Body, std::string_view(c.method) == "HEAD" ? "" : "reply");
    test::ReceivedRequest seen = server_->Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    // An empty string here means that the header was absent: the client adds neither a default
    // content type nor an Expect header.
    EXPECT_EQ(seen.Header("Content-Type"), "");
    EXPECT_EQ(seen.Header("Expect"), "");
  }
  // One request per case shows that nothing was sent twice, and that back() above picked the
  // request of its own case.
  EXPECT_EQ(server_->Requests().size(), std::size(cases));
}

TEST_F(HttpRequestTest, PostKeepsTheCallersContentType) {
  HttpRequest request;
  ASSERT_TRUE(request.Post(server_->Url("/"), {{"content-type", "text/plain"}}, "x").ok());
  EXPECT_EQ(OnlyRequest().Header("Content-Type"), "text/plain");
}

TEST_F(HttpRequestTest, RawGetStreamsTheBodyToTheSink) {
  std::string big(200000, 'z');
  server_->SetReply({200, big, {}});
  HttpRequest request;
  std::string received;
  int chunks = 0;
  // The sink gets the body in successive pieces and returns true to go on. It reads
  // request.response() while the transfer is still running, so the status must be stored before
  // the first piece is passed on.
  qv::Result<Response> reply = request.RawGet(server_->Url("/big"), {}, [&](std::string_view c) {
    EXPECT_EQ(request.response().Status, "200 OK");  // known before the body
    received.append(c);
    ++chunks;
    return true;
  });
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->Code, 200);
  EXPECT_EQ(received, big);
  // More than one call shows that the 200000 bytes were passed on as they came and not collected
  // first.
  EXPECT_GT(chunks, 1);

  // A sink that returns false ends the transfer, and the call reports an error even though the
  // server answered 200.
  qv::Result<Response> stopped =
      HttpRequest().RawPost(server_->Url("/big"), {}, "b", [](std::string_view) { return false; });
  EXPECT_FALSE(stopped.ok());
}

TEST_F(HttpRequestTest, HttpsClientBindsTheGivenLocalAddress) {
  struct Case {
    const char* local;
    const char* peer;
  };
  for (const Case& c : {Case{"127.0.0.2", "127.0.0.2"}, Case{"", "127.0.0.1"},
                        Case{"not-an-address", "127.0.0.1"}}) {
    SCOPED_TRACE(c.local);
    HttpRequest request;
    ASSERT_TRUE(request.SetHttpsClient(c.local).Get(server_->Url("/plain")).ok());
    EXPECT_EQ(server_->Requests().back().peer, c.peer);
  }
}

TEST_F(HttpRequestTest, RejectedRequestsSendNothing) {
  struct Case {
    const char* what;
    std::string url;
    HeaderMap header;
    const char* error_start;
  };
  // The start of the message tells the stage. A url that cannot be read, or has no scheme, fails
  // as "parse"; a readable one with a foreign protocol or a bad header fails under the method's
  // name, "Get". The line break in the last value would otherwise end the x-a line and add X-Evil
  // as a header of its own.
  const Case cases[] = {
      {"malformed url", "http://[::1", {}, "parse \"http://[::1\": "},
      {"no scheme", "127.0.0.1/x", {}, "parse "},
      {"other protocol", "ftp://127.0.0.1:" + std::to_string(server_->port()) + "/", {}, "Get "},
      {"header injection", server_->Url("/"), {{"x-a", "1\r\nX-Evil: 2"}}, "Get "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::Result<Result> reply = HttpRequest().Get(c.url, c.header);
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.status().message().starts_with(c.error_start)) << reply.status().message();
  }
  // The last case has a valid url of this server, so an empty list proves that the header check
  // comes before sending.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpRequestTest, LocalClientConnectsToLoopbackAndKeepsTheUrlsHost) {
  struct Case {
    std::string url;
    const char* host;
  };
  // Neither url names the server's real port: one has none and the other says 8080. Both requests
  // still reach server_->port() on loopback, while the Host header keeps what the url said.
  const Case cases[] = {
      {"http://site.example/a?b=1", "site.example"},
      {"http://site.example:8080/a?b=1", "site.example:8080"},
  };
  server_->SetReply({200, std::string(20000, 'x'), {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    size_t largest = 0;
    std::string body;
    HttpRequest request;
    request.SetLocalClient(server_->port(), 5, 5);
    qv::Result<Response> reply = request.RawGet(c.url, {}, [&](std::string_view chunk) {
      largest = std::max(largest, chunk.size());
      body.append(chunk);
      return true;
    });
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(body.size(), 20000u);
    // Pieces are limited to 4096 bytes, so the 20000 bytes take at least five calls of the sink.
    EXPECT_LE(largest, 4096u);
    test::ReceivedRequest seen = server_->Requests().back();
    EXPECT_EQ(seen.target, "/a?b=1");
    EXPECT_EQ(seen.Header("Host"), c.host);
  }
}

TEST_F(HttpRequestTest, CancelEndsATricklingBody) {
  server_->SetReply({200, std::string(200, 'x'), {}, 20});  // 4 s in all
  std::atomic<bool> cancel = false;
  std::string body;
  HttpRequest request;
  request.SetLocalClient(server_->port(), 5, 5).SetCancel([&cancel] { return cancel.load(); });
  qv::Result<Response> reply = request.RawGet(server_->Url("/slow"), {}, [&](std::string_view c) {
    body.append(c);
    cancel = true;  // after the first piece
    return true;
  });
  EXPECT_FALSE(reply.ok());
  // The sink goes on returning true, so only the cancel test can end this transfer. Fewer than 200
  // bytes show that it ended midway.
  EXPECT_LT(body.size(), 200u);
}

TEST(HttpRequestLocal, SilentServerEndsAtTheStallLimitOrOnCancel) {
  test::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const std::string url = "http://site.example/x";
  // The last argument is the stall limit in seconds, so this request gives up after about 1 s
  // without data. The message names the url as given, not the loopback address used.
  qv::Result<Result> stalled = HttpRequest().SetLocalClient(silent.port(), 5, 1).Get(url);
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.status().message().starts_with("Get \"http://site.example/x\": "))
      << stalled.status().message();

  // While nothing arrives the cancel test is still asked; a broken one ends
  // only at the stall limit of 10 s.
  std::atomic<bool> cancel = false;
  // The request blocks, so it runs on a thread of its own while this one sets the flag. The flag
  // is atomic because both threads touch it.
  auto done = std::async(std::launch::async, [&] {
    return HttpRequest()
        .SetLocalClient(silent.port(), 5, 10)
        .SetCancel([&cancel] { return cancel.load(); })
        .RawGet(url, {}, [](std::string_view) { return true; });
  });
  // Gives the request time to get under way, so that the cancel meets a waiting transfer. The 3 s
  // allowed next lie well below the 10 s limit, which keeps the two endings apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel = true;
  EXPECT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_FALSE(done.get().ok());
}

TEST(HttpRequestTransport, ConnectionErrorsAreReturned) {
  test::ScopedTempDir dir;
  // The port comes from a server that is destroyed at the end of the inner block, so nothing
  // should be listening there when the request is made.
  int closed_port = 0;
  {
    auto server = TestHttpServer::StartTcp();
    ASSERT_NE(server, nullptr);
    closed_port = server->port();
  }
  qv::Result<Result> tcp =
      HttpRequest().Post("http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, "x");
  ASSERT_FALSE(tcp.ok());
  EXPECT_TRUE(tcp.status().message().starts_with("Post \"http://127.0.0.1:"));

  HttpRequest unix_request;
  qv::Result<Result> unix_reply =
      unix_request.SetUnixClient(dir.path() + "/missing.sock").Get("http://127.0.0.1:3311/");
  EXPECT_FALSE(unix_reply.ok());
}

TEST(HttpRequestTransport, UnixSocketCarriesTheUrlsRequestLine) {
  test::ScopedTempDir dir;
  auto server = TestHttpServer::StartUnix(dir.path() + "/torvel.manage");
  ASSERT_NE(server, nullptr);
  server->SetReply({401, "<reload_vh/>", {}});
  HttpRequest request;
  request.SetUnixClient(dir.path() + "/torvel.manage");
  EXPECT_TRUE(request.IsUnix);
  qv::Result<Result> reply = request.Get("http://127.0.0.1:3311/core.whm?whm_call=reload&");
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->Code, 401);
  EXPECT_EQ(reply->Body, "<reload_vh/>");

  // A second request object opens its own connection, and the POST body must pass through the
  // socket just as it does over TCP.
  qv::Result<Result> post = HttpRequest()
                                .SetUnixClient(dir.path() + "/torvel.manage")
                                .Post("http://127.0.0.1:3311/core.whm?whm_call=x&", {}, "vh=a");
  ASSERT_TRUE(post.ok()) << post.status().message();

  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/core.whm?whm_call=reload&");
  EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1:3311");
  EXPECT_EQ(requests[0].Header("Connection"), "close");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "vh=a");
}

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScopedTempDir;
    pki_ = new test::TestPki(test::MakeTestPki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static test::ScopedTempDir* dir_;
  static test::TestPki* pki_;
};
// Static members need these definitions outside the class; the pointers stay null until
// SetUpTestSuite fills them.
test::ScopedTempDir* HttpsTest::dir_ = nullptr;
test::TestPki* HttpsTest::pki_ = nullptr;

TEST_F(HttpsTest, VerifiesTheServerAgainstTheTrustedRoots) {
  auto server = TestHttpServer::StartTcp(pki_);
  ASSERT_NE(server, nullptr);
  server->SetReply({200, "secure", {}});

  HttpRequest trusted;
  // This is the only setting that differs from the refused request below, so the trusted roots
  // alone decide between the two results.
  trusted.ca_file = pki_->ca_file;
  qv::Result<Result> reply = trusted.SetHttpsClient("").Get(server->Url("/t"));
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->Body, "secure");

  // The system's roots do not know the test CA.
  qv::Result<Result> untrusted = HttpRequest().SetHttpsClient("").Get(server->Url("/u"));
  EXPECT_FALSE(untrusted.ok());
  // Still one request: the refused handshake ended before "/u" was sent.
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(HttpsTest, LocalClientTakesTheLocalServersCertificateAsItIs) {
  auto server = TestHttpServer::StartTcp(pki_);
  ASSERT_NE(server, nullptr);
  server->SetReply({200, "cached", {}});
  // No ca_file is set, and SetHttpsClient refuses the same kind of certificate above. Accepting it
  // unverified belongs to SetLocalClient, which connects to loopback whatever host the url names.
  qv::Result<Result> reply =
      HttpRequest().SetLocalClient(server->port(), 5, 5).Get("https://site.example/c");
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->Body, "cached");
  EXPECT_EQ(server->Requests().back().Header("Host"), "site.example");
}

TEST(ParseUrl, GivesSchemePortAndNormalForm) {
  struct Case {
    const char* url;
    const char* scheme;
    int port;
    const char* text;  // "" for an error
  };
  const Case cases[] = {
      {"http://a.example", "http", 0, "http://a.example/"},
      {"http://a.example?x=1", "http", 0, "http://a.example/?x=1"},
      {"https://a.example:8443/p/q?x=1", "https", 8443, "https://a.example:8443/p/q?x=1"},
      {"ftp://a.example/", "", 0, ""},
      {"a.example/x", "", 0, ""},
      {"http://[::1", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    qv::Result<UrlParts> parts = ParseUrl(c.url);
    // Cases that must fail carry no expected parts, so the remaining checks are skipped.
    if (*c.text == '\0') {
      EXPECT_FALSE(parts.ok());
      continue;
    }
    ASSERT_TRUE(parts.ok()) << parts.status().message();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->text, c.text);
  }
}

TEST(CanonicalHeaderKey, CapitalisesEachDashSeparatedWord) {
  // The first letter and each letter after a dash become capitals, and the other letters become
  // small. An underscore does not start a word, hence "User_agent". A name with a space or colon
  // is not a valid header name and comes back unchanged, without even its first capital.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"authorization", "Authorization"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"user_agent", "User_agent"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},
      {"bad:name", "bad:name"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(GetHttpRequestBody, EscapesOnlyWhatWouldChangeThePairs) {
  EXPECT_EQ(GetHttpRequestBody({}), "");
  EXPECT_EQ(GetHttpRequestBody({{"name", "s1"}}), "name=s1");
  std::string two = GetHttpRequestBody({{"vh", "a"}, {"n", 2}});
  // The order of the pairs is not promised, so either one is accepted.
  EXPECT_TRUE(two == "vh=a&n=2" || two == "n=2&vh=a") << two;
  // Values need not be strings: a boolean is written as a word, and a negative integer keeps its
  // sign.
  EXPECT_EQ(GetHttpRequestBody({{"flag", true}, {"neg", int64_t{-3}}}), "flag=true&neg=-3");
  // Only characters that would alter the decoded pairs are escaped. A raw & would begin a new
  // pair, + would be read as a space, and % would begin an escape: "%20" in a value is sent as
  // "%2520" and so arrives as the text "%20". Signs such as = / ? ; stay as they are, while
  // control and non-ASCII bytes are escaped one by one, C3 A9 giving "%C3%A9".
  const std::pair<std::string, std::string> cases[] = {
      {"~127.0.0.1|192.0.2.1", "~127.0.0.1|192.0.2.1"},
      {"$site:a=b/c?d;e,f@g'h(i)*!", "$site:a=b/c?d;e,f@g'h(i)*!"},
      {"v&&", "v%26%26"},
      {"a&name=other", "a%26name=other"},
      {"http://a b/?x=1&y=%20#top", "http://a%20b/?x=1%26y=%2520%23top"},
      {"p+q\r\n\x7f\xc3\xa9", "p%2Bq%0D%0A%7F%C3%A9"},
  };
  for (const auto& [value, sent] : cases) {
    EXPECT_EQ(GetHttpRequestBody({{"v", value}}), "v=" + sent) << value;
  }
}

}  // namespace
}  // namespace qv::myutils
