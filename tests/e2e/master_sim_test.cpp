// master-sim driven by a small TLS client standing in for the agent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "agent_process.h"
#include "master_sim.h"
#include "test_support.h"
#include "util/subprocess.h"
#include "util/text_util.h"
#include "wire/package.h"

namespace qv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Longest wait for the master to exit. It exceeds one timed-out client read or write
// (kIoTimeoutSeconds) but is shorter than the 20 s linger in the concurrency test, so a master
// that sat out that linger would fail the wait.
constexpr milliseconds kExit{10000};
constexpr int kIoTimeoutSeconds = 5;

std::string Md5Hex(const std::string& text) { return myutils::GetMd5(text); }

// Builds a login body whose Sign is MD5(challenge + MD5(uid, sid and id run together + skey)).
// With "node-key" the inner text is "123456789node-key". The nested hash is used as the text
// Md5Hex returns, and the ids are joined without separators; a change to either gives a signature
// the master reports as sign_ok false. FullSyncSeq stays 0, so only FullSyncOffset varies between
// logins.
json LoginBody(const std::string& skey, int64_t full_sync_offset) {
  const int64_t uid = 12, sid = 345, id = 6789;
  const std::string challenge = "1804289383";
  std::string sign = Md5Hex(challenge + Md5Hex(fmt::format("{}{}{}", uid, sid, id) + skey));
  return {{"op_uid", 0},          {"op_ip", ""},        {"Uid", uid},
          {"Sid", sid},           {"Id", id},           {"Compress", true},
          {"System", nullptr},    {"FullSyncSeq", 0},   {"FullSyncOffset", full_sync_offset},
          {"FullSyncTime", true}, {"Type", "cdn"},      {"Challenge", challenge},
          {"Sign", sign},         {"Version", "4.6.4"}, {"Torvel_version", ""},
          {"Os", "linux"}};
}

