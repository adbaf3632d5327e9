// Full synchronisation end to end: master-sim streams it over TLS to the real
// agent, which applies it in one transaction and rebuilds the node once at
// its end; a connection dropped half-way resumes from the offset the agent
// reports; a node reset ends the process after its commit.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "agent_process.h"
#include "e2e_node.h"
#include "master_sim.h"
#include "store/db.h"
#include "torvel_stub.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using test::SyncNumbers;

constexpr char kSkey[] = "node-key";
constexpr milliseconds kWait{30000};
constexpr int64_t kFullSyncSeq = 40;  // the synchronisation's number
constexpr int64_t kEndSeq = 9;        // op 102: the next incremental number
constexpr int kSites = 50;

std::string Site(int i) { return fmt::format("site{:02d}.example", i); }

json Send(int op, int64_t seq, json body = json::object()) {
  return {{"send", {{"op", op}, {"seq", seq}, {"body", std::move(body)}}}};
}

// The commands between op 100 and op 102, numbered from 1: a router, then
// every site with its domains and items.
std::vector<json> SyncCommands() {
  std::vector<json> commands;
  auto add = [&](int op, json body) {
    commands.push_back(Send(op, static_cast<int64_t>(commands.size()) + 1, std::move(body)));
  };
  const char* gateway = R"([{"ip":"10.9.9.9","weight":"1","port":"80","selfip":""}])";
  add(70, {{"cmd", "addrouter"},
           {"data", {{"Id", 0}, {"Indexd", 1}, {"Dst_ip", "10.0.0.0/8"}, {"Gateway", gateway}}}});
  for (int i = 0; i < kSites; ++i) {
    const std::string site = Site(i);
    add(6, {{"name", site}, {"status", 1}, {"access_log", i % 2}});
    add(9, {{"vhost", site},
            {"id", 1},
            {"domain", "www." + site},
            {"host", fmt::format("10.1.{}.1:80", i)}});
    if (i % 3 == 0) {
      add(9, {{"vhost", site},
              {"id", 2},
              {"domain", "img." + site},
              {"host", fmt::format("10.2.{}.1", i)}});
    }
    add(12, {{"vhost", site},
             {"name", "vhost-config"},
             {"id", 1},
             {"value", fmt::format("<mark site='{}'/>", i)}});
    if (i % 5 == 0) {
      json redirect = {{"host", "www." + site}, {"target", "https://x/"}, {"code", 301}};
      add(12, {{"vhost", site}, {"name", "redirect"}, {"id", 2}, {"value", redirect.dump()}});
    }
  }
  return commands;
}

// A ping whose answer comes once the agent has handled everything before
// it, then the close: the agent sees the end of the stream after the last
// command, so nothing sent is lost to the close.
std::vector<json> DrainAndClose() {
  return {Send(4, 0), {{"wait_op", 4}, {"timeout_ms", 20000}}, {{"close", true}}};
}

std::vector<std::string> OnConnection(int conn, const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (json line : lines) {
    line["conn"] = conn;
    out.push_back(line.dump());
  }
  return out;
}

