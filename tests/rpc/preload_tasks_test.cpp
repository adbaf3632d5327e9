// The preload task calls through the real channel, against a local HTTP
// server standing in for the node's web server.

#include "rpc/preload_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "agent/tables.h"
#include "core/config.h"
#include "node_store.h"
#include "rpc_pair.h"
#include "store/db.h"
#include "store/node_tables.h"
#include "test_http_server.h"
#include "test_support.h"
#include "torvel_stub.h"

namespace qv::test {
namespace {

using std::chrono::seconds;

// Runs the preload calls against a local HTTP server and a database in its own install tree. A
// call goes out through pair_, the services hand it to the shared tasks_, and the outcome is read
// from the reply, the stored row and the requests server_ recorded. A task goes on after its
// reply, so tests wait with Stored before they check a row.
class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = TestHttpServer::StartTcp();
    ASSERT_NE(server_, nullptr);
    Config& config = tree_.node().config;
    // The test URLs name no port, so the tasks fall back to this setting and reach server_.
    config.web_http_port = server_->port();
    // Stored waits at most 5 s, so stalled requests must be given up and results swept into the
    // database well within that.
    config.timings.preload_sweep = 0.1;
    config.timings.preload_stall = 1;
    config.timings.preload_connect = 2;
    ASSERT_NO_FATAL_FAILURE(InitNodeStore(tree_.node()));
    pair_ = std::make_unique<RpcPair>();
    RpcEnv env;
    env.node = &tree_.node();
    // The services get the same object the fixture holds, so HasRecorder sees the tasks that calls
    // start.
    env.preload = tasks_;
    ASSERT_TRUE(RegisterRpcServices(*pair_->engine, env).ok());
  }

  // Every test waits for its tasks to end before the tree goes.
  void TearDown() override {
    // The services were given a reference to tasks_, so the pair goes first; tasks_ was built with
    // the tree's node and must go while the tree still exists.
    pair_.reset();
    tasks_.reset();
  }

  // The reply of a call; closes of this and earlier exchanges are skipped.
  msg::RpcResult Call(const std::string& name, json::Value args) {
    int64_t seq = ++seq_;
    pair_->Call(seq, name, std::move(args));
    EXPECT_TRUE(pair_->Pump());
    msg::RpcResult result;
    // Eight reads bound the loop. A failed read ends it early, and packages with another Op or Seq
    // are dropped.
    for (int i = 0; i < 8; ++i) {
      Result<wire::Package> pkg = pair_->Read();
      if (!pkg.ok()) break;
      if (pkg->Op == kOpRpcResult && pkg->Seq == seq) {
        EXPECT_TRUE(json::Decode(pkg->Body, result).ok()) << pkg->Body;
        return result;
      }
    }
    ADD_FAILURE() << "no reply to " << name;
    return result;
  }

  msg::RpcResult Add(int64_t id, const std::string& urls, const std::string& flag,
                     const std::string& loaded = "") {
    json::Value args = {{"node_task_id", id}, {"urls", urls}, {"flag", flag}};
    // An empty loaded is left out of the arguments, so those cases test an absent member, not an
    // empty text.
    if (!loaded.empty()) args["loaded_indexs"] = loaded;
    return Call("add_preload_url_task", std::move(args));
  }

  PreloadUrlTaskDao Row(int64_t id) {
    PreloadUrlTaskDao task;
    // A connection of its own for each read shows what the database file holds, not what the tasks
    // keep in memory.
    std::unique_ptr<Db> db = std::move(Db::OpenFile(tree_.node().paths.Db())).value();
    Status status = preload_tasks::GetPreloadUrlTask(*db, id, task);
    EXPECT_TRUE(status.ok()) << status.message();
    return task;
  }

  // Waits (bounded) until the sweep has stored a final status and dropped
  // the recorder.
  PreloadUrlTaskDao Stored(int64_t id) {
    // Both halves are needed: a final status alone could leave the recorder in memory, and a
    // missing recorder alone would also hold for a row no task is working on.
    bool done =
        WaitUntil([&] { return Row(id).Status != kPreloadRunning && !tasks_->HasRecorder(id); },
                  std::chrono::milliseconds(5000));
    EXPECT_TRUE(done) << "task " << id << " not stored";
    return Row(id);
  }

  std::string Url(const std::string& path) const { return "http://site.example" + path; }

