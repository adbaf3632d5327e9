// The system metrics: the parsers on fixed texts, and "queryall" through the
// real channel with the admin stub as the web server.

#include "rpc/query_all.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "agent/tables.h"
#include "stub_node.h"
#include "util/file.h"

namespace qv::test {
namespace {

using metrics::ParseCpuStat;
using metrics::ParseDiskReport;
using metrics::ParseMeminfo;
using metrics::ParseNetDev;

// --- parsers ----------------------------------------------------------------

TEST(MetricsParseTest, CpuSummaryLine) {
  // Idle is the fourth counter, and the total adds up the numbers of the first line alone:
  // 10+20+30+400+5 = 465. Two counters give no idle and 7+8 = 15. In the third text x is left out
  // of the sum, 1+2+3+4 = 10, but keeps its place, so the fourth word, 3, is idle.
  struct Case {
    const char* text;
    int64_t idle, total;
  } cases[] = {
      {"cpu  10 20 30 400 5 0 0 0 0 0\ncpu0 1 1 1 1 1 0 0 0 0 0\n", 400, 465},
      {"cpu 7 8\n", 0, 15},        // no idle counter
      {"cpu 1 x 2 3 4\n", 3, 10},  // a word that is no number is not added
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    CpuStatus cpu = ParseCpuStat(c.text);
    EXPECT_EQ(cpu.Idle, c.idle) << c.text;
    EXPECT_EQ(cpu.Total, c.total) << c.text;
  }
}

// Receive is the first counter after the colon and Send the ninth. eth0 gives 1000 and 200, eth1
// 30 and 4, eth2 just 5 received, so the sums are 1035 and 204. A name may touch its first
// counter, as in "eth1:30".
TEST(MetricsParseTest, NetworkSkipsHeadingAndLoopback) {
  const char kNetDev[] =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo: 9999999    100    0    0    0     0          0         0  9999999     100    0    "
      "0    0     0       0          0\n"
      "  eth0: 1000      10    0    0    0     0          0         0     200      2    0    0    "
      "0     0       0          0\n"
      "\n"
      "  eth1:30 3 0 0 0 0 0 0 4 1 0 0 0 0 0 0\n"
      "  eth2: 5\n";  // too short to carry a send counter
  NetworkStatus net = ParseNetDev(kNetDev);
  EXPECT_EQ(net.Receive, 1035u);
  EXPECT_EQ(net.Send, 204u);
}

// MemAvailable on the third line must not change a figure. Used is not in the text but comes out
// as All minus Free.
TEST(MetricsParseTest, MeminfoTakesTheFirstTwoLines) {
  MemStatus mem = ParseMeminfo(
      "MemTotal:       16318412 kB\nMemFree:         1234567 kB\nMemAvailable: 9 kB\n");
  EXPECT_EQ(mem.All, 16318412u);
  EXPECT_EQ(mem.Free, 1234567u);
  EXPECT_EQ(mem.Used, 16318412u - 1234567u);
  MemStatus empty = ParseMeminfo("");
  EXPECT_EQ(empty.All + empty.Free + empty.Used, 0u);
}

// The line of two words ends the parsing, so the complete /dev/vdb line after it is not reported.
// Of a line's six words the second is All, the third Used and the last Path.
TEST(MetricsParseTest, DiskReportStopsAtTheFirstShortLine) {
  std::vector<DiskStatus> disks = ParseDiskReport(
      "/dev/vda 252G 33G 63G 35% /\ntmpfs 24G 0 24G 0% /dev/shm\n"
      "short line\n/dev/vdb 1G 1G 0 100% /late\n");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(
      json::Encode(disks),
      R"([{"Path":"/","All":"252G","Used":"33G"},{"Path":"/dev/shm","All":"24G","Used":"0"}])");
  EXPECT_TRUE(ParseDiskReport("").empty());
}

// --- queryall ---------------------------------------------------------------

class QueryAllTest : public StubNode {
 protected:
  void SetUp() override {
    // The base class comes first, since the registration below uses its tree_ and pair_.
    StubNode::SetUp();
    RpcEnv env;
    env.node = &tree_.node();
    ASSERT_TRUE(RegisterRpcServices(*pair_->engine, env).ok());
  }

  // The reply's message as a JSON object in its written order.
  json::Value Query(const std::string& ctype) {
    Result<wire::Package> reply = Exchange("queryall", {{"ctype", ctype}});
    EXPECT_TRUE(reply.ok()) << ctype;
    // The missing reply has already failed the test; returning here keeps the lines below from
    // reading a package that is not there.
    if (!reply.ok()) return nullptr;
    Result<json::Value> body = json::Parse(reply->Body);
    EXPECT_TRUE(body.ok());
    EXPECT_EQ((*body)["status"], 200) << reply->Body;
    EXPECT_TRUE((*body)["result"].is_null()) << reply->Body;
    // The figures travel as a JSON text inside msg, so msg is parsed a second time after the body.
    Result<json::Value> message = json::Parse((*body)["msg"].get<std::string>());
    EXPECT_TRUE(message.ok()) << reply->Body;
    return message.ok() ? *message : json::Value();
  }

