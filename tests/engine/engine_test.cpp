// The engine's jobs, sequence numbers and delayed rebuilds, driven directly
// with packages on a real database.

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "fake_clock.h"
#include "fake_driver.h"
#include "node_store.h"
#include "store/schema.h"
#include "store/settings.h"
#include "test_support.h"

namespace qv {
namespace {

constexpr uint16_t kOpNoHandler = 14;  // a record op without a handler
constexpr uint16_t kOpTest = 17;       // a record op given a test handler here

wire::Package Pkg(uint16_t op, int64_t seq, std::string body = "{}") {
  return wire::Package{op, seq, std::move(body)};
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::InitNodeStore(node()));
    driver_ = std::make_unique<test::FakeDriver>(node());
    engine_ = NewEngine();
    ASSERT_TRUE(engine_->LoadConfig().ok());  // as at the start of a cycle
  }

  // An engine on the same database and registry, as after a restart.
  std::unique_ptr<Engine> NewEngine() {
    auto engine = std::make_unique<Engine>(node(), *driver_, registry_, "cdn", counters_);
    engine->SetClock([this] { return now_; });
    return engine;
  }

  // The first column of every row of `sql`.
  std::vector<std::string> Column(const std::string& sql) {
    std::unique_ptr<Db> db = Db::Open(node().paths.Db());
    Result<Rows> rows = db->Query(sql);
    std::vector<std::string> values;
    while (rows.ok() && rows->Next()) {
      std::string value;
      EXPECT_TRUE(rows->Scan(value).ok());
      values.push_back(value);
    }
    return values;
  }
  std::vector<std::string> PendingSites() {
    return Column("select vhost || ':' || op from pending_site order by vhost");
  }

  Node& node() { return tree_.node(); }

  std::string Stored(const std::string& name) {
    std::unique_ptr<Db> db = Db::Open(node().paths.Db());
    std::string value;
    EXPECT_TRUE(db->QueryRow("select value from setting where name=?", {name}).Scan(value).ok());
    db->Close();
    return value;
  }

  void Run(const wire::Package& pkg) { ASSERT_TRUE(engine_->ProcessPackage(pkg).ok()); }

  test::InstallTree tree_;
  test::CaptureLog log_;
  int64_t now_ = 1000;
  Registry registry_;
  Counters counters_;
  std::unique_ptr<test::FakeDriver> driver_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, IncrementalCommandsMoveTheSyncNumber) {
  Run(Pkg(kOpNoHandler, 1));
  EXPECT_EQ(Stored("sync_seq"), "2");
  EXPECT_EQ(node().settings.Str("sync_seq"), "2");
  Run(Pkg(kOpNoHandler, 0));
  EXPECT_EQ(Stored("sync_seq"), "2");
  Run(Pkg(22, 99, "not json"));
  EXPECT_EQ(engine_->cfg().SyncSeq, 2);
}

TEST_F(EngineTest, FullSynchronisation) {
  Run(Pkg(100, 40, "not json"));
  EXPECT_EQ(engine_->sync(), 2);
  for (int offset = 1; offset <= 3; ++offset) Run(Pkg(kOpNoHandler, offset));
  EXPECT_EQ(engine_->cfg().FullSyncOffset, 3);
  Run(Pkg(102, 9));
  EXPECT_EQ(engine_->sync(), 0);
  EXPECT_EQ(Stored("full_sync_seq"), "0");
  EXPECT_EQ(Stored("full_sync_offset"), "0");
  EXPECT_EQ(Stored("sync_seq"), "9");
  Run(Pkg(kOpNoHandler, 9));
  EXPECT_EQ(Stored("sync_seq"), "10");
}