template <class T>
void Append(std::vector<T>& to, const std::vector<T>& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What the web server reads: the generated files and the rows, with the
// node's own directory written as "<root>" so that two nodes compare.
struct NodeState {
  std::map<std::string, std::string> files;              // by path below the root
  std::map<std::string, std::vector<std::string>> rows;  // by table, sorted
};

// A provisioned node with its web-server stub, its master and its agent.
class Node : public test::E2eNode {
 public:
  Node() : E2eNode(kSkey) {}

  bool WaitForLogins(size_t n) const {
    return test::WaitUntil([&] { return Logins().size() >= n; }, kWait);
  }
  std::vector<json> Logins() const { return sim_->Events("login"); }

  // The seqs of the commands sent on connection `conn`, in order (no
  // login result, no keep-alive).
  std::vector<int64_t> SentSeqs(int conn) const {
    std::vector<int64_t> seqs;
    for (const json& sent : sim_->Events("sent")) {
      if (sent["conn"] == conn && sent["op"] != 500 && sent["op"] != 4) {
        seqs.push_back(sent["seq"].get<int64_t>());
      }
    }
    return seqs;
  }

  std::vector<json> Calls() const { return stub_->Calls(); }

  std::vector<std::string> Column(const std::string& sql) const {
    std::vector<std::string> values = node_.Column(sql);
    for (std::string& value : values) value = ReplaceAll(value, node_.root(), "<root>");
    return values;
  }

  // Every column of every row of `table`, one text per row, sorted.
  std::vector<std::string> TableRows(const std::string& table) const {
    std::string row;
    for (const std::string& column :
         Column("select name from pragma_table_info('" + table + "')")) {
      row += (row.empty() ? "" : " || '|' || ") + std::string("quote(") + column + ")";
    }
    return Column("select " + row + " as r from " + table + " order by r");
  }

  NodeState State() const {
    NodeState state;
    for (const char* dir : {"cdn_home", "ext"}) {
      for (const auto& entry : fs::recursive_directory_iterator(node_.root() + "/" + dir)) {
        if (!entry.is_regular_file()) continue;
        std::string path = fs::relative(entry.path(), node_.root()).string();
        state.files[path] = ReplaceAll(test::ReadText(entry.path()), node_.root(), "<root>");
      }
    }
    for (const char* table : {"vhost", "domain", "vhost_config", "vhost_info", "router_config"}) {
      state.rows[table] = TableRows(table);
    }
    return state;
  }

  std::string AccessFile(const std::string& site) const {
    return test::ReadText(node_.root() + "/cdn_home/" + site + ".access.xml");
  }

  test::AgentNode& node() { return node_; }
  test::AgentProcess& agent() { return *agent_; }
};

// The full synchronisation on one connection, or split after `split`
// commands with the rest sent on a second connection from the offset that
// the agent reports; the last connection only logs in. `sim_args` go to
// the master.
void RunFullSync(Node& node, std::optional<size_t> split,
                 const std::vector<std::string>& sim_args = {}) {
  std::vector<json> commands = SyncCommands();
  std::vector<json> first = {Send(100, kFullSyncSeq)};
  std::vector<json> rest;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (split && i >= *split) {
      json line = commands[i];
      line["resume"] = true;
      rest.push_back(line);
    } else {
      first.push_back(commands[i]);
    }
  }
  std::vector<json> end = {Send(102, kEndSeq)};
  Append(end, DrainAndClose());

  std::vector<std::string> scenario;
  if (split) {
    Append(first, DrainAndClose());
    rest.insert(rest.begin(), Send(101, kFullSyncSeq));
    Append(rest, end);
    Append(scenario, OnConnection(1, first));
    Append(scenario, OnConnection(2, rest));
  } else {
    Append(first, end);
    Append(scenario, OnConnection(1, first));
  }
  const int connections = split ? 3 : 2;
  ASSERT_NO_FATAL_FAILURE(node.Connect(scenario, connections, 1, sim_args));
  ASSERT_TRUE(node.WaitForLogins(connections)) << node.agent().OutTail();
}

// Every site stored, built exactly once and published; the web server
// reloaded as a whole after the builds; the next login carries op 102's
// number.
void ExpectSynchronised(Node& node) {
  std::vector<std::string> sites;
  for (int i = 0; i < kSites; ++i) sites.push_back(Site(i));
  EXPECT_EQ(node.Column("select name from vhost order by name"), sites);
  const std::string out = node.agent().Out();
  EXPECT_EQ(Count(out, "rebuild all vhost now....\n"), 1u);
  for (int i = 0; i < kSites; ++i) {
    SCOPED_TRACE(Site(i));
    EXPECT_EQ(Count(out, "build vhost [" + Site(i) + "]\n"), 1u);
    EXPECT_NE(node.AccessFile(Site(i)).find(fmt::format("<mark site='{}'/>", i)),
              std::string::npos);
  }
  EXPECT_NE(test::ReadText(node.node().root() + "/ext/router.xml").find("<server name='0_1'"),
            std::string::npos);
  // No site is reloaded on its own; after the builds and their commit the
  // web server reloads every site (no name), then the whole node.
  std::vector<json> calls = node.Calls();
  ASSERT_GE(calls.size(), 2u);
  for (const json& call : calls) {
    EXPECT_EQ(call["params"].value("name", ""), "") << call;
    EXPECT_NE(call.value("whm_call", ""), "reload_vh_access") << call;
  }
  const json& every_site = calls[calls.size() - 2];
  EXPECT_EQ(every_site.value("whm_call", ""), "reload_vh");
  EXPECT_EQ(every_site["loaded"]["vhost"].size(), static_cast<size_t>(kSites));
  EXPECT_EQ(every_site["loaded"]["vhost_info"].size(),
            node.Column("select 1 from vhost_info").size());
  EXPECT_EQ(calls.back().value("whm_call", ""), "reload");
  EXPECT_EQ(test::LoginNumbers(node.Logins().back()), (SyncNumbers{kEndSeq, 0, 0}));
  EXPECT_EQ(node.node().Numbers(), (SyncNumbers{kEndSeq, 0, 0}));
  EXPECT_TRUE(node.Column("select vhost from pending_site").empty());
}

