// The node-wide files beside the node-group items.

#include "render/node_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Model 1 is the one value here that gives the response tag; 0 and 2 both fall back to request.
// The second argument, 30, lands outside that tag, directly under config.
TEST(NodeXmlTest, LogDrillMarksTheResponseOnlyForModelOne) {
  struct Case {
    int64_t model;
    const char* tag;
  };
  for (const Case& c : {Case{1, "response"}, Case{0, "request"}, Case{2, "request"}}) {
    EXPECT_EQ(LogDrillText(c.model, 30),
              std::string("<!--#start 200 -->\n<config>\n\t<") + c.tag +
                  ">\n\t\t<table name='BEGIN'>\n\t\t\t<chain  action='continue' >\n"
                  "\t\t\t\t<mark_flag log_drill='1' ></mark_flag>\n\t\t\t</chain>\n\t\t</table>\n\t</" +
                  c.tag + ">\n\t<log_drill>30</log_drill>\n</config>\n")
        << c.model;
  }
}

// The path holds the digest of prefix and uid joined without a separator, so a change to either
// argument moves the status path.
TEST(NodeXmlTest, MonitorRuleNamesTheStatusPathOfPrefixAndUid) {
  // MD5 of "qv_monitor_1234".
  EXPECT_EQ(MonitorRulesText("qv_monitor_", 1234),
            "<!--#start 500 -->\n"
            "<request action='vhs' >\n"
            "\t<table name='BEGIN'>\n"
            "\t\t<chain  action='continue' >\n"
            "\t\t<acl_path  path='/cdn_d954f5bfd66bd6a5427010d64df48909.status'></acl_path>\n"
            "\t\t<mark_stub_status  ></mark_stub_status>\n"
            "\t\t</chain>\n"
            "\t </table>\n"
            "\t </request>\n");
}

TEST(NodeXmlTest, IdentityFileEscapesItsValues) {
  EXPECT_EQ(NimbrexXmlText("77", "edge-6"),
            "<!--#start 200 -->\n<config>\n\t<nimbrex uid='77'/>\n\t<hostname>edge-6</hostname>\n"
            "</config>\n");
  // Both values carry markup here: a raw quote would end the single-quoted uid attribute, and a
  // raw closing tag would end hostname early.
  EXPECT_EQ(NimbrexXmlText("7'8", "a&b</hostname><x>"),
            "<!--#start 200 -->\n<config>\n\t<nimbrex uid='7&#39;8'/>\n"
            "\t<hostname>a&amp;b&lt;/hostname&gt;&lt;x&gt;</hostname>\n</config>\n");
}

}  // namespace
}  // namespace qv
