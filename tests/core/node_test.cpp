// The node context's settings cache and clock.

#include "core/node.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

TEST(SettingsCacheTest, NodeKindFollowsRouterFlag) {
  struct Case {
    const char* flag;  // nullptr: no such setting
    NodeKind kind;
  } cases[] = {{nullptr, NodeKind::kEdge},
               {"", NodeKind::kEdge},
               {"0", NodeKind::kEdge},
               {"1", NodeKind::kCenter},
               {"2", NodeKind::kFourLayer}};
  for (const Case& c : cases) {
    SettingsCache settings;
    // A null flag leaves the setting absent, while "" stores an empty value; both must give kEdge.
    if (c.flag) settings.Set("router_flag", c.flag);
    EXPECT_EQ(settings.Kind(), c.kind) << (c.flag ? c.flag : "missing");
  }
}

TEST(SettingsCacheTest, ReplaceAndEraseChangeWhatReadsSee) {
  SettingsCache settings;
  settings.Replace({{"skey", "k"}, {"sync_seq", "5"}});
  EXPECT_EQ(settings.Str("skey"), "k");
  EXPECT_EQ(settings.Int("sync_seq"), 5);
  settings.Erase("skey");
  EXPECT_EQ(settings.Str("skey"), "");
  // Str returns "" for an erased key, just as it would for a stored empty value, so only the whole
  // map shows that the entry is gone and sync_seq stayed.
  EXPECT_EQ(settings.Snapshot(), (SettingMap{{"sync_seq", "5"}}));
}

// Tests give the node a clock that records instead of sleeping.
class RecordingClock : public Clock {
 public:
  void Sleep(double seconds) const override { slept.push_back(seconds); }
  // Mutable because Sleep is const yet has to record each call.
  mutable std::vector<double> slept;
};

TEST(NodeTest, SleepsOnItsClock) {
  RecordingClock clock;
  // The node must use this very clock object, not a copy, or slept would stay empty below.
  Node node(Paths("/tree"), Config(), clock);
  node.Sleep(2.5);
  EXPECT_EQ(clock.slept, std::vector<double>{2.5});
  EXPECT_EQ(node.paths.Bin(), "/tree/bin/");
  // Set after construction, so MasterCaPath has to read the config at each call: a relative name
  // lands under the root's etc/, an absolute path comes back unchanged.
  node.config.master_ca_file = "ca.pem";
  EXPECT_EQ(node.MasterCaPath(), "/tree/etc/ca.pem");
  node.config.master_ca_file = "/abs/ca.pem";
  EXPECT_EQ(node.MasterCaPath(), "/abs/ca.pem");
}

}  // namespace
}  // namespace qv
