#include "util/json_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "json_reference.h"
#include "util/json.h"

namespace qv::json {
namespace {

using records::Inner;
using records::Shape;

struct Text {
  std::string_view text;
  bool plain;  // the plain reader takes all of it; any other goes to the tree
};

// A text the plain reader takes must decode from the tree, into a copy of
// the same `seed`, to the same value.
template <class T>
void ExpectPlainAsTree(const T& seed, std::initializer_list<Text> texts) {
  auto written = [](const T& value) {
    if constexpr (std::is_same_v<T, Value>) {
      return Shape(value);  // with the kind of every number
    } else {
      return Encode(value);
    }
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.text);
    T plain = seed, tree = seed;
    PlainReader in(t.text);
    bool taken = detail::ReadPlain(in, plain) && in.AtEnd();
    EXPECT_EQ(taken, t.plain);
    if (!taken) continue;
    Result<Value> parsed = Parse(t.text);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    Status decoded = DecodeValue(*parsed, tree);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(written(plain), written(tree));
  }
}

// One row per codec; null leaves every kind as it was.
TEST(JsonCodecTest, PlainTextsReadAsTheTreeDecodesThem) {
  ExpectPlainAsTree(true, {{"false", true},
                           {" true ", true},
                           {"null", true},
                           {"1", false},
                           {R"("true")", false},
                           {"tru", false}});
  ExpectPlainAsTree(int32_t{7}, {{"-2147483648", true},
                                 {"2147483647", true},
                                 {"-0", true},
                                 {"null", true},
                                 {"2147483648", false},
                                 {"-2147483649", false},
                                 {"1.0", false},
                                 {"1e2", false},
                                 {"01", false},
                                 {R"("1")", false}});
  ExpectPlainAsTree(uint16_t{8}, {{"65535", true}, {"0", true}, {"65536", false}, {"-1", false}});
  ExpectPlainAsTree(int64_t{7}, {{"-123456789012345678", true},
                                 {"-9223372036854775808", false},
                                 {"1234567890123456789", false}});
  ExpectPlainAsTree(uint64_t{9}, {{"123456789012345678", true}, {"18446744073709551615", false}});
  ExpectPlainAsTree(0.5, {{"null", true}, {"1.5", false}, {"2", false}});
  ExpectPlainAsTree(std::string("old"), {{R"("a\"b\n\/")", true},
                                         {"\"caf\xc3\xa9\"", true},
                                         {"null", true},
                                         {R"("")", true},
                                         {R"("\u0041")", false},
                                         {"\"\xff\"", false},
                                         {"\"a\tb\"", false},
                                         {"1", false},
                                         {"[]", false}});
  ExpectPlainAsTree(Value::object({{"old", 1}}), {{R"({"b":[1,{"c":null}],"b":-2})", true},
                                                  {R"([true,-1,"x",18])", true},
                                                  {"null", true},
                                                  {"1.5", false},
                                                  {R"({"a":1} x)", false}});
  ExpectPlainAsTree(Inner{9, "inner"}, {{R"({"n":1,"s":"x"})", true},
                                        {R"({"N":2})", true},
                                        {"{}", true},
                                        {R"({"n":null})", true},
                                        {R"({"other":[1,{"a":2}],"n":3})", true},
                                        {R"({"n":1,"n":2})", false},
                                        {R"({"other":1.5})", false},
                                        {R"({"n":"1"})", false},
                                        {"[]", false},
                                        {R"({"n":1,})", false}});
  ExpectPlainAsTree(std::optional<Inner>(Inner{1, "maybe"}),
                    {{R"({"s":"x"})", true}, {"null", true}, {"5", false}});
  ExpectPlainAsTree(std::vector<std::string>{"old"}, {{"[]", true},
                                                      {R"(["a","b"])", true},
                                                      {R"(["a",null])", true},
                                                      {"[1]", false},
                                                      {R"("a")", false},
                                                      {R"(["a",])", false}});
  ExpectPlainAsTree(std::vector<int64_t>{5}, {{"[1,-2,null]", true}, {"[1.5]", false}});
  ExpectPlainAsTree(std::map<std::string, int64_t>{{"old", 1}},
                    {{"null", true}, {R"({"a":1})", false}});
  ExpectPlainAsTree(AnyValue(Value::object({{"old", 1}})), {{"null", true}, {R"({"a":1})", false}});
}

}  // namespace
}  // namespace qv::json