  // Keeps the order the object gives, so a comparison with a vector checks the order of the
  // members as well as their names.
  static std::vector<std::string> Keys(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }
};

// Members come in the order connect, system, torvel whatever the ctype says: "torvel_system"
// yields system first. An unknown or empty ctype chooses none and is still answered with 200.
TEST_F(QueryAllTest, CtypeChoosesTheMembers) {
  StartStub(R"({"get_connection": {"fields": {"connection": "17"}}})");
  struct Case {
    const char* ctype;
    std::vector<std::string> keys;
  } cases[] = {
      {"all", {"connect", "system", "torvel"}},
      {"torvel", {"torvel"}},
      {"system", {"system"}},
      {"connect", {"connect"}},
      {"torvel_system", {"system", "torvel"}},
      {"bogus", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    json::Value reply = Query(c.ctype);
    EXPECT_EQ(Keys(reply), c.keys) << c.ctype;
    // These checks run only where the member is present; for the other cases the key comparison
    // above is the whole test.
    if (reply.contains("connect")) {
      EXPECT_EQ(reply["connect"], "17");
    }
    if (reply.contains("torvel")) {
      // The web server's record as a JSON text, with the agent's version.
      Result<json::Value> info = json::Parse(reply["torvel"].get<std::string>());
      ASSERT_TRUE(info.ok()) << reply["torvel"];
      EXPECT_EQ((*info)["Ret"]["Version"], "3.6.1");
      EXPECT_EQ((*info)["Ret"]["Cdn_version"], "4.6.4");
      EXPECT_FALSE((*info)["Ret"]["Local_time"].get<std::string>().empty());
    }
  }
  EXPECT_NE(log_.Out().find("rpc call query all...the type is torvel_system"), std::string::npos);
}

// Compares the raw body, which Query does not show: the empty object must arrive as the text {} in
// msg, next to a null result.
TEST_F(QueryAllTest, BogusCtypeRepliesAnEmptyObject) {
  Result<wire::Package> reply = Exchange("queryall", {{"ctype", "bogus"}});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->Body, R"({"status":200,"msg":"{}","result":null,"data":0})");
}

TEST_F(QueryAllTest, SystemHoldsTheMachineFigures) {
  // The times before and after the call bound the Time member, however long the call takes.
  int64_t before = std::time(nullptr);
  json::Value system = Query("system")["system"];
  int64_t after = std::time(nullptr);
  EXPECT_EQ(Keys(system),
            (std::vector<std::string>{"Os", "Memory", "Cpu", "Disk", "Network", "Load", "Time"}));
  EXPECT_EQ(system["Os"], "linux");

  Result<std::string> meminfo = ReadFile("/proc/meminfo");
  ASSERT_TRUE(meminfo.ok());
  const json::Value& memory = system["Memory"];
  EXPECT_EQ(Keys(memory), (std::vector<std::string>{"all", "used", "free", "self"}));
  EXPECT_EQ(memory["all"], ParseMeminfo(*meminfo).All);  // MemTotal
  EXPECT_GT(memory["free"].get<uint64_t>(), 0u);         // MemFree moves between reads
  // Holds exactly even though free memory moves, because used is derived from the same reading as
  // free.
  EXPECT_EQ(memory["used"].get<uint64_t>() + memory["free"].get<uint64_t>(),
            memory["all"].get<uint64_t>());
  EXPECT_GT(memory["self"].get<uint64_t>(), 0u);

  EXPECT_GE(system["Cpu"]["Num"].get<int64_t>(), 1);
  EXPECT_GT(system["Cpu"]["Total"].get<int64_t>(), system["Cpu"]["Idle"].get<int64_t>());
  ASSERT_TRUE(system["Disk"].is_array());
  EXPECT_FALSE(system["Disk"].empty());
  EXPECT_TRUE(system["Network"].contains("Send"));
  // Three load averages, whatever they are.
  EXPECT_TRUE(std::regex_match(system["Load"].get<std::string>(),
                               std::regex(R"([0-9.]+,[0-9.]+,[0-9.]+\n)")))
      << system["Load"];
  EXPECT_GE(system["Time"].get<int64_t>(), before);
  EXPECT_LE(system["Time"].get<int64_t>(), after);
}

// No stub runs here. The two members that need the web server each hold just an error, while
// system comes from the machine itself and is still filled in.
TEST_F(QueryAllTest, WebServerDownStillReplies) {
  json::Value reply = Query("all");
  EXPECT_EQ(Keys(reply), (std::vector<std::string>{"connect", "system", "torvel"}));
  for (const char* member : {"connect", "torvel"}) {
    EXPECT_EQ(Keys(reply[member]), std::vector<std::string>{"error"}) << reply[member];
    EXPECT_FALSE(reply[member]["error"].get<std::string>().empty());
  }
  EXPECT_EQ(reply["system"]["Os"], "linux");
}

TEST_F(QueryAllTest, StartModesPrintOnceAndReturnZero) {
  EXPECT_EQ(RunNetworkMode(), 0);
  // The figures differ from run to run, so the pattern fixes the wording and asks only for digits
  // in the brackets.
  EXPECT_TRUE(std::regex_search(log_.Out(), std::regex(R"(net work send \[\d+\] recv \[\d+\]\n)")))
      << log_.Out();
  EXPECT_EQ(RunSystemMode(tree_.node()), 0);
  EXPECT_NE(log_.Out().find(R"("Os": "linux")"), std::string::npos) << log_.Out();
}

}  // namespace
}  // namespace qv::test
