/*
 * Drives a DefenceLogShipper against a stub web server, which produces drill.log in var/, and an
 * upload server, which records what arrives. The first tests call one cycle, or only its sending
 * half, directly and check the signed request, the retries, the failures and the files left
 * behind. The last two run the shipper's endless task on a second thread and follow its progress
 * through the captured log, so they wait for a printed text before taking the next step.
 */
#include "services/defence_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "torvel_stub.h"
#include "upload_fixture.h"

namespace qv::test {
namespace {

using std::chrono::seconds;

// Members are built in the order they are declared, so counters_ exists before shipper_ takes it
// and outlives it. The shipper starts with an empty address, and a test that wants uploads calls
// setUrlAndFlag first.
class DefenceLogTest : public UploadFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UploadFixture::SetUp());
    stub_ = std::make_unique<TorvelStub>(TorvelStubOptions{
        tree_.root(), true, false, "admin", tree_.node().config.DefaultAdminPassword(), "{}"});
    ASSERT_TRUE(stub_->started());
  }

  size_t DrillCalls() const {
    size_t calls = 0;
    // The default "" lets a recorded call without a whm_call entry count as no match.
    for (const auto& call : stub_->Calls()) calls += call.value("whm_call", "") == "log_drill";
    return calls;
  }
  std::string Drill() const { return Var() + "drill.log"; }

  std::unique_ptr<TorvelStub> stub_;
  Counters counters_;
  DefenceLogShipper shipper_{tree_.node(), "", counters_};
};

TEST_F(DefenceLogTest, ACycleUploadsTheDrillLogSigned) {
  // Only the first placeholder is the user's id.
  ASSERT_TRUE(shipper_.setUrlAndFlag(server_->Url("/drill/{uid}/{uid}"), 60, "k3y").ok());
  CaptureLog log;
  Status status = shipper_.manage();
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(DrillCalls(), 1u);

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // md5("12_k3y_drill_log")
  EXPECT_EQ(requests[0].target,
            "/drill/12/{uid}?uid=12&sid=3&nid=7&skey=db51770bc8fdb2e974695990ee8a1138");
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].name, "upfile");
  EXPECT_EQ(requests[0].parts[0].filename, "drill.log.gz");
  EXPECT_EQ(Gunzip(requests[0].parts[0].data), "stub drill record\n");
  EXPECT_FALSE(FileExists(Drill()));
  EXPECT_FALSE(FileExists(Drill() + ".gz"));
  std::string out = log.Out();
  size_t produce = out.find("produce drill.log..\n");
  // The second search starts where the first text was found, which proves the order. If the first
  // text is missing, both positions are npos and the strict comparison fails, so absence is caught
  // too.
  EXPECT_LT(produce, out.find("sleep 3 second to send dirll.log file..\n", produce)) << out;
  EXPECT_EQ(out.find("k3y"), std::string::npos);
}

TEST_F(DefenceLogTest, FourFailedUploadsThenBothFilesGo) {
  RefusedPort refused;
  ASSERT_TRUE(
      shipper_.setUrlAndFlag("https://127.0.0.1:" + std::to_string(refused.port()) + "/d", 3, "k")
          .ok());
  // sendFile is called without the producing step, so the test writes the log itself.
  WriteText(Drill(), "record\n");
  CaptureLog log;
  Status status = shipper_.sendFile();
  EXPECT_FALSE(status.ok());  // no attempt got through
  EXPECT_FALSE(FileExists(Drill()));
  EXPECT_FALSE(FileExists(Drill() + ".gz"));
  std::string out = log.Out();
  EXPECT_NE(out.find("try[4] "), std::string::npos) << out;
  EXPECT_EQ(out.find("try[5]"), std::string::npos) << out;
  EXPECT_NE(out.find(",sleep 5 send..\n"), std::string::npos) << out;
  // The counter goes up once for each attempt, not once for each cycle: four tries give 4.
  EXPECT_NE(RenderMetrics(counters_.Families())
                .find("qvslave_log_upload_failures_total{kind=\"defence\"} 4\n"),
            std::string::npos);
}

