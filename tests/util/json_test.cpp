#include "util/json.h"

#include <gtest/gtest.h>

#include <optional>

#include "json_reference.h"

namespace qv::json {
namespace {

using records::Inner;
using records::Mixed;
using records::Shape;

// "id" and "ID" fold to the same key: an exact match must win.
struct Sample {
  std::string first;
  Inner inner;
  int64_t id = 0;
  int64_t upper_id = 0;
  int32_t small = 0;
  uint16_t port = 0;
  uint64_t big = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> list;
  std::optional<Inner> maybe;
  std::map<std::string, int64_t> counts;
  std::unique_ptr<Inner> owned;
  Value any;
  static constexpr auto Fields() {
    return std::tuple{Field("first", &Sample::first), Embed(&Sample::inner),
                      Field("id", &Sample::id),       Field("ID", &Sample::upper_id),
                      Field("small", &Sample::small), Field("port", &Sample::port),
                      Field("big", &Sample::big),     Field("flag", &Sample::flag),
                      Field("ratio", &Sample::ratio), Field("list", &Sample::list),
                      Field("maybe", &Sample::maybe), Field("counts", &Sample::counts),
                      Field("owned", &Sample::owned), Field("any", &Sample::any)};
  }
};

TEST(JsonDecodeTest, KeyMatching) {
  struct Case {
    const char* text;
    int64_t id;
    int64_t upper_id;
  };
  const Case cases[] = {
      {R"({"id":1})", 1, 0},        {R"({"ID":2})", 0, 2},
      {R"({"Id":3})", 3, 0},  // folded: the first declared field that matches
      {R"({"iD":4,"ID":5})", 4, 5}, {R"({"unknown":{"id":9},"other":[1]})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sample sample;
    ASSERT_TRUE(Decode(c.text, sample).ok());
    EXPECT_EQ(sample.id, c.id);
    EXPECT_EQ(sample.upper_id, c.upper_id);
  }
}

// Decode takes plain texts without building their tree: every record must
// end as decoding the tree leaves it, refusals included, with the same words.
TEST(JsonDecodeTest, WithoutTheTreeAsWithIt) {
  const std::string cases[] = {
      "{}",
      " { \"id\" : 1 } ",
      "null",
      "[]",
      R"("x")",
      "1",
      "",
      R"({"id":1} x)",
      R"({"id":1}})",
      R"({"first":"a\"b","id":-1,"ID":2,"small":-5,"port":65535,"big":123,"flag":true,)"
      R"("list":["x","y"],"numbers":[1,-2,null],"maybe":{"n":1},"any":{"b":[1,{"c":null}],"b":2},)"
      R"("nested":{"s":"q","n":null},"n":4,"s":"t"})",
      R"({"counts":{"a":1},"id":3})",
      R"({"first":"caf\u00e9"})",
      R"({"\u0069d":1})",
      // wrong kinds and ranges
      R"({"id":"1"})",
      R"({"first":1})",
      R"({"flag":1})",
      R"({"list":"x"})",
      R"({"list":[1]})",
      R"({"maybe":5})",
      R"({"nested":[]})",
      R"({"numbers":[1,"2"]})",
      R"({"small":2147483648})",
      R"({"small":-2147483649})",
      R"({"port":65536})",
      R"({"port":-1})",
      R"({"big":-1})",
      R"({"id":123456789012345678901})",
      R"({"id":1.0})",
      R"({"ratio":1.5})",
      R"({"ratio":2})",
      // null, case and repeated keys
      R"({"first":null,"id":null,"maybe":null,"any":null,"list":null,"nested":null})",
      R"({"Id":3})",
      R"({"iD":4,"ID":5})",
      R"({"FIRST":"f","N":7,"S":"s"})",
      R"({"id":1,"id":2})",
      R"({"ID":1,"id":2,"ID":3})",
      R"({"first":"a","FIRST":"b"})",
      // members of no field, and what decoded before a refusal
      R"({"zzz":{"a":[1,2,{"b":true}]},"id":1})",
      R"({"zzz":1.5,"id":1})",
      R"({"first":"changed","id":})",
      R"({"first":"changed","id":"x"})",
      R"({"first":"changed","list":["a",1]})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Mixed direct, tree;
    Status got = Decode(text, direct);
    Result<Value> parsed = Parse(text);
    Status want = parsed.ok() ? DecodeValue(*parsed, tree) : parsed.status();
    EXPECT_EQ(got.ok(), want.ok());
    EXPECT_EQ(got.message(), want.message());
    EXPECT_EQ(Encode(direct), Encode(tree));
  }
}

TEST(JsonDecodeTest, EmbeddedKeysAreOwnKeys) {
  Sample sample;
  ASSERT_TRUE(Decode(R"({"N":7,"s":"x"})", sample).ok());
  EXPECT_EQ(sample.inner.n, 7);
  EXPECT_EQ(sample.inner.s, "x");
}

TEST(JsonDecodeTest, NullAndMissingLeaveTheValue) {
  Sample sample;
  sample.first = "kept";
  sample.id = 5;
  sample.list = {"a"};
  sample.maybe = Inner{1, "m"};
  ASSERT_TRUE(Decode(R"({"first":null,"list":null,"maybe":null})", sample).ok());
  EXPECT_EQ(sample.first, "kept");
  EXPECT_EQ(sample.id, 5);
  EXPECT_EQ(sample.list, std::vector<std::string>{"a"});
  ASSERT_TRUE(sample.maybe.has_value());
  EXPECT_EQ(sample.maybe->s, "m");
}

TEST(JsonDecodeTest, ContainersAndPointers) {
  Sample sample;
  ASSERT_TRUE(Decode(R"({"list":["x","y"],"maybe":{"n":2},"counts":{"b":2,"a":1},)"
                     R"("owned":{"s":"o"},"any":{"z":[1,2.5,"t"]},"ratio":0.25,"flag":true})",
                     sample)
                  .ok());
  EXPECT_EQ(sample.list, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(sample.maybe.has_value());
  EXPECT_EQ(sample.maybe->n, 2);
  EXPECT_EQ(sample.counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  ASSERT_NE(sample.owned, nullptr);
  EXPECT_EQ(sample.owned->s, "o");
  EXPECT_EQ(sample.any["z"][2], "t");
  EXPECT_EQ(sample.ratio, 0.25);
  EXPECT_TRUE(sample.flag);
}

TEST(JsonDecodeTest, IntegerRanges) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":9223372036854775807})", true},
      {R"({"id":-9223372036854775808})", true},
      {R"({"id":9223372036854775808})", false},
      {R"({"id":-9223372036854775809})", false},
      {R"({"small":2147483647})", true},
      {R"({"small":2147483648})", false},
      {R"({"small":-2147483649})", false},
      {R"({"port":65535})", true},
      {R"({"port":65536})", false},
      {R"({"port":-1})", false},
      {R"({"big":18446744073709551615})", true},
      {R"({"big":18446744073709551616})", false},
      {R"({"big":-1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sample sample;
    EXPECT_EQ(Decode(c.text, sample).ok(), c.ok);
  }
}

TEST(JsonDecodeTest, WrongTypesFailTheWholeValue) {
  const char* cases[] = {
      R"({"id":"1"})",
      R"({"id":1.5})",
      R"({"id":2.0})",
      R"({"id":1e3})",
      R"({"id":true})",
      R"({"first":1})",
      R"({"flag":1})",
      R"({"ratio":"1"})",
      R"({"list":"a"})",
      R"({"list":[1]})",
      R"({"maybe":[]})",
      R"({"counts":[]})",
      R"({"counts":{"a":"x"}})",
      R"({"owned":1})",
      R"({"n":"x"})",
      R"([])",
      R"(1)",
      R"({"id":1)",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Sample sample;
    Status status = Decode(text, sample);
    EXPECT_FALSE(status.ok());
  }
}

TEST(JsonDecodeTest, ErrorNamesTheField) {
  Sample sample;
  Status status = Decode(R"({"first":"a","id":"secret-text"})", sample);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), R"(field "id": cannot decode string into integer)");
}