TEST_F(EngineTest, BrokenSequenceRulesStopWithStatusTwoAndCommitNothing) {
  Run(Pkg(kOpNoHandler, 1));
  EXPECT_EXIT((void)engine_->ProcessPackage(Pkg(kOpNoHandler, 7)), ::testing::ExitedWithCode(2),
              "sync_seq not eq pkg_seq");
  EXPECT_EXIT((void)engine_->ProcessPackage(Pkg(102, 9)), ::testing::ExitedWithCode(2),
              "full sync end must in fullsync model");
  Run(Pkg(100, 40));
  EXPECT_EXIT((void)engine_->ProcessPackage(Pkg(101, 41)), ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(Stored("sync_seq"), "2");
}

TEST_F(EngineTest, RollbackRestoresTheCommittedNumbers) {
  ASSERT_TRUE(registry_
                  .On(kOpTest,
                      [](Job& job) -> Status {
                        Result<Db*> db = job.GetDb();
                        if (!db.ok()) return db.status();
                        auto done =
                            (*db)->Exec("insert into black_list (ip) values (?)", {job.seq});
                        if (!done.ok()) return done.status();
                        return job.seq == 3 ? Status::Error("handler failed") : Status();
                      })
                  .ok());
  Run(Pkg(kOpNoHandler, 1));
  Run(Pkg(103, 0));
  Run(Pkg(kOpTest, 2));
  EXPECT_EQ(node().settings.Str("sync_seq"), "3");  // uncommitted, inside the batch
  Status failed = engine_->ProcessPackage(Pkg(kOpTest, 3));
  EXPECT_EQ(failed.message(), "handler failed");
  EXPECT_EQ(engine_->cfg().SyncSeq, 2);
  EXPECT_EQ(node().settings.Str("sync_seq"), "2");
  EXPECT_EQ(Stored("sync_seq"), "2");
  EXPECT_EQ(engine_->sync(), 0);
}

// The batch of a full synchronisation is committed once the handle has been
// handed out more than 1000 times (twice per job here); the commit holds the
// numbers of the synchronisation, also after an earlier one was rolled back.
TEST_F(EngineTest, FullSynchronisationBatchCommitsItsNumbersAfterARollback) {
  ASSERT_TRUE(registry_
                  .On(kOpTest,
                      [](Job& job) -> Status {
                        Result<Db*> db = job.GetDb();
                        if (!db.ok()) return db.status();
                        return job.seq < 0 ? Status::Error("handler failed") : Status();
                      })
                  .ok());
  Run(Pkg(100, 40));
  Run(Pkg(kOpTest, 1));
  EXPECT_FALSE(engine_->ProcessPackage(Pkg(kOpTest, -1)).ok());
  EXPECT_EQ(Stored("full_sync_seq"), "0");

  Run(Pkg(100, 40));
  for (int offset = 1; offset <= 600; ++offset) Run(Pkg(kOpTest, offset));
  EXPECT_EQ(Stored("full_sync_seq"), "40");
  EXPECT_EQ(Stored("full_sync_offset"), "500");
  EXPECT_EQ(Stored("sync_seq"), "0");
}

// A removal follows the commit that owes it: a failed job leaves the file,
// a batch removes at its commit, a file written again in the same
// transaction stays, and a removal a crash cut short is made at the next
// start.
TEST_F(EngineTest, RemovalsFollowTheirCommit) {
  std::string dir = node().paths.Ssl();
  struct Effects {
    std::string removed, written;
  };
  std::map<int64_t, Effects> by_seq = {
      {-1, {"gone", ""}}, {1, {"gone", ""}}, {2, {"again", "again"}}, {5, {"again", ""}}};
  ASSERT_TRUE(registry_
                  .On(kOpTest,
                      [&](Job& job) -> Status {
                        Result<Db*> db = job.GetDb();
                        if (!db.ok()) return db.status();
                        const Effects& e = by_seq.at(job.seq);
                        if (Status owed = job.RemoveAfterCommit(dir + e.removed); !owed.ok()) {
                          return owed;
                        }
                        if (job.seq < 0) return Status::Error("handler failed");
                        if (e.written.empty()) return {};
                        return WriteFileAtomic(dir + e.written, "new", 0600, (*db)->dirs());
                      })
                  .ok());
  auto exists = [&](const std::string& name) { return test::FileExists(dir + name); };
  test::WriteText(dir + "gone", "old");
  test::WriteText(dir + "again", "old");

  EXPECT_FALSE(engine_->ProcessPackage(Pkg(kOpTest, -1)).ok());
  EXPECT_TRUE(exists("gone"));
  EXPECT_TRUE(Column("select path from owed_removal").empty());

  Run(Pkg(100, 40));
  Run(Pkg(kOpTest, 1));
  Run(Pkg(kOpTest, 2));         // removes "again", then writes it anew
  EXPECT_TRUE(exists("gone"));  // the batch is not committed yet
  Run(Pkg(102, 5));
  EXPECT_FALSE(exists("gone"));
  EXPECT_EQ(test::ReadText(dir + "again"), "new");
  // Made and synced; the row leaves with the next commit.
  EXPECT_EQ(Column("select path from owed_removal"), std::vector<std::string>{dir + "gone"});
  Run(Pkg(kOpTest, 5));
  EXPECT_FALSE(exists("again"));
  EXPECT_EQ(Column("select path from owed_removal"), std::vector<std::string>{dir + "again"});

  test::WriteText(dir + "again", "left by a crash");
  engine_ = NewEngine();
  ASSERT_TRUE(engine_->FinishOwedRemovals().ok());
  EXPECT_FALSE(exists("again"));
  EXPECT_TRUE(Column("select path from owed_removal").empty());
  EXPECT_NE(log_.Out().find("remove [" + dir + "again] owed by the last run\n"), std::string::npos);
}

// Work a job runs beside its transaction ends before the commit.
TEST_F(EngineTest, WorkBesideAJobEndsBeforeItsCommit) {
  std::atomic<bool> done = false;
  ASSERT_TRUE(registry_
                  .On(kOpTest,
                      [&](Job& job) -> Status {
                        Result<Db*> db = job.GetDb();
                        if (!db.ok()) return db.status();
                        if (!(*db)->side_lane()) return Status::Error("no lane");
                        RunBeside((*db)->side_lane(), [&] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(50));
                          done = true;
                        });
                        return Status();
                      })
                  .ok());
  // A sink would wait for the work where it is queued; the log writer does not.
  SetLogSink(nullptr);
  Run(Pkg(kOpTest, 1));
  EXPECT_TRUE(done);
}

