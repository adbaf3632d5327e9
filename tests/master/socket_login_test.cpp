// Connection cycles against master-sim over real TLS on loopback: address
// choice, upgrade request, certificate pinning and the login message.

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "socket_fixture.h"

namespace qv::test {
namespace {

using Json = nlohmann::json;

std::string UpgradeText(const std::string& address) {
  return "GET /qvslave/4.6.4/12_3/?os=linux HTTP/1.1\r\nHost: " + address +
         "\r\nConnection: upgrade\r\n\r\n";
}

class SocketLoginTest : public SocketTest {
 protected:
  Result<msg::LoginResult> ConnectOnce(Socket& socket) {
    socket.SetEngineConfig(Node());
    socket.LoadLastAddr();
    return socket.Connect();
  }
};

TEST_F(SocketLoginTest, LogsInWithSignedLoginAndSavesNewAddress) {
  MasterSimOptions options;
  options.skey = "node-secret";
  options.result_extra = R"({"config":{"seq":2,"skey":"group-secret"},"ip":["10.0.0.9"]})";
  MasterSim sim(options);
  ASSERT_TRUE(sim.started());
  Configure(sim.address(), 0, sim.ca_path());

  Socket socket(node_);
  Result<msg::LoginResult> result = ConnectOnce(socket);
  ASSERT_TRUE(result.ok()) << result.status().message() << "\n" << sim.Log();
  EXPECT_EQ(result->code, 200);
  ASSERT_TRUE(result->config.has_value());
  EXPECT_EQ(result->config->skey, "group-secret");
  EXPECT_EQ(result->ip, std::vector<std::string>{"10.0.0.9"});

  std::optional<Json> login = sim.WaitFor([](const Json& line) { return line["event"] == "login"; },
                                          std::chrono::seconds(5));
  ASSERT_TRUE(login.has_value());
  EXPECT_TRUE((*login)["sign_ok"].get<bool>());
  EXPECT_EQ((*login)["seq"], 5);  // the next expected sync number
  std::string challenge = (*login)["login"]["Challenge"];
  std::string sign = (*login)["login"]["Sign"];

  std::string address = sim.address();
  std::string body =
      R"({"op_uid":0,"op_ip":"","Uid":12,"Sid":3,"Id":7,"Compress":true,"System":null,)"
      R"("FullSyncSeq":40,"FullSyncOffset":6,"FullSyncTime":true,"Type":"cdn","Challenge":")" +
      challenge + R"(","Sign":")" + sign +
      R"(","Version":"4.6.4","Torvel_version":"3.9.1","Os":"linux"})";
  std::string out = log_.Out();
  EXPECT_EQ(out.substr(0, out.find("recv login result:[")),
            "try connect to master......................\n"
            "-----------try connect to master self_ip=[] last_addr=[] master_address=[" +
                address + "]\n\t[]connect master[" + address + "]\n\t[] real connect to master[" +
                address + "]\nsend login [" + body + "]\n");
  EXPECT_EQ(out.find("node-secret"), std::string::npos);
  EXPECT_EQ(out.find("group-secret"), std::string::npos);
  EXPECT_NE(out.find("recv login result:["), std::string::npos);
  EXPECT_EQ(out.find("try to websocket handshake"), std::string::npos);

  EXPECT_TRUE(socket.addr_changed());
  ASSERT_TRUE(socket.SaveLastAddr().ok());
  EXPECT_EQ(ReadText(LastAddrPath()), address);
  struct stat st {};
  ASSERT_EQ(::stat(LastAddrPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(log_.Out().find("last_addr is changed,now save last_addr=[" + address + "]\n"),
            std::string::npos);
  socket.Close();
  EXPECT_EQ(socket.Send(wire::Package{60, 0, "{}"}).message(), "not connected");
}

TEST_F(SocketLoginTest, UnchangedAddressIsNotSavedAgain) {
  MasterSim sim;
  ASSERT_TRUE(sim.started());
  Configure(sim.address(), 0, sim.ca_path());
  WriteText(LastAddrPath(), sim.address());

  Socket socket(node_);
  Result<msg::LoginResult> result = ConnectOnce(socket);
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_FALSE(socket.addr_changed());
  ::unlink(LastAddrPath().c_str());
  ASSERT_TRUE(socket.SaveLastAddr().ok());
  EXPECT_FALSE(FileExists(LastAddrPath()));
  socket.Close();
}

TEST_F(SocketLoginTest, MasterWithForeignCertificateGetsNoLoginInClear) {
  MasterSim sim;
  ASSERT_TRUE(sim.started());
  ScopedTempDir other;
  ASSERT_TRUE(GenerateMasterCerts(other.path()).ok());
  RecordingProxy proxy(sim.port());
  Configure(proxy.address(), 0, other.path() + "/ca.pem");

  Socket socket(node_);
  Result<msg::LoginResult> result = ConnectOnce(socket);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "recv null package");
  socket.Close();

  std::string sent = proxy.ClientBytes();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], '\x16');  // a TLS handshake record, then at most an alert
  for (const char* word : {"Challenge", "Sign", "Uid", "cdn"}) {
    EXPECT_EQ(sent.find(word), std::string::npos) << word;
  }
  EXPECT_TRUE(sim.Events("login").empty());
}