// A broken text is reported by position: the parser's quote of what it read
// could be part of a key.
TEST(JsonDecodeTest, SyntaxErrorsDoNotQuoteTheText) {
  Sample sample;
  for (const char* text : {R"({"first":"secret\q"})", R"({"first":secret})", "{\"first\":\"secret"}) {
    SCOPED_TRACE(text);
    Status status = Decode(text, sample);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.message().find("parse error"), std::string::npos) << status.message();
    EXPECT_EQ(status.message().find("secret"), std::string::npos) << status.message();
  }
}

// Parse reports a broken text without throwing; its errors must still read
// exactly as the library's own, which reach the log lines, and it must stay
// as strict about what follows the value.
TEST(JsonParseTest, RefusedTextsReadAsTheLibrarySaysThem) {
  const std::string cases[] = {
      "",           " ",    "{",        R"({"a":1} x)", R"({"a":1}})", R"({"a":tru})",
      R"({"a":"b)", "[1,]", "\"\xff\"", "nul",          R"({"a" 1})"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string library;
    try {
      Value ignored = Value::parse(text);
    } catch (const nlohmann::json::exception& e) {
      library = e.what();
    }
    ASSERT_FALSE(library.empty());
    Result<Value> parsed = Parse(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().message(), library.substr(0, library.find("; last read")));
  }
}