TEST_F(EngineTest, RegistrationErrors) {
  auto none = [](Job&, const msg::AddVhost&) { return Status(); };
  ASSERT_TRUE(registry_.On<msg::AddVhost>(none).ok());
  EXPECT_EQ(registry_.On<msg::AddVhost>(none).message(), "Can't overwrite global handler for op 6");
  EXPECT_EQ(registry_.On(70, [](Job&) { return Status(); }).message(),
            "Can't overwrite global handler for op 70");
  Status unknown = engine_->ProcessPackage(Pkg(70, 0, R"({"cmd":"engine-test-none"})"));
  EXPECT_EQ(unknown.message(), "cann't find command factory [engine-test-none]\n");
}

TEST_F(EngineTest, TypedHandlersGetTheirDecodedRecord) {
  std::string got;
  ASSERT_TRUE(registry_
                  .On<msg::AddVhost>([&](Job&, const msg::AddVhost& add) {
                    got = add.name;
                    return Status();
                  })
                  .ok());
  Run(Pkg(6, 0, R"({"name":"site1","Status":1})"));
  EXPECT_EQ(got, "site1");
  EXPECT_FALSE(engine_->ProcessPackage(Pkg(6, 0, R"({"name":5})")).ok());
}

// Two registries in one process: named commands of one are unknown to the other.
TEST_F(EngineTest, EachRegistryHasItsOwnCommands) {
  struct Data {
    int64_t id = 0;
    static constexpr auto Fields() { return std::tuple{json::Field("id", &Data::id)}; }
  };
  struct Recording : Command {
    Status FullSyncStart(Job&) override { return {}; }
    std::unique_ptr<msg::CommandData> NewCommandData() override {
      return std::make_unique<msg::CommandDataOf<Data>>();
    }
    Status Process(Job&, const msg::Command& command) override {
      ids.push_back(command.DataAs<Data>()->id);
      return {};
    }
    std::vector<int64_t> ids;
  };
  auto command = std::make_shared<Recording>();
  ASSERT_TRUE(registry_.AddCommand("addrouter", command).ok());
  EXPECT_EQ(registry_.AddCommand("addrouter", command).message(), "cmd [addrouter] is exsit\n");
  Run(Pkg(70, 0, R"({"cmd":"addrouter","data":{"id":4}})"));
  EXPECT_EQ(command->ids, std::vector<int64_t>{4});

  Registry other;
  Engine other_engine(node(), *driver_, other, "cdn", counters_);
  EXPECT_EQ(other_engine.ProcessPackage(Pkg(70, 0, R"({"cmd":"addrouter"})")).message(),
            "cann't find command factory [addrouter]\n");
}

struct TriggerCall {
  std::string vhost;
  int op;
  bool first_phase;
};