// The agent's side of a connection: blocking TLS with bounded reads and writes.
class Client : public ByteStream {
 public:
  // Connects, sends the upgrade request first when asked, and runs the TLS
  // handshake trusting only `ca`. Check ok() afterwards.
  Client(int port, const std::string& ca, bool upgrade) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The timeouts are set before connect and stay on the socket, so they bound the plain upgrade
    // exchange and the later TLS reads and writes alike. A silent master then makes a call fail
    // after 5 s instead of hanging the test.
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each early return leaves handshake_ok_ false and the later members null. The constructor has
    // still completed, so the destructor runs and releases whatever was set up by then.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // The upgrade is exchanged in clear text on the same socket, so it has to be finished before
    // SSL_connect sends its first handshake bytes.
    if (upgrade && !Upgrade(port)) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    // With SSL_VERIFY_PEER a certificate that does not chain to `ca` makes SSL_connect fail.
    // AgentTrustingAnotherCaFailsTheHandshake depends on this, since a client does not otherwise
    // abort the handshake by default.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) != 1) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    handshake_ok_ = SSL_connect(ssl_) == 1;
    // OpenSSL keeps a per-thread error queue that SSL_get_error also consults. Entries left by a
    // failed handshake could make a later call, even on another Client in this thread, look like a
    // failure.
    ERR_clear_error();
  }
  // Sends the TLS close notification if the handshake succeeded, then frees the session and
  // context and closes the socket. SSL_set_fd does not hand over ownership of the descriptor, so
  // SSL_free leaves it open and it is closed here. Tests end a connection by letting the Client go
  // out of scope.
  ~Client() override {
    if (ssl_) {
      if (handshake_ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  // Must be true before Send, Recv or Login is used: Read and Write pass ssl_ on unchecked, and it
  // is still null if the constructor stopped early.
  bool ok() const { return handshake_ok_; }
  const std::string& upgrade_reply() const { return upgrade_reply_; }

  // May return fewer bytes than `len`. A close notification from the master is returned as 0
  // bytes, the end of the stream; a timeout or a connection cut without that notification becomes
  // an error.
  Result<size_t> Read(char* buf, size_t len) override {
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, len, &n) == 1) return n;
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    ERR_clear_error();
    return Status::Error("client read failed");
  }
  // Partial writes are not enabled on the session, so on this blocking socket a success means that
  // all `len` bytes were written.
  Result<size_t> Write(const char* buf, size_t len) override {
    size_t n = 0;
    if (SSL_write_ex(ssl_, buf, len, &n) == 1) return n;
    ERR_clear_error();
    return Status::Error("client write failed");
  }

  // A failed write is recorded as a test failure but does not stop the test, so the caller carries
  // on to its next step.
  void Send(const wire::Package& pkg, bool compress = false, std::vector<uint32_t> stream = {}) {
    EXPECT_TRUE(wire::WritePackage(*this, pkg, compress, stream).ok()) << "op " << pkg.Op;
  }
  // Reads one package in two steps, because the size read first tells the second call how much
  // header to expect. Only the package itself is handed on. The status is returned rather than
  // asserted, so a test can also expect failure, as StepsGoToTheirConnection does after the master
  // closes.
  Result<wire::Package> Recv() {
    auto size = wire::ReadHeaderSize(*this);
    if (!size.ok()) return size.status();
    auto got = wire::ReadPackageWithHeaderSize(*this, *size);
    if (!got.ok()) return got.status();
    return got->pkg;
  }
  // Sends a login signed with `skey` and returns the decoded login result.
  json Login(const std::string& skey, int64_t full_sync_offset = 0) {
    // Op 2 with sequence number 1; the "login" event in the transcript is later checked for that
    // same number.
    Send({2, 1, LoginBody(skey, full_sync_offset).dump()});
    auto result = Recv();
    if (!result.ok()) {
      ADD_FAILURE() << "no login result: " << result.status().message();
      // This is a null json value. A caller that indexes it gets null members, so its comparisons
      // fail as ordinary expectations instead of throwing.
      return {};
    }
    EXPECT_EQ(result->Op, 500);
    return json::parse(result->Body);
  }

 private:
  bool Upgrade(int port) {
    std::string request = fmt::format(
        "GET /qvslave/4.6.4/12_345/?os=linux HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
        "Connection: upgrade\r\n\r\n",
        port);
    // MSG_NOSIGNAL turns a write to a connection the master has already closed into an error
    // return; without it SIGPIPE would end the whole test process.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    // Reads one byte at a time to stop exactly after the blank line. A larger read could take
    // bytes that belong to the TLS session, which OpenSSL would then never see. A closed
    // connection or a timeout makes recv return something other than 1 and ends the attempt.
    while (!upgrade_reply_.ends_with("\r\n\r\n")) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      upgrade_reply_.push_back(c);
    }
    return true;
  }

  int fd_ = -1;
  // Owned by the Client, as is ssl_. Both stay null until the constructor reaches them, and the
  // destructor tests for that.
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshake_ok_ = false;
  std::string upgrade_reply_;
};

// Settings shared by the tests. The skey has to equal the key passed to Login for the signature to
// match; tests needing other values change the returned object before starting the master.
test::MasterSimOptions Options(std::vector<std::string> scenario) {
  test::MasterSimOptions options;
  options.scenario = std::move(scenario);
  options.skey = "node-key";
  options.linger_ms = 200;
  return options;
}

// The parameter says whether the client sends the HTTP upgrade request before TLS; the rest of the
// exchange must be the same either way.
class MasterSimTest : public ::testing::TestWithParam<bool> {};