// Each case stops the cycle at a later step. An empty address fails before the web server is
// asked, hence 0 drill calls; the other two fail after that one call.
TEST_F(DefenceLogTest, ACycleFailsBeforeUploading) {
  struct Case {
    const char* name;
    std::string url;
    std::string replies;
    bool drill_written_elsewhere;
    std::string error;
    size_t drill_calls;
  };
  const Case cases[] = {
      {"no address", "", "{}", false, "the send url is empty\n", 0},
      {"web server refuses", "https://127.0.0.1/d", R"({"log_drill":{"status":"500"}})", false,
       "torvel error", 1},
      {"no drill.log", "https://127.0.0.1/d", "{}", true, "the file[drill.log] is not exist", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->SetReplies(c.replies);
    // The stub keeps its calls from earlier cases, so only the difference belongs to this one.
    size_t before = DrillCalls();
    // The web server writes into var/; this shipper looks elsewhere.
    ScopedTempDir elsewhere;
    DefenceLogShipper shipper(tree_.node(), c.url,
                              c.drill_written_elsewhere ? elsewhere.path() + "/" : Var(), counters_);
    ASSERT_TRUE(shipper.setUrlAndFlag(c.url, 60, "k").ok());
    Status status = shipper.manage();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.error);
    EXPECT_EQ(DrillCalls() - before, c.drill_calls);
  }
  EXPECT_TRUE(server_->Requests().empty());
}

// Takes the task through three states: idle without an address, uploading repeatedly once it has
// one, and ending by itself when router_flag becomes 1.
TEST_F(DefenceLogTest, TheTaskSendsOnlyWhenConfiguredAndEndsOnACentreNode) {
  CaptureLog log;
  std::thread task([&] { shipper_.WaylandLog(); });
  auto count = [&](const std::string& text) {
    size_t n = 0;
    std::string out = log.Out();
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  // Unconfigured: it polls without asking the web server.
  bool polled = WaitUntil([&] { return count("WL") >= 3; }, seconds(10));
  EXPECT_TRUE(polled);
  EXPECT_EQ(DrillCalls(), 0u);

  ASSERT_TRUE(shipper_.setUrlAndFlag(server_->Url("/d"), 3, "k").ok());
  // A second upload shows that the task goes on after a cycle instead of stopping at one.
  EXPECT_TRUE(WaitUntil([&] { return server_->Requests().size() >= 2; }, seconds(20)));

  SetSetting("router_flag", "1");
  bool ended = WaitUntil([&] { return count("is center node. wayland exit\n") == 1; }, seconds(10));
  EXPECT_TRUE(ended);
  // Without this the join below would wait forever for a task that has not ended.
  if (!ended) shipper_.Stop();
  task.join();
}

// Op 61's request: one cycle at once on the task's own thread, however long
// its interval; a request during a cycle starts nothing more.
TEST_F(DefenceLogTest, SendNowRunsOneCycleAndNeverASecondAtOnce) {
  Config& config = tree_.node().config;
  config.timings.drill_idle = 3600;    // without a request the task would sleep on
  config.timings.drill_produce = 0.5;  // the cycle's wait for the web server's file
  ASSERT_TRUE(shipper_.setUrlAndFlag(server_->Url("/d"), 0, "k").ok());
  CaptureLog log;
  auto sleeps = [&] {  // "WL" ends each turn of the task before its sleep
    std::string out = log.Out();
    size_t n = 0;
    for (size_t at = out.find("WL"); at != std::string::npos; at = out.find("WL", at + 1)) ++n;
    return n;
  };
  std::thread task([&] { shipper_.WaylandLog(); });
  // One "WL" means the first turn is over and the task is in its 3600 second sleep, so a cycle
  // that follows within seconds can only come from SendNow.
  ASSERT_TRUE(WaitUntil([&] { return sleeps() == 1; }, seconds(10)));

  EXPECT_TRUE(shipper_.SendNow());
  // Waiting for this text places the next request inside the cycle's half-second wait; sent
  // earlier, it could arrive before the cycle had begun.
  bool producing = WaitUntil(
      [&] { return log.Out().find("produce drill.log..\n") != std::string::npos; }, seconds(10));
  EXPECT_TRUE(producing);
  EXPECT_FALSE(shipper_.SendNow());  // the cycle is in its wait for drill.log
  EXPECT_TRUE(WaitUntil([&] { return server_->Requests().size() == 1; }, seconds(10)));
  // The refused request left nothing behind: the task sleeps again and the
  // next request is taken.
  ASSERT_TRUE(WaitUntil([&] { return sleeps() == 2; }, seconds(10)));
  EXPECT_TRUE(shipper_.SendNow());
  EXPECT_TRUE(WaitUntil([&] { return server_->Requests().size() == 2; }, seconds(10)));

  shipper_.Stop();
  task.join();
  // Two accepted requests made two cycles, and the refused one asked the web server for nothing.
  EXPECT_EQ(DrillCalls(), 2u);
}

}  // namespace
}  // namespace qv::test