TEST(JsonParseTest, AcceptedTextsGiveTheLibrarysTree) {
  for (const char* text : {R"({"b":1,"a":[true,null,2.5,"x"],"b":{"c":-3}})", "7", R"("")", "[]"}) {
    SCOPED_TRACE(text);
    Result<Value> parsed = Parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed->dump(), Value::parse(text).dump());
  }
}

// Parse must take exactly the texts the library takes, into the same tree,
// and refuse the others with the library's words.
void ExpectParsedAsTheLibraryDoes(const std::string& text) {
  Result<Value> library = records::LibraryParse(text), parsed = Parse(text);
  ASSERT_EQ(parsed.ok(), library.ok())
      << text << ": " << (parsed.ok() ? Shape(*parsed) : parsed.status().message());
  if (library.ok()) {
    EXPECT_EQ(Shape(*parsed), Shape(*library)) << text;
  } else {
    EXPECT_EQ(parsed.status().message(), library.status().message()) << text;
  }
}

TEST(JsonParseTest, EveryTextParsesAsTheLibraryParsesIt) {
  const std::string cases[] = {
      // objects, arrays, white space and duplicate keys
      "{}",
      "[]",
      " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n",
      R"({"":""})",
      R"({"a":1,"b":2,"a":{"c":3}})",
      R"({"a":{"x":1},"a":2})",
      R"([{"a":1,"a":[2]}])",
      R"({"a":1,})",
      "{,}",
      R"({"a"})",
      R"({"a":})",
      "{1:2}",
      "[1 2]",
      "[1,]",
      "[,1]",
      "[",
      "]",
      R"({"a":1}})",
      R"({"a":1} x)",
      R"({"a":1}{})",
      std::string("{}\0", 3),
      "\xef\xbb\xbf{}",
      // strings and escapes
      R"("")",
      R"("plain text")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\x")",
      R"("\u12")",
      "\"a\tb\"",
      std::string("\"a\0b\"", 5),
      "\"\x7f\"",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      R"("open)",
      R"("\)",
      // numbers
      "0",
      "-0",
      "7",
      "-7",
      "123456789012345678",
      "-123456789012345678",
      "1234567890123456789",
      "-1234567890123456789",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5",
      "-0.0",
      "1e3",
      "1E+3",
      "2e-2",
      "01",
      "-01",
      "00",
      "-",
      "--1",
      "+1",
      ".5",
      "1.",
      "1e",
      "1x",
      "[1-]",
      "0x10",
      // literals
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "truex",
      "[true,false,null]",
      "True",
      "",
      " ",
  };
  for (const std::string& text : cases) ExpectParsedAsTheLibraryDoes(text);
  // Deeper than any record, and every nesting depth around where parsing
  // might change hands.
  for (int depth : {1, 63, 64, 65, 100, 5000}) {
    ExpectParsedAsTheLibraryDoes(std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += R"({"k":)";
    ExpectParsedAsTheLibraryDoes(objects + "1" + std::string(depth, '}'));
  }
}