TEST_P(MasterSimTest, LoginThenSendAndWait) {
  const bool upgrade = GetParam();
  test::MasterSim sim(Options({R"({"send":{"op":70,"seq":5,"body":{"cmd":"x","data":{}}}})",
                               R"({"wait_op":21,"timeout_ms":5000})"}));
  ASSERT_TRUE(sim.started());
  {
    // The inner block closes the connection before WaitExit is called, and the final check that
    // the "closed" event names the agent relies on that order.
    Client agent(sim.port(), sim.ca_path(), upgrade);
    ASSERT_TRUE(agent.ok());
    if (upgrade) {
      EXPECT_EQ(agent.upgrade_reply(), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
    }
    json result = agent.Login("node-key");
    EXPECT_EQ(result["code"], 200);
    EXPECT_EQ(result["compress"], false);
    EXPECT_EQ(result["ip"], json::array());
    EXPECT_TRUE(result["config"].is_null());
    EXPECT_TRUE(result["local_time"].is_string());
    auto command = agent.Recv();
    ASSERT_TRUE(command.ok());
    EXPECT_EQ(command->Op, 70);
    EXPECT_EQ(command->Seq, 5);
    EXPECT_EQ(json::parse(command->Body), json::parse(R"({"cmd":"x","data":{}})"));
    agent.Send({21, 0, R"({"Logs":{}})"});
  }
  ASSERT_EQ(sim.WaitExit(kExit), 0) << sim.Log();

  auto logins = sim.Events("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["sign_ok"], true);
  EXPECT_EQ(logins[0]["seq"], 1);
  EXPECT_EQ(logins[0]["login"]["Uid"], 12);
  auto upgrades = sim.Events("upgrade");
  ASSERT_EQ(upgrades.size(), upgrade ? 1u : 0u);
  if (upgrade) {
    EXPECT_TRUE(upgrades[0]["head"].get<std::string>().starts_with("GET /qvslave/4.6.4/"));
  }
  auto received = sim.Events("recv");
  // The client sent two packages, but the login has an event of its own, so only op 21 counts as
  // "recv".
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["op"], 21);
  EXPECT_EQ(received[0]["body"], R"({"Logs":{}})");
  EXPECT_EQ(received[0]["conn"], 1);
  EXPECT_EQ(sim.Events("closed").at(0)["by"], "agent");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutUpgrade, MasterSimTest, ::testing::Bool());

// The master always holds "node-key". A matching signature gets the configured code 201 and any
// other gets 403, including one made with an empty key. The extra members are expected in the
// result in each case, so a refusal carries them too.
TEST(MasterSimLogin, SignatureDecidesTheCodeAndExtrasAreMerged) {
  struct Case {
    std::string client_key;
    bool sign_ok;
    int code;
  } cases[] = {{"node-key", true, 201}, {"other-key", false, 403}, {"", false, 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_key);
    // Extra members come from two places, a login_result step in the scenario and the result_extra
    // option, and both must appear in the one result.
    auto options = Options({R"({"login_result":{"live_upstream":"live1"}})"});
    options.login_code = 201;
    options.compress = true;
    options.result_extra = R"({"upstream":"up1","ip":["10.0.0.1"]})";
    test::MasterSim sim(options);
    ASSERT_TRUE(sim.started());
    {
      Client agent(sim.port(), sim.ca_path(), false);
      ASSERT_TRUE(agent.ok());
      json result = agent.Login(c.client_key);
      EXPECT_EQ(result["code"], c.code);
      EXPECT_EQ(result["compress"], true);
      EXPECT_EQ(result["upstream"], "up1");
      EXPECT_EQ(result["live_upstream"], "live1");
      EXPECT_EQ(result["ip"], json::array({"10.0.0.1"}));
    }
    ASSERT_EQ(sim.WaitExit(kExit), 0) << sim.Log();
    EXPECT_EQ(sim.Events("login").at(0)["sign_ok"], c.sign_ok);
  }
}

TEST(MasterSimRpc, CallResultAndCloseInAnyOrder) {
  test::MasterSim sim(Options({R"({"rpc":{"seq":7,"call":"hello","args":{"a":1}}})",
                               R"({"wait_rpc_result":7,"timeout_ms":5000})",
                               R"({"wait_rpc_close":7,"timeout_ms":5000})",
                               R"({"rpc_close":8})"}));
  ASSERT_TRUE(sim.started());
  {
    Client agent(sim.port(), sim.ca_path(), false);
    ASSERT_TRUE(agent.ok());
    agent.Login("node-key");
    auto call = agent.Recv();
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->Op, 29000);
    EXPECT_EQ(call->Seq, 7);
    // The step gave no "data", so the 0 in the expected body is filled in by the master.
    EXPECT_EQ(json::parse(call->Body), json::parse(R"({"call":"hello","args":{"a":1},"data":0})"));
    // The close first: the wait for the result must not consume it.
    agent.Send({29003, 7, ""});
    agent.Send({29002, 6, R"({"status":500})"});  // another exchange: no match
    agent.Send({29002, 7, R"({"status":200,"msg":"","result":null,"data":0})"});
    // The master reaches its rpc_close step only after both waits are met. The result wait passes
    // over 29003/7 and 29002/6 and takes 29002/7; the close wait is then met by the 29003/7 that
    // arrived before it.
    auto close = agent.Recv();
    ASSERT_TRUE(close.ok());
    EXPECT_EQ(close->Op, 29003);
    EXPECT_EQ(close->Seq, 8);
  }
  EXPECT_EQ(sim.WaitExit(kExit), 0) << sim.Log();
}