class DelayTest : public EngineTest {
 protected:
  void SetUp() override {
    node().config.timings.reload_retry = 0.05;
    EngineTest::SetUp();
    engine_->RegisterDelayTrigger(Trigger());
    engine_->StartReloads();
    ASSERT_TRUE(registry_
                    .On(kOpTest,
                        [this](Job& job) {
                          job.DelayVhost(next_site_, next_op_, next_delay_, false);
                          return fail_ ? Status::Error("handler failed") : Status();
                        })
                    .ok());
  }
  void TearDown() override {
    engine_.reset();  // its reloader calls the trigger
  }

  // Records both phases; the second runs on the reloader's thread.
  DelayedRunFunc Trigger() {
    return [this](const std::string& vhost, int op, Engine* e, bool) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({vhost, op, e != nullptr});
      if (e || refused_reloads_ == 0) return true;
      --refused_reloads_;
      return false;
    };
  }

  // The calls so far, once the reloads owed have been made.
  std::vector<TriggerCall> Calls(Engine& engine) {
    EXPECT_TRUE(engine.reloader().WaitIdle(10));
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<TriggerCall> Calls() { return Calls(*engine_); }

  std::vector<std::string> OwedReloads() {
    return Column("select name || ':' || op from owed_reload order by name");
  }

  // The value of the counters' line `sample`.
  std::string Sample(const std::string& sample) {
    std::string text = RenderMetrics(counters_.Families());
    size_t at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return "<no " + sample + ">";
    at += sample.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }

  // A command with Seq 0 (it moves no number) that schedules `site`.
  void Schedule(const std::string& site, int op, int64_t delay) {
    next_site_ = site;
    next_op_ = op;
    next_delay_ = delay;
    Run(Pkg(kOpTest, 0));
  }

  std::mutex mutex_;
  std::vector<TriggerCall> calls_;
  int refused_reloads_ = 0;  // the web server refuses that many reloads
  bool fail_ = false;
  std::string next_site_;
  int next_op_ = 0;
  int64_t next_delay_ = 0;
};

TEST_F(DelayTest, TwoCommandsForOneSiteGiveOneRebuildWithBothBits) {
  Schedule("site1", kRebuildAccess, 0);
  Schedule("site1", kRebuildSite, 0);
  now_ += 1;  // due: before the current second
  engine_->Trigger();
  std::vector<TriggerCall> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].vhost, "site1");
  EXPECT_EQ(calls[0].op, 3);
  EXPECT_TRUE(calls[0].first_phase);
  EXPECT_FALSE(calls[1].first_phase);
  EXPECT_EQ(calls[1].op, 3);
  engine_->FlushTrigger(true);
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_NE(log_.Err().find("delay vhost [site1] op [2]\n"), std::string::npos);
}

TEST_F(DelayTest, HeartbeatFlushesAtMostEveryInterval) {
  Schedule("site1", kRebuildSite, 2);
  now_ += 1;
  engine_->Trigger();  // not due yet and too soon after the last flush
  EXPECT_TRUE(Calls().empty());
  now_ += 5;
  engine_->Trigger();
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(DelayTest, AnEntryFarAheadIsFlushedAtTheNextFlush) {
  Schedule("site1", kRebuildSite, 60);
  now_ += 5;
  engine_->Trigger();
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(DelayTest, NothingIsRegisteredDuringAFullSync) {
  Run(Pkg(100, 40));
  Schedule("site1", kRebuildSite, 0);
  EXPECT_NE(log_.Err().find("delay vhost [site1] is fullSync,skip\n"), std::string::npos);
  Run(Pkg(102, 2));
  engine_->FlushTrigger(true);
  EXPECT_TRUE(Calls().empty());
}

// The end of a full synchronisation rebuilds every site itself: what was
// waiting before it is dropped, in memory and in the store.
TEST_F(DelayTest, AFullSyncDropsTheRebuildsWaitingBeforeIt) {
  Schedule("site1", kRebuildSite, 60);
  ASSERT_EQ(PendingSites(), std::vector<std::string>{"site1:2"});
  Run(Pkg(100, 40));
  Run(Pkg(102, 2));
  EXPECT_TRUE(PendingSites().empty());
  engine_->FlushTrigger(true);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DelayTest, NoFlushWhileABatchTransactionIsOpen) {
  Schedule("site1", kRebuildSite, 0);
  Run(Pkg(103, 0));
  Run(Pkg(kOpNoHandler, 1));  // a numbered command opens the batch transaction
  engine_->FlushTrigger(true);
  EXPECT_TRUE(Calls().empty());
  Run(Pkg(104, 0));
  Run(Pkg(kOpNoHandler, 2));  // normal mode again: commits
  engine_->FlushTrigger(true);
  EXPECT_EQ(Calls().size(), 2u);
}

// A rebuild asked for by a committed job survives a restart of the agent
// until a flush has run it, and the reload it owes until the web server
// took it.
TEST_F(DelayTest, PendingRebuildsAndOwedReloadsAreStoredUntilDone) {
  Schedule("site1", kRebuildAccess, 0);
  Schedule("site1", kRebuildSite, 0);
  Schedule("site2", kRebuildAccess, 0);
  EXPECT_EQ(PendingSites(), (std::vector<std::string>{"site1:3", "site2:1"}));
  engine_.reset();  // killed before any flush

  engine_ = NewEngine();
  engine_->RegisterDelayTrigger([this](const std::string& vhost, int op, Engine* e, bool) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({vhost, op, e != nullptr});
    return e != nullptr;  // the web server refuses every reload
  });
  engine_->StartReloads();
  ASSERT_TRUE(engine_->LoadPendingSites().ok());
  engine_->FlushTrigger(false);
  EXPECT_FALSE(engine_->reloader().WaitIdle(0.3));
  EXPECT_TRUE(PendingSites().empty());
  EXPECT_EQ(OwedReloads(), (std::vector<std::string>{"site1:3", "site2:1"}));
  engine_.reset();  // killed while the web server refused

  std::unique_ptr<Engine> restarted = NewEngine();
  restarted->RegisterDelayTrigger(Trigger());
  restarted->StartReloads();
  std::vector<TriggerCall> calls = Calls(*restarted);
  restarted.reset();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[0].vhost, "site1");
  EXPECT_EQ(calls[0].op, 3);
  EXPECT_TRUE(calls[0].first_phase);
  EXPECT_EQ(calls[1].vhost, "site2");
  EXPECT_EQ(calls.back().vhost, "site2");
  EXPECT_FALSE(calls.back().first_phase);
  EXPECT_TRUE(OwedReloads().empty());
}