  // Declared before tasks_, whose initializer uses the node, and destroyed after it, since members
  // go in reverse order.
  InstallTree tree_;
  CaptureLog log_;
  std::unique_ptr<TestHttpServer> server_;
  std::shared_ptr<PreloadTasks> tasks_ = std::make_shared<PreloadTasks>(tree_.node());
  std::unique_ptr<RpcPair> pair_;
  int64_t seq_ = 0;
};

// Each case adds one task, waits for its row and compares it, the log and the requests. Ids follow
// the table order from 1 and appear in the expected log lines, so a case inserted in the middle
// shifts those after it.
TEST_F(PreloadTest, TasksEndWithTheirCounts) {
  test::SilentServer silent;
  // Positions 3 and 7 fail, which leaves 8 successes and the list 0,1,2,4,5,6,8,9.
  server_->SetReply("/u3", {404, "gone", {}});
  server_->SetReply("/u7", {500, "", {}});
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + Url("/u" + std::to_string(i));
  // The URL's own port wins over the configured one, so this request never reaches server_.
  const std::string silent_url = "http://site.example:" + std::to_string(silent.port()) + "/s";

  struct Case {
    const char* what;
    std::string urls;
    const char* flag;
    const char* loaded;
    int64_t status, success, fail;
    const char* indexs;
    std::string log;  // a line the task prints
  };
  // Positions count from 0 in the list as sent. In "/a,,/b" the empty entry is neither success nor
  // failure but keeps its place, so the second URL is reported as 2. A loaded position of 5 is not
  // below 3, the number of URLs, and counts as a failure. A loaded text that is no number still
  // ends as complete, with both counts 0.
  const Case cases[] = {
      {"ten urls", ten, "ADD", "", kPreloadComplete, 8, 2, "0,1,2,4,5,6,8,9",
       "preload url task[1] complete, fail num[2], success num[8]\n"},
      {"empty middle entry", Url("/a") + ",," + Url("/b"), "ADD", "", kPreloadComplete, 2, 0, "0,2",
       "preload url task[2] complete, fail num[0], success num[2]\n"},
      {"unknown flag", Url("/a"), "PUSH", "", kPreloadFailed, 0, 0, "",
       "preload url task[3] fail, unknown task flag[PUSH]\n"},
      {"check", Url("/u0") + "," + Url("/u3"), "CHECK", "", kPreloadComplete, 1, 1, "0",
       "preload url task[4], request url[" + Url("/u3") +
           "] error[check action, reponse code is [404]]\n"},
      {"loaded positions", Url("/l0") + "," + Url("/l1") + "," + Url("/l2"), "PUSH", "0,5",
       kPreloadComplete, 1, 1, "0",
       "check url cache task[5], loaded index[5] >= urls max index[3]\n"},
      {"loaded position not a number", Url("/l0"), "ADD", "x", kPreloadComplete, 0, 0, "",
       "check url cache task[6], loaded index string[x] conver to int error[parsing \"x\": "
       "invalid syntax]\n"},
      {"silent server", silent_url, "ADD", "", kPreloadComplete, 0, 1, "",
       "preload url task[7], request url[" + silent_url + "] error[Get \"" + silent_url + "\": "},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    int64_t id = static_cast<int64_t>(i) + 1;
    // The server's record grows over the whole test; this size marks where the requests of this
    // case begin.
    size_t seen_before = server_->Requests().size();
    msg::RpcResult reply = Add(id, c.urls, c.flag, c.loaded);
    // The reply only confirms that the task was accepted, so even a task that fails later gets 200
    // and ok.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.msg, "ok");
    EXPECT_TRUE(reply.result.value().is_null());
    PreloadUrlTaskDao row = Stored(id);
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(row.SuccessNum, c.success);
    EXPECT_EQ(row.FailNum, c.fail);
    EXPECT_EQ(row.Sucess_indexs, c.indexs);
    EXPECT_TRUE(row.EndTime.has_value());
    EXPECT_NE(log_.Out().find(c.log), std::string::npos) << log_.Out();

    std::vector<ReceivedRequest> seen = server_->Requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen_before));
    for (const ReceivedRequest& request : seen) {
      SCOPED_TRACE(request.target);
      EXPECT_EQ(request.Header("Host"), "site.example");
      EXPECT_EQ(request.peer, "127.0.0.1");
      // ADD fetches with GET, while CHECK and the loaded positions use HEAD with only-if-cached,
      // which asks a cache to answer from what it holds. The string_view compares the characters;
      // == on the plain pointers would compare addresses.
      if (std::string_view(c.flag) == "ADD") {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.Header("Accept-Encoding"), "gzip, deflate, br");
      } else {
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_EQ(request.Header("Cache-Control"), "only-if-cached");
      }
    }
    // Position 0 is the only loaded one inside the list, so /l1 and /l2 must not be requested.
    if (std::string_view(c.loaded) == "0,5") {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target, "/l0");
    }
  }
}

