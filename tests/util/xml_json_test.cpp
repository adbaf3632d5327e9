#include "util/xml_json.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Case {
  const char* name;
  std::string xml;
  std::string json;
};

class XmlToJsonTest : public testing::TestWithParam<Case> {};

TEST_P(XmlToJsonTest, Converts) {
  Result<std::string> out = XmlToJson(GetParam().xml);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(*out, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, XmlToJsonTest,
    testing::Values(
        Case{"ListChainExample",
             R"(<list_chain whm_version="3.5"><result status="200"><table_info>)"
             R"(<table name="BEGIN"><chain action="allow"/><chain action="deny"/></table>)"
             R"(</table_info></result></list_chain>)",
             R"({"list_chain":{"-whm_version":"3.5","result":{"-status":"200","table_info":)"
             R"({"table":{"-name":"BEGIN","chain":[{"-action":"allow"},{"-action":"deny"}]}}}}})"},
        Case{"LeafIsString", "<a><n>42</n><t>true</t><e/></a>",
             R"({"a":{"n":"42","t":"true","e":""}})"},
        Case{"EmptyRoot", "<a/>", R"({"a":""})"},
        Case{"TextBesideChildrenIsContent", "<a k=\"v\">  hello </a>",
             R"({"a":{"#content":"hello","-k":"v"}})"},
        Case{"TextBeforeLastChildLostToTrailingSpace", "<a>lost<b>x</b>\n </a>",
             R"({"a":{"b":"x"}})"},
        Case{"TextAfterLastChildKept", "<a>lost<b>x</b>kept</a>",
             R"({"a":{"#content":"kept","b":"x"}})"},
        Case{"CommentStartsNewRun", "<a>x<!-- c -->y</a>", R"({"a":"y"})"},
        Case{"CdataIsARun", "<a><![CDATA[<raw>]]></a>", R"({"a":"\u003craw\u003e"})"},
        Case{"NamespacePrefixesDropped",
             R"(<p:a xmlns:p="urn:x" p:k="1"><p:b>t</p:b></p:a>)",
             R"({"a":{"-p":"urn:x","-k":"1","b":"t"}})"},
        Case{"RepeatedNamesKeepOrderAsList", "<a><c>1</c><d>x</d><c>2</c><c>3</c></a>",
             R"({"a":{"c":["1","2","3"],"d":"x"}})"},
        Case{"AttributeValueAsWritten", "<a k=\" two\tparts \"/>",
             R"({"a":{"-k":" two\tparts "}})"},
        Case{"Escapes", "<a>q\"b\\s&amp;&lt;&gt;\x01\xe2\x80\xa8z</a>",
             R"({"a":"q\"b\\s\u0026\u003c\u003e\u0001\u2028z"})"},
        Case{"InvalidUtf8Replaced", "<a>x\xffy</a>", R"({"a":"x\ufffdy"})"},
        Case{"NonGraphicTrimmed", "<a>\xef\xbb\xbf\xc2\xa0 x y\xe2\x80\x8b\t</a>",
             R"({"a":"x y"})"},
        // U+061C and U+06DD (format), U+0378 (unassigned), U+FDD0 and U+FFFE
        // (noncharacters), U+110BD (format), U+E000 (private use) at the ends;
        // inside the text they stay.
        Case{"TrimmedByGeneralCategory",
             "<a>\xd8\x9c\xdb\x9d\xcd\xb8x\xd8\x9cy\xef\xb7\x90\xef\xbf\xbe\xf0\x91\x82\xbd"
             "\xee\x80\x80</a>",
             "{\"a\":\"x\xd8\x9cy\"}"},
        Case{"DeclarationsAndInstructionsSkipped",
             "<?xml version=\"1.0\"?><!DOCTYPE a><?pi x?><a>t<?pi y?></a>", R"({"a":"t"})"},
        Case{"DeclaredLatin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a k=\"\xe9\">\xfc</a>",
             "{\"a\":{\"#content\":\"\xc3\xbc\",\"-k\":\"\xc3\xa9\"}}"},
        Case{"DeclaredGbk", "<?xml version='1.0' encoding='GBK'?><a>\xc4\xe3\xba\xc3</a>",
             "{\"a\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(XmlToJsonErrors, RejectsWhatIsNotOneDocument) {
  for (const char* xml : {"", "not xml", "<a><b></a>", "<a/><b/>", "<a/>trailing<"}) {
    EXPECT_FALSE(XmlToJson(xml).ok()) << xml;
  }
  Result<std::string> unknown = XmlToJson("<?xml version=\"1.0\" encoding=\"no-such\"?><a/>");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.status().message(), "xml: unsupported encoding \"no-such\"");
}

}  // namespace
}  // namespace qv
