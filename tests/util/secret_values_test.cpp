#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/log.h"

namespace qv {
namespace {

using Values = std::vector<std::string>;

// The values found are exactly those MaskSecrets hides, so that a tool can
// hide them again where they reappear outside the JSON text.
TEST(SecretValuesTest, FindsWhatMaskSecretsHides) {
  struct Case {
    const char* json;
    Values values;
  } cases[] = {
      {R"({"SignKey":"s1","name":"open"})", {"s1"}},
      {R"({"a":{"passwd":"p1"},"list":[{"SALT":"x2"}]})", {"p1", "x2"}},
      // A string value holding JSON, as an item or a domain setting does.
      {R"({"value":"{\"sslkey\":\"k3\"}"})", {"k3"}},
      {R"({"key":"","skey":7,"keys":"not-a-secret"})", {}},
      {R"(["key","v"])", {}},
      {"not json at all", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecretValues(c.json), c.values) << c.json;
    for (const std::string& value : c.values) {
      EXPECT_EQ(MaskSecrets(c.json).find(value), std::string::npos) << c.json;
    }
  }
}

// Every occurrence goes, longer values first, and a value that the mask
// itself holds ("*") is masked once per occurrence rather than for ever.
TEST(MaskValuesTest, MasksEveryOccurrenceOnce) {
  struct {
    std::string text;
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {"pw=* and *", {"*"}, "pw=****** and ******"},
      {"k=abcd, abc", {"abc", "abcd"}, "k=******, ******"},
      {"**", {"*", ""}, "************"},
      {"nothing here", {"x1"}, "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskValues(c.text, c.values), c.want) << c.text;
}

}  // namespace
}  // namespace qv