TEST_F(SocketLoginTest, RootFileWithoutCertificateIsRefused) {
  SilentListener listener;
  std::string ca = run_dir_.path() + "/ca.pem";
  WriteText(ca, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  Configure(listener.address(), 0, ca);

  Socket socket(node_);
  Result<msg::LoginResult> result = ConnectOnce(socket);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "failed to parse root certificate");

  int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);  // closed without a byte
  ::close(fd);
}

TEST_F(SocketLoginTest, ModeOneSendsUpgradeRequestBeforeTls) {
  MasterSim sim;
  ASSERT_TRUE(sim.started());
  Configure(sim.address(), 1, sim.ca_path());

  Socket socket(node_);
  Result<msg::LoginResult> result = ConnectOnce(socket);
  ASSERT_TRUE(result.ok()) << result.status().message() << "\n" << sim.Log();
  std::vector<Json> upgrades = sim.Events("upgrade");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0]["head"], UpgradeText(sim.address()));
  EXPECT_NE(log_.Out().find("try to websocket handshake...\nweb socket str [" +
                            UpgradeText(sim.address()) + "] \nhead , HTTP/1.1 101"),
            std::string::npos);
  socket.Close();
}

TEST_F(SocketLoginTest, ModeTwoAlternatesEntriesWithAndWithoutUpgrade) {
  MasterSim with_upgrade, plain;
  ASSERT_TRUE(with_upgrade.started() && plain.started());
  // Both masters trust the same CA file only if it holds both roots.
  std::string cas = run_dir_.path() + "/cas.pem";
  WriteText(cas, ReadText(with_upgrade.ca_path()) + ReadText(plain.ca_path()));
  Configure(with_upgrade.address() + "," + plain.address(), 2, cas);

  Socket socket(node_);
  ASSERT_TRUE(socket.websocket());
  Result<msg::LoginResult> first = ConnectOnce(socket);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(socket.last_addr(), with_upgrade.address());
  socket.Close();

  socket.FlipWebsocket();
  Result<msg::LoginResult> second = socket.Connect();
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(socket.last_addr(), plain.address());
  EXPECT_TRUE(socket.addr_changed());
  socket.Close();

  EXPECT_EQ(with_upgrade.Events("upgrade").size(), 1u);
  EXPECT_EQ(with_upgrade.Events("login").size(), 1u);
  EXPECT_TRUE(plain.Events("upgrade").empty());
  EXPECT_EQ(plain.Events("login").size(), 1u);
}

TEST_F(SocketLoginTest, ModeSetsUpgradeFlag) {
  Configure("127.0.0.1:1", 0, "");
  Socket socket(node_);
  EXPECT_FALSE(socket.websocket());
  socket.LoadMasterAddress({"127.0.0.1:1", 2});
  EXPECT_FALSE(socket.websocket());  // mode 2 keeps the flag
  socket.LoadMasterAddress({"127.0.0.1:1", 1});
  EXPECT_TRUE(socket.websocket());
  socket.Redirect({"127.0.0.1:2", 0});
  EXPECT_TRUE(socket.websocket());  // a redirect keeps it too
}

TEST_F(SocketLoginTest, SilentUpgradeReplyEndsAtLoginDeadline) {
  SilentListener listener;
  Timings timings = FastTimings();
  timings.login_deadline = 0.3;
  ScopedTempDir certs;
  ASSERT_TRUE(GenerateMasterCerts(certs.path()).ok());
  Configure(listener.address(), 1, certs.path() + "/ca.pem", timings);

  Socket socket(node_);
  Result<msg::LoginResult> result = ConnectOnce(socket);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "i/o timeout");
  int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  std::string head(UpgradeText(listener.address()).size(), '\0');
  EXPECT_EQ(::read(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(head, UpgradeText(listener.address()));
  ::close(fd);
}

TEST_F(SocketLoginTest, NoAddressAtAll) {
  Configure("127.0.0.1:1", 2, "");  // mode 2 with a single entry gives none
  Socket socket(node_);
  Result<msg::LoginResult> result = ConnectOnce(socket);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "connect error");
  std::string out = log_.Out();
  EXPECT_EQ(out,
            "try connect to master......................\n"
            "-----------try connect to master self_ip=[] last_addr=[] master_address=[]\n"
            "\tlast addr is empty"
            "-----------try connect to master self_ip=[] last_addr=[] master_address=[]\n"
            "\tlast addr is empty");
}

TEST_F(SocketLoginTest, RefusedConnectionTriesEveryLocalAddress) {
  std::string address = "127.0.0.1:" + std::to_string(ClosedPort());
  Configure(address, 0, "");
  Socket socket(node_);
  EngineConfig node = Node();
  node.LocalAddr = "127.0.0.2,127.0.0.3";
  socket.SetEngineConfig(node);
  Result<msg::LoginResult> result = socket.Connect();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "connect error");
  auto attempt = [&](const std::string& last_addr) {
    return "-----------try connect to master self_ip=[127.0.0.2,127.0.0.3] last_addr=[" +
           last_addr + "] master_address=[" + address +
           "]\n\t[127.0.0.2,127.0.0.3]connect master[" + address +
           "]\n\t[] real connect to master[" + address +
           "]\n\t[127.0.0.2] real connect to master[" + address +
           "]\n\t[127.0.0.3] real connect to master[" + address +
           "]\nconnect to master error,err[connect error]\n";
  };
  EXPECT_EQ(log_.Out(),
            "try connect to master......................\n" + attempt("") + attempt(address));
}

}  // namespace
}  // namespace qv::test
