// An admin reply is read up to the XML nesting limit; a deeper one is
// refused before its records are read, as a reply that is not XML is.

#include <gtest/gtest.h>

#include "nested_text.h"
#include "util/xml_nesting.h"
#include "webadmin/records.h"
#include "webadmin/xml_reply.h"

namespace qv {
namespace {

// A reply whose elements nest `depth` levels in all, the root's included.
std::string Reply(int depth) {
  return R"(<op whm_version="1"><result status="200">)" + test::NestedElements(depth - 2) +
         "</result></op>";
}

TEST(ReplyNestingTest, DeeperThanTheLimitIsRefused) {
  struct Case {
    int depth;
    std::string outcome;
  } cases[] = {
      {kMaxXmlNesting, "200"},
      {kMaxXmlNesting + 1, "xml: elements nested deeper than 127 levels"},
      {1000000, "xml: elements nested deeper than 127 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    StatusResult result;
    Status status = DecodeReply(Reply(c.depth), "op", result);
    EXPECT_EQ(status.ok() ? result.Status : status.message(), c.outcome);
  }
}

}  // namespace
}  // namespace qv