TEST(MasterSimRun, WaitThatTimesOutEndsWithStatus3) {
  test::MasterSim sim(Options({R"({"wait_op":21,"timeout_ms":200})"}));
  ASSERT_TRUE(sim.started());
  // Not in an inner block: the connection stays open during WaitExit, so the master stops because
  // of its timeout and not because the agent left. Op 60 arrives meanwhile and must not satisfy
  // the wait for op 21.
  Client agent(sim.port(), sim.ca_path(), false);
  ASSERT_TRUE(agent.ok());
  agent.Login("node-key");
  agent.Send({60, 0, "{}"});
  EXPECT_EQ(sim.WaitExit(kExit), 3) << sim.Log();
  auto failed = sim.Events("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["line"], 1);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("timed out after 200 ms waiting for op 21"),
            std::string::npos);
}

TEST(MasterSimRun, KeepalivesAnsweredUntilTurnedOff) {
  test::MasterSim sim(Options({R"({"wait_op":4,"timeout_ms":5000})", R"({"keepalive":false})",
                               R"({"wait_op":4,"timeout_ms":5000})",
                               R"({"send":{"op":5,"seq":0}})"}));
  ASSERT_TRUE(sim.started());
  {
    Client agent(sim.port(), sim.ca_path(), false);
    ASSERT_TRUE(agent.ok());
    agent.Login("node-key");
    agent.Send({4, 0, ""});
    auto pong = agent.Recv();
    ASSERT_TRUE(pong.ok());
    EXPECT_EQ(pong->Op, 4);
    agent.Send({4, 0, ""});
    // Packages arrive in order, so if the second keep-alive had been answered, op 4 would be read
    // here ahead of op 5.
    auto next = agent.Recv();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->Op, 5) << "the second keep-alive must go unanswered";
  }
  EXPECT_EQ(sim.WaitExit(kExit), 0) << sim.Log();
}

TEST(MasterSimRun, RecordsInflatedBinaryBodiesAndStreamIds) {
  test::MasterSim sim(Options({R"({"wait_op":21,"timeout_ms":5000})",
                               R"({"wait_op":22,"timeout_ms":5000})"}));
  ASSERT_TRUE(sim.started());
  const std::string long_text(300, 'a');
  {
    Client agent(sim.port(), sim.ca_path(), false);
    ASSERT_TRUE(agent.ok());
    agent.Login("node-key");
    agent.Send({21, 3, long_text}, true, {1, 2});
    // The length is explicit because the zero byte would otherwise end the string after one byte.
    // 0xff is not valid UTF-8, so the body cannot be a JSON string and the transcript holds it as
    // base64: ff 00 01 becomes "/wAB".
    agent.Send({22, 4, std::string("\xff\x00\x01", 3)});
  }
  ASSERT_EQ(sim.WaitExit(kExit), 0) << sim.Log();
  auto received = sim.Events("recv");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["body"], long_text);
  EXPECT_EQ(received[0]["stream"], json::array({1, 2}));
  EXPECT_FALSE(received[1].contains("body"));
  EXPECT_EQ(received[1]["body_base64"], "/wAB");
}