TEST(FullSyncTest, StoresEverySiteAndRebuildsTheNodeOnceAtItsEnd) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Provision());
  ASSERT_NO_FATAL_FAILURE(RunFullSync(node, std::nullopt));
  ExpectSynchronised(node);
}

// The master writes the burst as a stream would carry it: a write of just
// over one TLS record (16 KiB), so that a record ends inside a command, and
// the rest before it waits for the ping's answer. The agent applies every
// command in order as it does one a write.
TEST(FullSyncTest, CoalescedWritesAreAppliedAsSeparateOnes) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Provision());
  ASSERT_NO_FATAL_FAILURE(RunFullSync(node, std::nullopt, {"--coalesce-bytes", "16500"}));
  ExpectSynchronised(node);
  std::vector<int64_t> seqs = node.SentSeqs(1);
  ASSERT_EQ(seqs.size(), SyncCommands().size() + 2);
  for (size_t i = 1; i + 1 < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i));
}

// The master drops the connection half-way: the agent commits what it has
// applied and logs in with the synchronisation's number and the offset of
// the last command; the master resumes after that offset and the node ends
// up as after an uninterrupted synchronisation.
TEST(FullSyncTest, ADroppedConnectionResumesFromTheReportedOffset) {
  const size_t split = SyncCommands().size() / 2;
  Node interrupted;
  ASSERT_NO_FATAL_FAILURE(interrupted.Provision());
  ASSERT_NO_FATAL_FAILURE(RunFullSync(interrupted, split));
  std::vector<json> logins = interrupted.Logins();
  EXPECT_EQ(test::LoginNumbers(logins.at(1)),
            (SyncNumbers{0, kFullSyncSeq, static_cast<int64_t>(split)}));
  std::vector<int64_t> resumed = {kFullSyncSeq};
  for (size_t seq = split + 1; seq <= SyncCommands().size(); ++seq) resumed.push_back(seq);
  resumed.push_back(kEndSeq);
  EXPECT_EQ(interrupted.SentSeqs(2), resumed);
  EXPECT_EQ(interrupted.agent().Out().find("Do job error"), std::string::npos);
  ExpectSynchronised(interrupted);

  Node whole;
  ASSERT_NO_FATAL_FAILURE(whole.Provision());
  ASSERT_NO_FATAL_FAILURE(RunFullSync(whole, std::nullopt));
  NodeState expected = whole.State();
  NodeState got = interrupted.State();
  EXPECT_EQ(got.files.size(), expected.files.size());
  for (const auto& [path, text] : expected.files) EXPECT_EQ(got.files[path], text) << path;
  for (const auto& [table, rows] : expected.rows) EXPECT_EQ(got.rows[table], rows) << table;
}

// A reset, on its own or inside a full synchronisation, commits the empty
// store with the numbers of a fresh node before the process exits with 99;
// the restarted agent logs in with sync number 1.
TEST(FullSyncTest, ResetNodeCommitsAFreshStoreThenExits) {
  struct Case {
    const char* name;
    std::vector<json> before;  // the commands before op 30
  } cases[] = {
      {"incremental",
       {Send(6, 1, {{"name", Site(1)}}), Send(6, 2, {{"name", Site(2)}}),
        Send(9, 3, {{"vhost", Site(1)}, {"id", 1}, {"domain", "www.x"}, {"host", "1.2.3.4"}}),
        Send(80, 4, {{"ip", "10.0.0.7"}, {"flags", 1}}), Send(30, 5)}},
      {"inside a full synchronisation",
       {Send(80, 1, {{"ip", "10.0.0.7"}, {"flags", 0}}), Send(100, kFullSyncSeq),
        Send(6, 1, {{"name", Site(1)}}), Send(6, 2, {{"name", Site(2)}}), Send(30, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    ASSERT_NO_FATAL_FAILURE(node.Provision());
    ASSERT_NO_FATAL_FAILURE(node.Connect(OnConnection(1, c.before), 2));
    ASSERT_EQ(node.agent().WaitExit(kWait), 99) << node.agent().OutTail();
    for (const char* table : {"vhost", "domain", "black_list"}) {
      EXPECT_TRUE(node.TableRows(table).empty()) << table;
    }
    EXPECT_EQ(node.node().Settings()["sync_seq"], "1");
    EXPECT_EQ(node.node().Numbers(), (SyncNumbers{1, 0, 0}));
    node.Restart();
    ASSERT_TRUE(node.WaitForLogins(2)) << node.agent().OutTail();
    EXPECT_EQ(test::LoginNumbers(node.Logins().at(1)), (SyncNumbers{1, 0, 0}));
  }
}

}  // namespace
}  // namespace qv