// A reload the web server refused is made again without a second rebuild,
// and a new rebuild of the same site while it is owed adds to it.
TEST_F(DelayTest, ARefusedReloadIsMadeAgainAlone) {
  refused_reloads_ = 2;
  Schedule("site1", kRebuildSite, 0);
  engine_->FlushTrigger(true);
  std::vector<TriggerCall> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].first_phase);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(calls[i].vhost, "site1");
    EXPECT_EQ(calls[i].op, kRebuildSite);
    EXPECT_FALSE(calls[i].first_phase);
  }
  EXPECT_TRUE(OwedReloads().empty());
  EXPECT_TRUE(PendingSites().empty());
  engine_->FlushTrigger(true);
  EXPECT_EQ(Calls().size(), 4u);
}

// A committed command is timed and is the last commit at the engine's time;
// only a flush with a site due is timed; every reload call is timed, and
// only one the web server took is the last success.
TEST_F(DelayTest, CommitsFlushesAndReloadsAreTimed) {
  const int64_t before = std::time(nullptr);
  refused_reloads_ = 1;
  engine_->FlushTrigger(true);
  EXPECT_EQ(Sample("qvslave_flush_seconds_count"), "0");
  EXPECT_EQ(Sample("qvslave_last_commit_timestamp_seconds"), "0");

  now_ = 1234;
  Schedule("site1", kRebuildSite, 0);
  EXPECT_EQ(Sample("qvslave_command_apply_seconds_count"), "1");
  EXPECT_EQ(Sample("qvslave_last_commit_timestamp_seconds"), "1234");
  EXPECT_EQ(Sample("qvslave_last_reload_success_timestamp_seconds"), "0");

  engine_->FlushTrigger(true);
  ASSERT_EQ(Calls().size(), 3u);  // the build, the refused reload, the reload
  EXPECT_EQ(Sample("qvslave_flush_seconds_count"), "1");
  EXPECT_EQ(Sample("qvslave_reload_seconds_count"), "2");
  EXPECT_GE(std::stoll(Sample("qvslave_last_reload_success_timestamp_seconds")), before);
  EXPECT_EQ(Sample("qvslave_last_commit_timestamp_seconds"), "1234") << "a flush is no command";
}

// The reloader times a reload on the node's clock, whatever seconds the
// engine's own times are given.
class ClockedDelayTest : public DelayTest {
 protected:
  void SetUp() override {
    node().clock = &clock_;
    DelayTest::SetUp();
  }
  void TearDown() override {
    DelayTest::TearDown();
    node().clock = &Clock::Real();
  }
  test::FakeClock clock_{1797409200};
};