TEST(MasterSimRun, StepsGoToTheirConnection) {
  // The raw step is 16 bytes, and its leading 0010 is also 16. The checks below read 0005 as op 5
  // and the last eight bytes as sequence number 9, all big-endian, with no body after them.
  auto options = Options({R"({"close":true})",
                          R"({"conn":2,"raw":"0010 0005 00000000 0000000000000009"})",
                          R"({"conn":2,"send":{"op":70,"seq":2,"body_text":"not json"}})"});
  // Steps that name connection 2 need this; with the count at 1 the scenario is rejected, as
  // BadScenariosAreRejectedBeforeListening shows.
  options.accept = 2;
  test::MasterSim sim(options);
  ASSERT_TRUE(sim.started());
  {
    Client first(sim.port(), sim.ca_path(), false);
    ASSERT_TRUE(first.ok());
    first.Login("node-key");
    EXPECT_FALSE(first.Recv().ok()) << "connection 1 is closed by the master";
  }
  {
    Client second(sim.port(), sim.ca_path(), true);
    ASSERT_TRUE(second.ok());
    second.Login("node-key");
    auto raw = second.Recv();
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->Op, 5);
    EXPECT_EQ(raw->Seq, 9);
    auto text = second.Recv();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->Body, "not json");
  }
  ASSERT_EQ(sim.WaitExit(kExit), 0) << sim.Log();
  auto closed = sim.Events("closed");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0]["by"], "master");
  EXPECT_EQ(closed[1]["conn"], 2);
}

// A health check's handshake beside an agent that holds its connection: with
// --concurrent it need not wait for the first connection to end.
TEST(MasterSimRun, ConcurrentServesASecondConnectionBesideTheFirst) {
  auto options = Options({});
  options.accept = 2;
  options.linger_ms = 20000;  // well past the client's 5 s reads
  options.extra_args = {"--concurrent", "1"};
  test::MasterSim sim(options);
  ASSERT_TRUE(sim.started());
  {
    Client agent(sim.port(), sim.ca_path(), false);
    ASSERT_TRUE(agent.ok());
    EXPECT_EQ(agent.Login("node-key")["code"], 200);
    // Opened while `agent` is still connected. A master serving one connection at a time would
    // leave this handshake unanswered until the client's 5 s read timeout, and ok() would be
    // false.
    Client check(sim.port(), sim.ca_path(), false);
    ASSERT_TRUE(check.ok()) << "the second handshake waited for the first connection";
    EXPECT_EQ(check.Login("node-key")["code"], 200);
  }
  ASSERT_EQ(sim.WaitExit(kExit), 0) << sim.Log();
  EXPECT_EQ(sim.Events("login").size(), 2u);
  EXPECT_EQ(sim.Events("closed").size(), 2u);
}