// Every lead byte of a multi-byte character with every second byte and
// each way of going on: the valid sequences are taken, the rest refused.
TEST(JsonParseTest, EveryUtf8SequenceIsTakenOrRefusedAsTheLibraryDoes) {
  for (int lead = 0x80; lead <= 0xff; ++lead) {
    for (int second = 0; second <= 0xff; ++second) {
      for (const char* tail : {"", "\x80", "\x80\x80", "\xbf\xbf", "\xc0"}) {
        std::string text = "\"";
        text += static_cast<char>(lead);
        text += static_cast<char>(second);
        ExpectParsedAsTheLibraryDoes(text + tail + "\"");
      }
    }
  }
}

TEST(JsonEncodeTest, StringEscaping) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                           "\x7f\""},
      {"\b\f", R"("\u0008\u000c")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated sequence
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // U+FFFD itself is valid
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(c.in), c.want);
  }
}

TEST(JsonEncodeTest, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {123.5, "123.5"},
      {-0.5, "-0.5"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.25e300, "1.25e+300"},
      {0.1, "0.1"},
      {12345678.9, "12345678.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(c.in), c.want);
  }
  EXPECT_EQ(Encode(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(Encode(uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(JsonEncodeTest, AnyValuesSortObjectKeys) {
  Result<Value> value = Parse(R"({"b":1,"a":{"d":2.5,"c":[true,null,"<x>"]},"A":-3})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(Encode(*value), R"({"A":-3,"a":{"c":[true,null,"\u003cx\u003e"],"d":2.5},"b":1})");
}

TEST(JsonEncodeTest, RecordsInDeclaredOrder) {
  Sample sample;
  sample.inner = {1, "<"};
  sample.counts = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(Encode(sample),
            R"({"first":"","n":1,"s":"\u003c","id":0,"ID":0,"small":0,"port":0,"big":0,)"
            R"("flag":false,"ratio":0,"list":[],"maybe":null,"counts":{"a":2,"z":1},)"
            R"("owned":null,"any":null})");
  sample.maybe = Inner{};
  sample.owned = std::make_unique<Inner>();
  std::string text = Encode(sample);
  EXPECT_NE(text.find(R"("maybe":{"n":0,"s":""})"), std::string::npos);
  EXPECT_NE(text.find(R"("owned":{"n":0,"s":""})"), std::string::npos);
}

// A record placed in an any-typed member keeps its declared order; a
// parsed value is written with sorted keys.
TEST(JsonEncodeTest, AnyValueWritesRecordsInDeclaredOrder) {
  struct Holder {
    AnyValue result;
    static constexpr auto Fields() { return std::tuple{Field("result", &Holder::result)}; }
  };
  Result<Value> parsed = Parse(R"({"s":"<","n":1})");
  ASSERT_TRUE(parsed.ok());
  struct Case {
    const char* name;
    AnyValue value;
    const char* encoded;
  };
  const Case cases[] = {
      {"default", AnyValue(), R"({"result":null})"},
      {"text", "", R"({"result":""})"},
      {"parsed object", *parsed, R"({"result":{"n":1,"s":"\u003c"}})"},
      {"record", AnyValue::Of(Inner{1, "<"}), R"({"result":{"n":1,"s":"\u003c"}})"},
      {"record, members out of alphabetical order",
       AnyValue::Of(Sample{}),
       R"({"result":{"first":"","n":0,"s":"","id":0,"ID":0,"small":0,"port":0,"big":0,)"
       R"("flag":false,"ratio":0,"list":[],"maybe":null,"counts":{},"owned":null,"any":null}})"},
      {"encoded text", AnyValue::Encoded(R"({"z":1,"a":2})"), R"({"result":{"z":1,"a":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(Holder{c.value}), c.encoded);
  }

  Holder decoded;
  ASSERT_TRUE(Decode(R"({"result":{"z":1,"a":2}})", decoded).ok());
  EXPECT_EQ(decoded.result.value().dump(), R"({"z":1,"a":2})");
  EXPECT_EQ(Encode(decoded), R"({"result":{"a":2,"z":1}})");
}

}  // namespace
}  // namespace qv::json