// The configured port cannot work, so one success shows that the URL's port was used. The Host
// header then carries that port too.
TEST_F(PreloadTest, TheUrlsPortWinsOverTheConfiguredOne) {
  tree_.node().config.web_http_port = 1;  // nothing listens there
  std::string url = "http://site.example:" + std::to_string(server_->port()) + "/p";
  ASSERT_EQ(Add(1, url, "ADD").status, 200);
  EXPECT_EQ(Stored(1).SuccessNum, 1);
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].Header("Host"),
            "site.example:" + std::to_string(server_->port()));
}

// The first two URLs finish and the third is sent slowly. The cancel must break it off, which
// gives 2 successes, 1 failure and no request for /u3 to /u9.
TEST_F(PreloadTest, CancelStopsTheBodyBeingRead) {
  server_->SetReply("/u2", {200, std::string(200, 'x'), {}, 20});  // 4 s when not stopped
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + Url("/u" + std::to_string(i));
  ASSERT_EQ(Add(9, ten, "ADD").status, 200);
  // Three recorded requests mean that /u2 is under way, as the URLs are asked for one after the
  // other.
  ASSERT_TRUE(WaitUntil([&] { return server_->Requests().size() == 3; }, seconds(5)));

  msg::RpcResult running = Call("get_preload_url_task", {{"node_task_id", 9}});
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.result.value()["status"], kPreloadRunning);  // stored 0, recorder in memory

  msg::RpcResult cancel = Call("cancel_preload_url_task", {{"node_task_id", 9}});
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.msg, "ok");
  // The limit of 3 s is shorter than the 4 s the body takes, so a task that read it to the end
  // would miss it.
  EXPECT_TRUE(WaitUntil([&] { return Row(9).Status == kPreloadCancelled; }, seconds(3)));
  PreloadUrlTaskDao row = Stored(9);
  EXPECT_EQ(row.Status, kPreloadCancelled);
  EXPECT_EQ(row.SuccessNum, 2);
  EXPECT_EQ(row.FailNum, 1);
  EXPECT_EQ(row.Sucess_indexs, "0,1");
  EXPECT_EQ(server_->Requests().size(), 3u);
  std::string out = log_.Out();
  EXPECT_NE(
      out.find("request url[" + Url("/u2") + "] error[node preload url task status is cancel.]"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("preload url task[9] canceled, fail num[1], success num[2]\n"),
            std::string::npos);
}

// The unknown flag makes the task fail at once, while the 1 s sweep leaves its outcome in memory
// for a time. A cancel in that gap is answered with 200 but must not turn the failed status into a
// cancelled one.
TEST_F(PreloadTest, CancelAfterTheEndKeepsTheOutcome) {
  tree_.node().config.timings.preload_sweep = 1;  // the cancel comes before the sweep
  ASSERT_EQ(Add(4, Url("/a"), "PUSH").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Call("cancel_preload_url_task", {{"node_task_id", 4}}).status, 200);
  EXPECT_EQ(Stored(4).Status, kPreloadFailed);
}

// CLEAN goes to the admin stub, not to the node's web server. Count 0 is one failure and count 3
// is one success, not three, since the task counts URLs and not purged objects.
TEST_F(PreloadTest, CleanCountsNothingPurgedAsFailure) {
  TorvelStub stub({tree_.root(), true, false, "admin", "test-admin-password", "{}"});
  ASSERT_TRUE(stub.started());
  struct Case {
    const char* count;
    int64_t success, fail;
  };
  int64_t id = 0;
  for (const Case& c : {Case{"0", 0, 1}, Case{"3", 1, 0}}) {
    SCOPED_TRACE(c.count);
    // Set before Add, because the task may ask the stub before Add returns.
    stub.SetReplies(R"({"clean_cache": {"status": "200", "fields": {"count": ")" +
                    std::string(c.count) + R"("}}})");
    ASSERT_EQ(Add(++id, "http://site.example", "CLEAN").status, 200);
    PreloadUrlTaskDao row = Stored(id);
    EXPECT_EQ(row.Status, kPreloadComplete);
    EXPECT_EQ(row.SuccessNum, c.success);
    EXPECT_EQ(row.FailNum, c.fail);
    std::vector<nlohmann::json> calls = stub.Calls();
    // The stub keeps its record over both cases, so the number of calls equals the id: 1, then 2.
    ASSERT_EQ(calls.size(), static_cast<size_t>(id));
    EXPECT_EQ(calls.back()["uri"], "/core.whm?whm_call=clean_cache&url=0http://site.example/");
  }
  EXPECT_NE(log_.Out().find("error[clean url count[0]]\n"), std::string::npos) << log_.Out();
  EXPECT_TRUE(server_->Requests().empty());
}