// Sends marked "resume" go out only above the offset the login reports;
// the others always do.
TEST(MasterSimRun, ResumingSendsSkipWhatTheLoginReportsApplied) {
  struct Case {
    int64_t offset;
    // With offset 2, sends 1 and 2 are skipped and 3 goes out, giving 40, 3, 9. The offset itself
    // counts as applied, so offset 3 leaves only the unmarked 40 and 9.
    std::vector<int64_t> seqs;  // received, in order
  } cases[] = {{0, {40, 1, 2, 3, 9}}, {2, {40, 3, 9}}, {3, {40, 9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<std::string> scenario = {test::SendLine(101, 40)};
    for (int64_t seq : {1, 2, 3}) {
      json line = json::parse(test::SendLine(6, seq));
      line["resume"] = true;
      scenario.push_back(line.dump());
    }
    scenario.push_back(test::SendLine(102, 9));
    test::MasterSim sim(Options(scenario));
    ASSERT_TRUE(sim.started());
    {
      Client agent(sim.port(), sim.ca_path(), false);
      ASSERT_TRUE(agent.ok());
      agent.Login("node-key", c.offset);
      std::vector<int64_t> seqs;
      // Stops at the expected count, so no read has to time out. A send that should have been
      // skipped still shows, because it takes the place of a later one: with offset 3 it would
      // give 40, 3 instead of 40, 9.
      while (seqs.size() < c.seqs.size()) {
        auto got = agent.Recv();
        ASSERT_TRUE(got.ok()) << got.status().message();
        seqs.push_back(got->Seq);
      }
      EXPECT_EQ(seqs, c.seqs);
    }
    ASSERT_EQ(sim.WaitExit(kExit), 0) << sim.Log();
  }
}

TEST(MasterSimRun, AgentTrustingAnotherCaFailsTheHandshake) {
  test::ScopedTempDir other;
  ASSERT_TRUE(test::GenerateMasterCerts(other.path()).ok());
  test::MasterSim sim(Options({}));
  ASSERT_TRUE(sim.started());
  {
    // This CA was generated separately from the one the master uses, so the master's certificate
    // does not chain to it.
    Client agent(sim.port(), other.path() + "/ca.pem", false);
    EXPECT_FALSE(agent.ok());
  }
  // A refused handshake is logged as one "error" event but is not a failed step, so the status is
  // 0 and not the 3 of a timed-out wait.
  EXPECT_EQ(sim.WaitExit(kExit), 0) << sim.Log();
  EXPECT_TRUE(sim.Events("login").empty());
  EXPECT_EQ(sim.Events("error").size(), 1u);
}

TEST(MasterSimScenario, BadScenariosAreRejectedBeforeListening) {
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {R"({"bogus":1})", "scenario line 2: unknown member \"bogus\""},
      {R"({"send":{"seq":1}})", "scenario line 2: send needs an object with \"op\""},
      {R"({"send":{"op":32768}})", "scenario line 2: op must be between 0 and 32767"},
      {R"({"raw":"0g"})", "scenario line 2: raw has a non-hex character 'g'"},
      {R"({"wait_op":4,"timeout_ms":0})", "scenario line 2: timeout_ms must be between 1"},
      {R"({"sleep_ms":1,"close":true})", "scenario line 2: one action per line"},
      {"{\"close\":true}\n{\"sleep_ms\":1}", "scenario line 3: step after \"close\" of connection 1"},
      {R"({"conn":2,"sleep_ms":1})", "names connection 2 but --accept is 1"},
      {R"({"sleep_ms":1,"resume":true})", "scenario line 2: \"resume\" belongs to send only"},
      {R"({"send":{"op":6},"resume":1})", "scenario line 2: resume must be true or false"},
      {"{not json", "scenario line 2: "},
  };
  test::ScopedTempDir dir;
  // The certificates are real, which leaves the scenario as the one thing wrong with the command
  // line.
  ASSERT_TRUE(test::GenerateMasterCerts(dir.path()).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::WriteText(dir.path() + "/scenario", "# a comment\n" + c.line + "\n");
    auto run = RunProcess(test::MasterSimPath(),
                          {"serve", "--listen", "127.0.0.1:0", "--cert", dir.path() + "/server.pem",
                           "--key", dir.path() + "/server.key", "--scenario",
                           dir.path() + "/scenario", "--transcript", dir.path() + "/transcript",
                           "--accept-timeout-ms", "1"});
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exit_status, 1);
    // Matches part of the output only, so a case can give just the stable start of a message, as
    // the one for malformed JSON does.
    EXPECT_NE(run->output.find(c.message), std::string::npos) << run->output;
  }
}

}  // namespace
}  // namespace qv
