// Nesting limits of the readers of peer input: a text nested exactly as deep
// as its limit is read, one level more is refused as a malformed text is,
// and a million levels end the same way without exhausting the stack.

#include <gtest/gtest.h>

#include <functional>

#include "json_reference.h"
#include "nested_text.h"
#include "util/json.h"
#include "util/log.h"
#include "util/xml_json.h"
#include "util/xml_nesting.h"

namespace qv {
namespace {

constexpr int kMillion = 1000000;

using test::NestedArrays;
using test::NestedElements;
using test::NestedObjects;

std::string Outcome(const Status& status) { return status.ok() ? "ok" : status.message(); }

struct Reader {
  const char* name;
  int limit;
  std::function<std::string(int depth)> text;  // nested `depth` levels in all
  std::function<std::string(std::string_view text)> read;
  std::string accepted;
  std::string refused;
};

const std::string kJsonRefusal = "nesting deeper than 256 levels";

std::vector<Reader> Readers() {
  using json::records::Mixed;
  auto decode = [](std::string_view text) {
    Mixed record;
    return Outcome(json::Decode(text, record));
  };
  return {
      {"ParseArrays", json::kMaxNesting, NestedArrays,
       [](std::string_view text) { return Outcome(json::Parse(text).status()); }, "ok",
       kJsonRefusal},
      {"ParseObjects", json::kMaxNesting, NestedObjects,
       [](std::string_view text) { return Outcome(json::Parse(text).status()); }, "ok",
       kJsonRefusal},
      {"ParseSortedObjects", json::kMaxNesting, NestedObjects,
       [](std::string_view text) { return Outcome(json::ParseSorted(text).status()); }, "ok",
       kJsonRefusal},
      // A field that takes any value, as an RPC's "args" does.
      {"DecodeAnyValue", json::kMaxNesting,
       [](int depth) { return R"({"id":3,"any":)" + NestedObjects(depth - 1) + "}"; }, decode, "ok",
       kJsonRefusal},
      // The refusal comes before the field's type is looked at.
      {"DecodeStringField", json::kMaxNesting,
       [](int depth) { return R"({"first":)" + NestedArrays(depth - 1) + "}"; }, decode,
       R"(field "first": cannot decode array into string)", kJsonRefusal},
      // A refused text holds no secrets, as one that is not JSON.
      {"SecretValues", json::kMaxNesting,
       [](int depth) { return R"({"skey":"s1","deep":)" + NestedArrays(depth - 1) + "}"; },
       [](std::string_view text) {
         std::vector<std::string> values = SecretValues(text);
         return values.empty() ? std::string() : values[0];
       },
       "s1", ""},
      {"XmlToJson", kMaxXmlNesting, NestedElements,
       [](std::string_view text) { return Outcome(XmlToJson(text).status()); }, "ok",
       "xml: elements nested deeper than 127 levels"},
  };
}

TEST(NestingTest, EachReaderTakesItsLimitAndRefusesDeeper) {
  for (const Reader& reader : Readers()) {
    SCOPED_TRACE(reader.name);
    EXPECT_EQ(reader.read(reader.text(reader.limit)), reader.accepted);
    EXPECT_EQ(reader.read(reader.text(reader.limit + 1)), reader.refused);
    EXPECT_EQ(reader.read(reader.text(kMillion)), reader.refused);
  }
}

// Masking reads a body as text: a deep one keeps every byte but the secrets.
TEST(NestingTest, MaskingKeepsADeepBody) {
  std::string body = R"({"name":)" + NestedArrays(kMillion) + R"(,"skey":"s1"})";
  std::string masked = R"({"name":)" + NestedArrays(kMillion) + R"(,"skey":"******"})";
  EXPECT_EQ(MaskSecrets(body), masked);
}

// Converted to JSON, every element level of the deepest reply taken becomes
// an object and a list, and the deepest element's repeated attribute one
// list more: the text is still within the JSON limit.
TEST(NestingTest, TheDeepestConvertedReplyIsReadAsJson) {
  std::string xml;
  for (int i = 1; i < kMaxXmlNesting; ++i) xml += "<a><a/>";
  xml += R"(<a x="1" x="2"/>)";
  for (int i = 1; i < kMaxXmlNesting; ++i) xml += "</a>";
  Result<std::string> converted = XmlToJson(xml);
  ASSERT_TRUE(converted.ok()) << converted.status().message();
  EXPECT_TRUE(json::Parse(*converted).ok());
}

}  // namespace
}  // namespace qv