// The inserted row leaves the status to the column's default, which reads back as running. No task
// in memory knows the row, so the reply gives status 2 instead.
TEST_F(PreloadTest, QueryReportsAnInterruptedTaskAsFailed) {
  {
    std::unique_ptr<Db> db = std::move(Db::OpenFile(tree_.node().paths.Db())).value();
    ASSERT_TRUE(db->Run("insert into preload_url_task(id,start_time,success_num,success_indexs) "
                        "values(42,'2024-05-06 07:08:09',3,'0,1,2')")
                    .ok());
  }
  msg::RpcResult reply = Call("get_preload_url_task", {{"node_task_id", 42}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.msg, "ok");
  // The members arrive in the row's declared order (the decoded value keeps it).
  EXPECT_EQ(reply.result.value().dump(),
            R"({"id":42,"successNum":3,"failNum":0,"startTime":"2024-05-06 07:08:09",)"
            R"("endTime":null,"status":2,"successIndexs":"0,1,2"})");
  EXPECT_EQ(Row(42).Status, kPreloadRunning);  // the table is left as it is

  msg::RpcResult deleted = Call("del_preload_url_task", {{"node_task_id", 42}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.msg, "ok");
  msg::RpcResult missing = Call("get_preload_url_task", {{"node_task_id", 42}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.msg, "sql: no rows in result set");
  EXPECT_NE(log_.Out().find("query preload url task err[sql: no rows in result set]\n"),
            std::string::npos);
}

// Ids below 1 are refused, and the add for id 7 fails because a row with that id is already there.
// The other arguments are valid, so the id alone can be the reason.
TEST_F(PreloadTest, RejectedCalls) {
  {
    std::unique_ptr<Db> db = std::move(Db::OpenFile(tree_.node().paths.Db())).value();
    ASSERT_TRUE(db->Run("insert into preload_url_task(id) values(7)").ok());
  }
  struct Case {
    const char* call;
    int64_t id;
    const char* msg;
  };
  const Case cases[] = {
      {"add_preload_url_task", 0, "node task id < 1"},
      {"add_preload_url_task", 7, "add preload url task to db failed"},
      {"get_preload_url_task", 0, "query preload url task, node task id < 1"},
      {"cancel_preload_url_task", 0, "cancel preload url task, node task id < 1"},
      {"del_preload_url_task", 0, "del preload url task, node task id < 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.id));
    msg::RpcResult reply =
        Call(c.call, {{"node_task_id", c.id}, {"urls", Url("/a")}, {"flag", "ADD"}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.msg, c.msg);
    EXPECT_TRUE(reply.result.value().is_null());
  }
  EXPECT_NE(log_.Out().find("preload url task[7], save task to db error[add preload url task to "
                            "db failed]\n"),
            std::string::npos);
  // A refused add must leave nothing running, or a task would go on after its caller was told it
  // had failed.
  EXPECT_FALSE(tasks_->HasRecorder(7));
  EXPECT_TRUE(server_->Requests().empty());
}

// This refusal sends no reply, so the test uses the pair directly; the Call helper would report
// the silence as a failure.
TEST_F(PreloadTest, AddWithoutUrlsRepliesNothing) {
  pair_->Call(1, "add_preload_url_task", {{"node_task_id", 5}, {"flag", "ADD"}});
  ASSERT_TRUE(pair_->Pump());
  EXPECT_FALSE(pair_->Read(0.3).ok());
  EXPECT_NE(log_.Out().find("preload url task[5], url is empty.\n"), std::string::npos);
  EXPECT_FALSE(tasks_->HasRecorder(5));
}

}  // namespace
}  // namespace qv::test