TEST_F(ClockedDelayTest, AReloadIsTimedOnTheNodesClock) {
  Schedule("site1", kRebuildSite, 0);
  clock_.Advance(5);
  engine_->FlushTrigger(true);
  ASSERT_EQ(Calls().size(), 2u);  // the build, the reload
  EXPECT_EQ(Sample("qvslave_last_reload_success_timestamp_seconds"), "1797409205");
  EXPECT_EQ(Sample("qvslave_last_commit_timestamp_seconds"), "1000");
}

// Opens the engine's handles with foreign keys enforced, so that a dangling
// row written in a flush makes its commit fail.
class StrictDriver final : public Driver {
 public:
  explicit StrictDriver(Driver& inner) : inner_(inner) {}
  Status LoadConfig(EngineConfig& cfg) override { return inner_.LoadConfig(cfg); }
  Status LoginResult(const msg::LoginResult& result) override { return inner_.LoginResult(result); }
  Result<std::unique_ptr<Db>> OpenDb() override {
    Result<std::unique_ptr<Db>> db = inner_.OpenDb();
    if (db.ok()) {
      EXPECT_TRUE((*db)->Run("PRAGMA foreign_keys=ON").ok());
    }
    return db;
  }
  Status SaveSeq(Job& job, int64_t full_seq, int64_t full_offset, int64_t sync_seq) override {
    return inner_.SaveSeq(job, full_seq, full_offset, sync_seq);
  }
  std::string Version() override { return inner_.Version(); }

 private:
  Driver& inner_;
};

// A flush whose commit fails makes no reload, counts nothing as done and
// keeps its sites pending; the next flush builds them again.
TEST_F(DelayTest, AFailedFlushCommitKeepsItsSitesForTheNextFlush) {
  struct Case {
    const char* name;
    int failing_flushes;
    std::vector<std::string> pending_after_first;
    size_t builds_counted_after_first;
  };
  const Case cases[] = {
      {"commit succeeds", 0, {}, 1},
      {"first commit fails", 1, {"site1:2"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::unique_ptr<Db> db = Db::Open(node().paths.Db());
      ASSERT_TRUE(db->Run("create table if not exists flush_guard(id integer primary key);"
                          "create table if not exists flush_ref(guard integer references "
                          "flush_guard(id) deferrable initially deferred)")
                      .ok());
    }
    StrictDriver strict(*driver_);
    engine_ = std::make_unique<Engine>(node(), strict, registry_, "cdn", counters_);
    engine_->SetClock([this] { return now_; });
    ASSERT_TRUE(engine_->LoadConfig().ok());
    int failing = c.failing_flushes;
    size_t counted = 0;
    std::vector<std::string> built;
    engine_->RegisterDelayTrigger([&](const std::string& vhost, int, Engine* e, bool) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!e) {
        calls_.push_back({vhost, 0, false});
        return true;
      }
      built.push_back(vhost);
      e->AssertJobsHeld();
      if (failing > 0) {
        --failing;
        EXPECT_TRUE((*e->GetDb())->Run("insert into flush_ref values(7)").ok());
      }
      e->AfterFlushCommit([&counted] { ++counted; });
      return true;
    });
    engine_->StartReloads();
    calls_.clear();
    Schedule("site1", kRebuildSite, 0);

    engine_->FlushTrigger(true);
    EXPECT_EQ(built, std::vector<std::string>{"site1"});
    EXPECT_EQ(PendingSites(), c.pending_after_first);
    EXPECT_EQ(counted, c.builds_counted_after_first);
    EXPECT_EQ(Calls().size(), c.failing_flushes ? 0u : 1u);
    EXPECT_TRUE(OwedReloads().empty());  // made, or never owed

    engine_->FlushTrigger(true);  // builds again only what the failed commit lost
    EXPECT_EQ(built.size(), 1u + c.failing_flushes);
    EXPECT_TRUE(PendingSites().empty());
    EXPECT_EQ(counted, 1u);
    EXPECT_EQ(Calls().size(), 1u);
    engine_.reset();
  }
}

TEST_F(DelayTest, AFailedJobStoresNoPendingRebuild) {
  fail_ = true;
  EXPECT_FALSE(engine_->ProcessPackage(Pkg(kOpTest, 0)).ok());
  EXPECT_TRUE(PendingSites().empty());
}

}  // namespace
}  // namespace qv
