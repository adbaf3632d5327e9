// The verdict of the status page: each rule at its limit and just past it,
// the worst rule winning, and the reasons in words.

#include "services/status_verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

// Chosen so that kNow lies 9200 seconds later, which the case without any login expects to read as
// 2h 33m 20s.
constexpr int64_t kStarted = 1797400000;
// Judge takes the time as an argument, so ages are exact to the second whenever the test runs. The
// UTC times in the expected reasons are offsets from this value: kNow - 30 is 08:19:30 and kNow -
// 100 is 08:18:20.
constexpr int64_t kNow = 1797409200;  // 2026-12-16 08:20:00 UTC

// Logged in, nothing owed, nothing failed.
Counters::Snapshot Well() {
  Counters::Snapshot c;
  c.connected = true;
  // A case that clears connected must move link_since too, or the outage would count from here and
  // be 9190 seconds long.
  c.link_since = kStarted + 10;
  return c;
}

// Each case changes a fresh Well() snapshot, so exactly one rule is in play and at most one reason
// may come back.
TEST(StatusVerdictTest, EachRuleAtItsLimit) {
  struct Case {
    const char* name;
    std::function<void(Counters::Snapshot&)> set;
    Health health;
    std::string reason;  // a part of the one reason; "" when none
  };
  const Case cases[] = {
      {"well", [](Counters::Snapshot&) {}, Health::kHealthy, ""},
      {"store broken",
       [](Counters::Snapshot& c) {
         c.store_ok = false;
         c.store = {"/x/etc/vhs.db: file is not a database", kNow - 5};
       },
       Health::kFailing, "the store is broken: /x/etc/vhs.db: file is not a database"},
      {"store mended, its last error kept",
       [](Counters::Snapshot& c) {
         // Only the error text is set and store_ok keeps its value: a recorded message alone must
         // not fail the store.
         c.store = {"/x/etc/vhs.db: disk I/O error", kNow - 5};
       },
       Health::kHealthy, ""},
      {"a command failed once",
       [](Counters::Snapshot& c) {
         // Op 6, seq 3, failed once, since kNow - 30. The command error below carries the same "op
         // 6 seq 3", which is what lets its text appear in brackets.
         c.failing = {6, 3, 1, kNow - 30};
         c.command = {"op 6 seq 3", kNow - 30, "path name [../x] refused"};
       },
       Health::kFailing,
       "command op 6 seq 3 keeps failing: 1 time in a row since 2026-12-16 08:19:30 UTC "
       "(path name [../x] refused)"},
      {"another command's error is not this one's",
       [](Counters::Snapshot& c) {
         // Four failures want the plural "times", where the single one above wants "time".
         c.failing = {6, 3, 4, kNow - 30};
         c.command = {"op 17", kNow - 10, "other"};
       },
       Health::kFailing, "command op 6 seq 3 keeps failing: 4 times in a row since"},
      {"disconnected for just under 5 minutes",
       [](Counters::Snapshot& c) {
         c.connected = false;
         c.link_since = kNow - 299;
       },
       Health::kHealthy, ""},
      {"disconnected for 5 minutes, with the login error",
       [](Counters::Snapshot& c) {
         c.connected = false;
         // The limit is inclusive: 299 seconds is still healthy, 300 already fails. The login
         // error is 20 seconds old, so it falls within the outage and is quoted.
         c.link_since = kNow - 300;
         c.login = {"login", kNow - 20, "connect websock failed error [connection refused]"};
       },
       Health::kFailing,
       "no connection to the master for 5m 0s (connect websock failed error [connection refused])"},
      {"no login since the start",
       [](Counters::Snapshot& c) {
         c.connected = false;
         // Zero means no login yet, so the outage is counted from kStarted instead.
         c.link_since = 0;
       },
       Health::kFailing, "no connection to the master for 2h 33m 20s"},
      {"a login error from before the disconnect is not its reason",
       [](Counters::Snapshot& c) {
         c.connected = false;
         c.link_since = kNow - 400;
         c.login = {"login", kNow - 500, "old"};
       },
       Health::kFailing, "no connection to the master for 6m 40s"},
      {"reloads owed for a minute",
       [](Counters::Snapshot& c) {
         c.owed_reloads = 2;
         // Here the limit itself still passes and 61 seconds is the first to degrade, unlike the
         // disconnection rule.
         c.owed_since = kNow - 60;
       },
       Health::kHealthy, ""},
      {"reloads owed for longer, with the last failure",
       [](Counters::Snapshot& c) {
         c.owed_reloads = 2;
         c.owed_since = kNow - 61;
         c.reload = {"shop.example", kNow - 5, "code[500]!=200"};
       },
       Health::kDegraded,
       "2 web server reloads owed for 1m 1s (last failure: shop.example: code[500]!=200)"},
      {"rebuilds pending long but draining",
       [](Counters::Snapshot& c) {
         c.pending_sites = 3;
         c.pending_since = kNow - 600;
         // A rebuild that succeeded 20 seconds ago shows the queue is moving, so even ten minutes
         // of pending sites stay healthy.
         c.last_rebuild = kNow - 20;
       },
       Health::kHealthy, ""},
      {"rebuilds pending without one succeeding",
       [](Counters::Snapshot& c) {
         c.pending_sites = 1;
         // Both ages must be past the minute: the oldest pending site and the last successful
         // rebuild.
         c.pending_since = kNow - 61;
         c.last_rebuild = kNow - 61;
       },
       Health::kDegraded,
       "1 site rebuild pending for 1m 1s and no rebuild succeeded in the last 1m 0s"},
      {"an upload failed, then one succeeded",
       [](Counters::Snapshot& c) {
         c.upload[0] = {"access log", kNow - 100, "refused"};
         c.last_upload[0] = kNow - 50;
       },
       Health::kHealthy, ""},
      {"the last upload failed",
       [](Counters::Snapshot& c) {
         c.upload[1] = {"defence log", kNow - 100, "connection refused"};
         // The last success is older than the failure at kNow - 100, so the failure stands, and
         // the reason dates it from that failure. In the case before, the success came later and
         // cleared it.
         c.last_upload[1] = kNow - 200;
       },
       Health::kDegraded,
       "defence log uploads fail since 2026-12-16 08:18:20 UTC (connection refused)"},
      {"a file refused within 10 minutes",
       [](Counters::Snapshot& c) {
         c.refused_file = {"blog.example", kNow - 599, "line 1: <"};
       },
       Health::kDegraded, "a file of site blog.example was refused 9m 59s ago (line 1: <)"},
      {"a file refused 10 minutes ago",
       [](Counters::Snapshot& c) {
         // At exactly 600 seconds the refusal has aged out; at 599 it still counted.
         c.refused_file = {"blog.example", kNow - 600};
       },
       Health::kHealthy, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counters::Snapshot snap = Well();
    c.set(snap);
    Verdict verdict = Judge(snap, kStarted, kNow);
    EXPECT_EQ(HealthName(verdict.health), HealthName(c.health));
    if (c.reason.empty()) {
      // The streamed message is evaluated only when the expectation fails, so front() is not
      // reached on an empty list.
      EXPECT_TRUE(verdict.reasons.empty()) << verdict.reasons.front();
    } else {
      // Has to be fatal because the next line indexes the list; a wrong count therefore ends the
      // test and skips the remaining cases.
      ASSERT_EQ(verdict.reasons.size(), 1u);
      EXPECT_NE(verdict.reasons[0].find(c.reason), std::string::npos) << verdict.reasons[0];
    }
  }
}

// Every reason is given, failing ones first; the worst names the verdict.
TEST(StatusVerdictTest, TheWorstRuleWinsAndEveryReasonIsGiven) {
  Counters::Snapshot snap = Well();
  snap.refused_file = {"blog.example", kNow - 10};
  snap.store_ok = false;
  snap.store = {"/x/etc/vhs.db: disk I/O error", kNow - 5};
  Verdict verdict = Judge(snap, kStarted, kNow);
  EXPECT_EQ(verdict.health, Health::kFailing);
  ASSERT_EQ(verdict.reasons.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(verdict.reasons[0].rfind("the store is broken", 0), 0u) << verdict.reasons[0];
  EXPECT_EQ(verdict.reasons[1].rfind("a file of site", 0), 0u) << verdict.reasons[1];

  // The store's error text stays in the snapshot; with store_ok back, only the refused file is
  // left to degrade the verdict.
  snap.store_ok = true;
  EXPECT_EQ(Judge(snap, kStarted, kNow).health, Health::kDegraded);
  // The same snapshot later: the refusal has aged out.
  EXPECT_EQ(Judge(snap, kStarted, kNow + kRefusedFileWindow).health, Health::kHealthy);
}

}  // namespace
}  // namespace qv
