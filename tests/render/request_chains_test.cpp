/*
 * Checks the request-phase chains of a site's access file, comparing generated text and printed
 * messages exactly. Most tests hand tables of stored items to RunCases with one builder function,
 * the text it must return and, where one is due, the message it must print. The later tests render
 * a whole file through RenderVhostAccess, to check which pieces each kind of node gets and in
 * which order. All of them work on the fixture's site_, so a change to its env stays in force for
 * the calls that follow in the same test.
 */
#include "render/request_chains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <pugixml.hpp>
#include <vector>

#include "chains_fixture.h"
#include "render/access_file.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;
using ::testing::HasSubstr;
using ::testing::Not;

using test::Case;
using test::Domain;
using test::Family;
using test::Item;

// Adds two shortcuts to the shared fixture: a domain given by id and name alone, and the whole
// access file for a chosen kind of node.
class RequestChainsTest : public test::ChainsTest {
 protected:
  void AddDomain(int64_t id, const std::string& domain) {
    // Qualified because the overload in this class hides the base function of the same name. The
    // tests here vary only the id and the name, so the other two values are fixed.
    ChainsTest::AddDomain(id, {domain, "1.1.1.1", ""});
  }
  // The whole file on the node of `router_flag`.
  std::string File(int64_t router_flag) {
    // The number is cast straight to NodeKind; 1 is the center node and the tests also use 0 and
    // 2. The kind stays set in site_ after the call.
    site_.env.node_kind = static_cast<NodeKind>(router_flag);
    return RenderVhostAccess(site_);
  }
};

// Fits the two-argument builder to the one-argument form that the case tables take. The true
// selects the rows with ids below 100000.
std::string Advanced(const SiteSnapshot& site) { return BuildAdvancedChains(site, true); }

// An advanced row of action "continue" holding one rule.
std::string OneRule(const std::string& rule) { return R"({"jump_type":7,"rules":[)" + rule + "]}"; }
// The line must bring its own tabs and closing line feed. An empty line gives a chain with nothing
// inside, which is what an unknown rule produces.
std::string InContinue(const std::string& line) {
  return "\t\t\t<chain  action='continue'>\n" + line + "\t\t\t</chain>\n";
}

// White lists alone make no table, because they belong to the jump chain. A region row of stance
// white becomes a deny chain with revers='1', so JP is the one place not denied. A region without
// a place is dropped, even if it has a URL. For the rate limit, type 0 counts per address and type
// 2 per address and URL, and exist_second becomes the time_out of a separate chain that comes
// first.
TEST_F(RequestChainsTest, WafTable) {
  auto table = [](const std::string& rules) {
    return "\t\t<table name='waf'>\n" + rules + "\t\t</table>\n";
  };
  // Shared by two cases, which shows that a broken ipfrequency value leaves the black list chain
  // exactly as it is without one.
  const std::string black_ip =
      "\t\t\t<chain  action='deny' >\n\t\t\t\t<acl_srcs  split='|'>1.1.1.1|2.2.2.2</acl_srcs>\n"
      "\t\t\t</chain>\n";
  // The optional last field of a case is the printed text. Broken ipfrequency values are reported
  // there, while broken region and anti-CC values are dropped without a message, so those cases
  // leave the field out.
  RunCases({
      {"nothing set", BuildWafTable, {}, ""},
      {"white lists alone make no table",
       BuildWafTable,
       {{"cc-white-ips", "9.9.9.9"}, {"cc-white-url", "^/ok"}},
       ""},
      {"region black list with a URL",
       BuildWafTable,
       {{"place_black_white", R"({"url":"^/a","place":"CN|US","stance":"black"})"}},
       table("\t\t<chain action='deny'>\n\t\t\t<acl_url  nc='1'><![CDATA[^/a]]></acl_url>\n"
             "\t\t\t<acl_header_map name='_geo'  icase='1' split='|'>CN|US</acl_header_map>\n"
             "\t\t</chain>\n")},
      {"region white list; empty and broken regions skipped silently",
       BuildWafTable,
       {{"place_black_white", R"({"place":"JP","stance":"white"})", 1},
        {"place_black_white", R"({"url":"^/b","place":""})", 2},
        {"place_black_white", R"({"place":7})", 3}},
       table("\t\t<chain action='deny'>\n"
             "\t\t\t<acl_header_map name='_geo'  revers='1'  icase='1' split='|'>JP"
             "</acl_header_map>\n\t\t</chain>\n")},
      {"static black list", BuildWafTable, {{"blackip", "1.1.1.1|2.2.2.2"}}, table(black_ip)},
      {"rate per address",
       BuildWafTable,
       {{"ipfrequency", R"({"type":0,"time":100,"second":10,"exist_second":600})"}},
       table("\t\t\t<chain  action='deny' name='ipfrequency'>\n"
             "\t\t\t\t<mark_check_black_list  time_out='600'></mark_check_black_list>\n"
             "\t\t\t</chain>\n\t\t\t<chain action='deny'>\n"
             "\t\t\t\t<acl_ip_rate request='100' second='10'></acl_ip_rate>\n"
             "\t\t\t\t<mark_black_list  ></mark_black_list>\n\t\t\t</chain>\n")},
      {"rate per address and URL",
       BuildWafTable,
       {{"ipfrequency", R"({"Type":2,"Time":5,"Second":1,"Exist_Second":60})"}},
       table("\t\t\t<chain  action='deny' name='ipfrequency'>\n"
             "\t\t\t\t<mark_check_black_list  time_out='60'></mark_check_black_list>\n"
             "\t\t\t</chain>\n\t\t\t<chain action='deny'>\n"
             "\t\t\t\t<acl_ip_url_rate request='5' second='1'></acl_ip_url_rate>\n"
             "\t\t\t\t<mark_black_list  ></mark_black_list>\n\t\t\t</chain>\n")},
      {"broken rate is printed and the rest stays",
       BuildWafTable,
       {{"ipfrequency", R"({"time":"100"})"}, {"blackip", "1.1.1.1|2.2.2.2"}},
       table(black_ip),
       "iprate value unmarshal error [field \"time\": cannot decode string into integer]\n"},
      {"broken anti-CC leaves it out silently",
       BuildWafTable,
       {{"anticc", R"({"model":"1"})"}},
       ""},
  });
}

TEST_F(RequestChainsTest, AntiCcChallengePages) {
  // The line with the closing mark_anti_cc tag ends in a carriage return and a line feed, unlike
  // the lines around it. The comparison is exact, so an editor or formatter must not even this
  // out.
  auto chain = [](const std::string& page) {
    return "\t\t<table name='waf'>\n\t\t\t<chain action='continue' name='anticc'>\n"
           "\t\t\t\t<mark_anti_cc request='30' second='5' wl='1' fix_url='1'><![CDATA[" +
           page + "]]></mark_anti_cc>\r\n\t\t\t</chain>\n\t\t</table>\n";
  };
  // The fallback page, named here because two cases expect it: a model outside the known ones and
  // no model at all.
  const std::string redirect =
      "HTTP/1.1 302 FOUND\r\nConnection: keep-alive\r\nLocation: {{url}}\r\n\r\n"
      "<html><body><a href=\"{{url}}\">continue</a></body></html>\n";
  // The argument is pasted behind a comma, so it has to hold at least one JSON member. request and
  // second are JSON strings here, not numbers.
  auto anticc = [](const std::string& model_and_custom) {
    return std::vector<Item>{
        {"anticc", R"({"request":"30","second":"5",)" + model_and_custom + "}"}};
  };
  // Models 3 and 4 both take the page from custom; if that is missing, the page is empty and does
  // not fall back to the redirect. The \r\n in the custom case stands in a raw literal, so it is a
  // JSON escape that the decoder turns into the real characters expected in the output.
  RunCases({
      {"captcha", BuildWafTable, anticc(R"("model":1)"),
       chain("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
             "Cache-Control: no-cache,no-store\r\n\r\n<html><body><img "
             "src='/TORVEL_CCIMG.php?k={{session_key}}'><form action='/TORVEL_CCIMG.php' "
             "method='get'><input name='k' value='{{session_key}}' type='hidden'><input name='v' "
             "value=''/><input type='submit'/></form></body></html>")},
      {"script", BuildWafTable, anticc(R"("model":2)"),
       chain("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
             "keep-alive\r\nCache-Control: no-cache,no-store\r\n\r\n<html><body><script "
             "language=\"javascript\">{{revert:url}};window.location=url;</script></body>"
             "</html>\n")},
      {"custom", BuildWafTable, anticc(R"("model":4,"custom":"HTTP/1.1 403\r\n\r\nno")"),
       chain("HTTP/1.1 403\r\n\r\nno")},
      {"custom left empty", BuildWafTable, anticc(R"("model":3)"), chain("")},
      {"unknown model redirects", BuildWafTable, anticc(R"("model":5)"), chain(redirect)},
      {"model missing redirects", BuildWafTable, anticc(R"("custom":"x")"), chain(redirect)},
  });
}

TEST_F(RequestChainsTest, WafJumpSkipsWhiteListedAddressesAndUrls) {
  // A missing address row and an empty one give the same chain, but only the missing one prints a
  // message.
  RunCases({
      {"no white lists: the missing addresses are printed",
       BuildWafJumpChain,
       {},
       "\t\t\t<chain action='table:waf'>\n\t\t\t</chain>\n",
       "get cc-white ips error,err= not found\n"},
      {"addresses and URLs",
       BuildWafJumpChain,
       {{"cc-white-ips", "1.1.1.1|2.2.2.2"},
        {"cc-white-url", "^/a", 1},
        {"cc-white-url", "^/b", 2}},
       "\t\t\t<chain action='table:waf'>\n"
       "\t\t\t\t<acl_srcs revers='1' split='|'>1.1.1.1|2.2.2.2</acl_srcs>\n"
       "\t\t\t\t<acl_url   revers='1'   nc='1'><![CDATA[^/a]]></acl_url>\n"
       "\t\t\t\t<acl_url   revers='1'   nc='1'><![CDATA[^/b]]></acl_url>\n"
       "\t\t\t</chain>\n"},
      {"an empty address list adds no condition",
       BuildWafJumpChain,
       {{"cc-white-ips", ""}},
       "\t\t\t<chain action='table:waf'>\n\t\t\t</chain>\n"},
  });
}

// Takes one rule name at a time through a row with jump_type 7, which gives a chain of action
// continue. The uneven blanks in the expected lines belong to the format: or='1' and revers='1' go
// between them when set, as the host case shows.
TEST_F(RequestChainsTest, AdvancedRuleFormats) {
  // Members missing from a rule's value become empty attributes, as in the rewrite case. The
  // file='1' of path_sign is written for the string "1" alone; "true" leaves it out. A rule of
  // unknown name writes no line, but its chain remains.
  RunCases({
      {"url",
       Advanced,
       {{"advanced", OneRule(R"({"name":"url","value":{"url":"^/x"}})")}},
       InContinue("\t\t\t\t<acl_url  nc='1'><![CDATA[^/x]]></acl_url>\n")},
      {"host",
       Advanced,
       {{"advanced", OneRule(R"({"name":"host","or":1,"revers":1,)"
                             R"("value":{"host":"h","port":"80","life_time":"9"}})")}},
       InContinue("\t\t\t\t<mark_host    or='1'  revers='1'  host='h' port='80' proxy='1' "
                  "life_time='9'></mark_host>\n")},
      {"meth",
       Advanced,
       {{"advanced", OneRule(R"({"name":"meth","value":{"val":"GET"}})")}},
       InContinue("\t\t\t\t<acl_meth >GET</acl_meth>\n")},
      {"referer",
       Advanced,
       {{"advanced", OneRule(R"({"name":"referer","value":{"val":"a\\.com"}})")}},
       InContinue("\t\t\t\t<acl_header  header='Referer' regex='1'><![CDATA[a\\.com]]>"
                  "</acl_header>\n")},
      {"user-agent",
       Advanced,
       {{"advanced", OneRule(R"({"name":"user-agent","value":{"val":"bot"}})")}},
       InContinue("\t\t\t\t<acl_header  header='User-Agent' regex='1'><![CDATA[bot]]>"
                  "</acl_header>\n")},
      {"cc-white-url",
       Advanced,
       {{"advanced", OneRule(R"({"name":"cc-white-url","value":{"url":"^/w"}})")}},
       InContinue("\t\t\t\t<acl_url    nc='1'><![CDATA[^/w]]></acl_url>\n")},
      {"header_mapper",
       Advanced,
       {{"advanced",
         OneRule(R"({"name":"header_mapper","value":{"name":"_geo","value":"CN|US"}})")}},
       InContinue("\t\t\t\t<acl_header_map  name='_geo'  icase='1' split='|'>CN|US"
                  "</acl_header_map>\n")},
      {"file_ext",
       Advanced,
       {{"advanced", OneRule(R"({"name":"file_ext","value":{"file_ext":"jpg|png"}})")}},
       InContinue("\t\t\t\t<acl_file_ext  icase='1' split='|'>jpg|png</acl_file_ext>\n")},
      {"path_sign over the whole file",
       Advanced,
       {{"advanced",
         OneRule(
             R"({"name":"path_sign","value":{"sign":"s","expire":"e","key":"k","file":"1"}})")}},
       InContinue("\t\t\t\t<mark_path_sign   sign='s' expire='e' key='k' file='1'>"
                  "</mark_path_sign>\n")},
      {"path_sign with file other than 1",
       Advanced,
       {{"advanced", OneRule(R"({"name":"path_sign","value":{"sign":"s","file":"true"}})")}},
       InContinue("\t\t\t\t<mark_path_sign   sign='s' expire='' key='' ></mark_path_sign>\n")},
      {"redirect",
       Advanced,
       {{"advanced",
         OneRule(R"({"name":"redirect","value":{"host":"^/a","target":"/b","code":"301"}})")}},
       InContinue("\t\t\t\t<mark_url_rewrite   url='^/a' dst='/b' nc='1' code='301'>"
                  "</mark_url_rewrite>\n")},
      {"rewrite, members missing",
       Advanced,
       {{"advanced", OneRule(R"({"name":"rewrite","value":{}})")}},
       InContinue("\t\t\t\t<mark_url_rewrite   url='' dst='' nc='1' code=''>"
                  "</mark_url_rewrite>\n")},
      {"unknown rule writes nothing inside the chain",
       Advanced,
       {{"advanced", OneRule(R"({"name":"cookie","value":{"val":"x"}})")}},
       InContinue("")},
  });
}

// jump_type picks the action of the whole chain: 1 denies, 7 continues, and 3 or a missing type
// allows. A row with an empty rule list writes nothing, unlike a row whose single rule is unknown.
TEST_F(RequestChainsTest, AdvancedChains) {
  // Two rules in one row give two conditions in one chain, in the order of the array. revers and
  // or are set on different rules, to show that each mark stays with its own.
  const std::string deny_row =
      R"({"jump_type":1,"rules":[{"name":"url","or":0,"revers":1,"value":{"url":"^/admin"}},)"
      R"({"name":"srcs","or":1,"revers":0,"value":{"val":"1.2.3.4"}}]})";
  // Expected once for each allowing row, so the case with types 3 and none wants it twice.
  const std::string allow_meth =
      "\t\t\t<chain  action='allow'>\n\t\t\t\t<acl_meth >PUT</acl_meth>\n\t\t\t</chain>\n";
  const std::string meth_rule = R"([{"name":"meth","value":{"val":"PUT"}}])";
  // The split='\n' of the srcs rule is an ordinary C++ escape, so the attribute holds a real line
  // feed and not a backslash with an n. One member of the wrong type, such as the number 5 for
  // url, discards the whole row with a message, and the next row is still written.
  RunCases({
      {"deny with negation and or-mark",
       Advanced,
       {{"advanced", deny_row}},
       "\t\t\t<chain  action='deny'>\n"
       "\t\t\t\t<acl_url  revers='1'  nc='1'><![CDATA[^/admin]]></acl_url>\n"
       "\t\t\t\t<acl_srcs   or='1'  split='\n'>1.2.3.4</acl_srcs>\n"
       "\t\t\t</chain>\n"},
      {"other jump types allow",
       Advanced,
       {{"advanced", R"({"jump_type":3,"rules":)" + meth_rule + "}", 1},
        {"advanced", R"({"rules":)" + meth_rule + "}", 2}},
       allow_meth + allow_meth},
      {"no rules writes nothing", Advanced, {{"advanced", R"({"jump_type":1,"rules":[]})"}}, ""},
      {"broken row is printed and skipped",
       Advanced,
       {{"advanced", R"({"jump_type":1,"rules":[{"name":"url","value":{"url":5}}]})", 1},
        {"advanced", R"({"jump_type":3,"rules":)" + meth_rule + "}", 2}},
       allow_meth,
       "advance json unmarshal error,err= field \"rules\": field \"value\": cannot decode "
       "number into string\n"},
      {"priorities split at id 100000, each in ascending id",
       [](const SiteSnapshot& site) {
         // The "|" marks the border between the two calls. The rows are listed as 100001, 99999,
         // 100000, 5 and must come out as 5, 99999 | 100000, 100001, that is A, B | D, C. Id
         // 100000 itself belongs to the second half.
         return BuildAdvancedChains(site, true) + "|" + BuildAdvancedChains(site, false);
       },
       {{"advanced", OneRule(R"({"name":"meth","value":{"val":"C"}})"), 100001},
        {"advanced", OneRule(R"({"name":"meth","value":{"val":"B"}})"), 99999},
        {"advanced", OneRule(R"({"name":"meth","value":{"val":"D"}})"), 100000},
        {"advanced", OneRule(R"({"name":"meth","value":{"val":"A"}})"), 5}},
       InContinue("\t\t\t\t<acl_meth >A</acl_meth>\n") +
           InContinue("\t\t\t\t<acl_meth >B</acl_meth>\n") + "|" +
           InContinue("\t\t\t\t<acl_meth >D</acl_meth>\n") +
           InContinue("\t\t\t\t<acl_meth >C</acl_meth>\n")},
  });
}

// Families that write one chain per stored row, with the row id in the chain name, as in
// redirect[4]. Types are strict: the redirect code is a number here, while the advanced redirect
// rule takes it as a string, and isblack must be a boolean, so 1 drops the row. isblack true gives
// revers='0', and a missing isblack counts as a white list with revers='1'.
TEST_F(RequestChainsTest, RowFamilies) {
  // Speeds are multiplied by 1024: 100 becomes 102400 and 2 becomes 2048. The limiter name is
  // built from site, model and id, so a row without a model yields sl-s1--9 with two dashes. An
  // empty URL leaves out the acl_url line of a flow limit, but a URL blacklist row writes an empty
  // one. A leading "!" in meth becomes revers='1', and a lone "!" leaves the method empty.
  RunCases({
      {"redirect; broken rows skipped silently",
       BuildRedirectChains,
       {{"redirect", R"({"host":"^/old","target":"/new","code":301})", 4},
        {"redirect", R"({"code":"301"})", 5}},
       "\t\t\t<chain action='continue' name='redirect[4]'>\n"
       "\t\t\t\t<mark_url_rewrite  url='^/old' dst='/new' nc='1' code='301'></mark_url_rewrite>\n"
       "\t\t\t</chain>\n"},
      {"anti-referer black and white lists",
       BuildAntiRefererChains,
       {{"anti-referer", R"({"target":"\\.jpg$","referer":"a.com","isblack":true})", 1},
        {"anti-referer", R"({"referer":"b.com"})", 2},
        {"anti-referer", R"({"isblack":1})", 3}},
       "\t\t\t<chain  action='deny' name='anti-referer[1]'>\n"
       "\t\t\t\t<acl_url  nc='1'><![CDATA[\\.jpg$]]></acl_url>\n"
       "\t\t\t\t<acl_referer  revers='0' host='a.com'></acl_referer>\n\t\t\t</chain>\n"
       "\t\t\t<chain  action='deny' name='anti-referer[2]'>\n"
       "\t\t\t\t<acl_referer  revers='1' host='b.com'></acl_referer>\n\t\t\t</chain>\n"},
      {"flow limits by model",
       BuildFlowLimitChains,
       {{"flow-limit", R"({"model":"ip","url":"","speed":100})", 7},
        {"flow-limit", R"({"model":"group","url":"^/v","speed":2})", 8},
        {"flow-limit", R"({"speed":1})", 9},
        {"flow-limit", R"({"speed":"1"})", 10}},
       "\t\t\t<chain  action='continue' name='flow-limit[7]'>\n"
       "\t\t\t\t<mark_ip_speed_limit name='sl-s1-ip-7'  speed_limit='102400'>"
       "</mark_ip_speed_limit>\n\t\t\t</chain>\n"
       "\t\t\t<chain  action='continue' name='flow-limit[8]'>\n"
       "\t\t\t\t<acl_url  nc='1'><![CDATA[^/v]]></acl_url>\n"
       "\t\t\t\t<mark_gspeed_limit name='sl-s1-group-8'  limit='2048'></mark_gspeed_limit>\n"
       "\t\t\t</chain>\n"
       "\t\t\t<chain  action='continue' name='flow-limit[9]'>\n"
       "\t\t\t\t<mark_speed_limit name='sl-s1--9'  min_size='0' limit='1024'></mark_speed_limit>\n"
       "\t\t\t</chain>\n"},
      {"URL blacklist: methods, negation, empty URL; no line feed after a chain",
       BuildBlackUrlChains,
       {{"cc-black-url", R"({"meth":"GET","url":"^/a"})", 1},
        {"cc-black-url", R"({"meth":"!POST","url":"^/b"})", 2},
        {"cc-black-url", R"({"meth":"!"})", 3},
        {"cc-black-url", R"({"meth":["GET"]})", 4}},
       "\t\t\t<chain  action='deny' name='cc-black-url[1]'>\n"
       " \t\t\t\t<acl_meth >GET</acl_meth>\n"
       " \t\t\t\t<acl_url  nc='1'><![CDATA[^/a]]></acl_url>\n\t\t\t</chain>"
       "\t\t\t<chain  action='deny' name='cc-black-url[2]'>\n"
       " \t\t\t\t<acl_meth revers='1'>POST</acl_meth>\n"
       " \t\t\t\t<acl_url  nc='1'><![CDATA[^/b]]></acl_url>\n\t\t\t</chain>"
       "\t\t\t<chain  action='deny' name='cc-black-url[3]'>\n"
       " \t\t\t\t<acl_meth revers='1'></acl_meth>\n"
       " \t\t\t\t<acl_url  nc='1'><![CDATA[]]></acl_url>\n\t\t\t</chain>"},
  });
}

// Type 0 gives the seek chain and type 1 the live chain. Both end without a line feed, so the
// expected text is the two strings joined directly.
TEST_F(RequestChainsTest, RtmpChains) {
  const std::string seek =
      "\t\t\t<chain action='continue'>\n\t\t\t\t<acl_url  nc='1'><![CDATA[\\.flv$]]></acl_url>\n"
      "\t\t\t\t<mark_url_range  range_from='start=([0-9]*)' range_to='' ></mark_url_range>\n"
      "\t\t\t\t<mark_fix_header   header='FLV%01%05%00%00%00%09%00%00%00%00'>"
      "</mark_fix_header>\n\t\t\t</chain>";
  // The source goes only into the x-src header. The host and port of the mark_host line stay the
  // same wherever the stream comes from.
  auto live = [](const std::string& source) {
    return "\t\t\t<chain action='continue'>\n\t\t\t\t<acl_url  nc='1'><![CDATA[^/live/]]>"
           "</acl_url>\n"
           "\t\t\t\t<mark_rewrite   path='(.*).flv$' dst='$1' internal='1' nc='1'>"
           "</mark_rewrite>\n"
           "\t\t\t\t<mark_add_header  attr='x-src' val='" +
           source +
           "'></mark_add_header>\n\t\t\t\t<mark_http10></mark_http10>\n"
           "\t\t\t\t<mark_host host='127.0.0.1' port='8765' proxy='1' life_time='0'>"
           "</mark_host>\n\t\t\t</chain>";
  };
  // The third row has its type as a string. It must be reported and skipped without disturbing the
  // two chains before it.
  const std::vector<Item> rows = {
      {"rtmp", R"({"type":0,"url":"\\.flv$"})", 1},
      {"rtmp", R"({"type":1,"url":"^/live/","rtmp":"rtmp://origin/app"})", 2},
      {"rtmp", R"({"type":"1"})", 3}};
  const std::string broken =
      "rtmp json unmarshal error,err= field \"type\": cannot decode string into integer\n";
  // Has to run before live_upstream is set below, since this case expects the row's own rtmp
  // address as the source.
  RunCases({{"without a live upstream the row's source", BuildRtmpChains, rows,
             seek + live("rtmp://origin/app"), broken}});
  // Overrides the address stored in the row, and it stays set for the rest of the test. The rows
  // are unchanged, so only the x-src value may differ between the two runs.
  site_.env.live_upstream = "live.up";
  RunCases({{"the live upstream of the login wins", BuildRtmpChains, rows, seek + live("live.up"),
             broken}});
}

// Families that write at most one chain for the site. For each, the cases cover a normal value and
// values that switch the chain off; most also have a broken value, which must be printed with the
// decoder's reason in brackets.
TEST_F(RequestChainsTest, SingleValuedFamilies) {
  // ",php,,asp," is split at the commas and its empty pieces dropped, which leaves (php)|(asp). An
  // empty stored value writes nothing and prints nothing, while "{}" still gives a chain without
  // extensions. The URLs of always online are split at line feeds, trimmed, and skipped when
  // blank, so " ^/a \n\n\t^/b\r\n" yields two conditions. Of several sdk_sign_key rows only the
  // first counts, and without a key there is no chain.
  RunCases({
      {"upload filter",
       BuildUploadFileChain,
       {{"uploadfile", R"({"file":",php,,asp,"})"}},
       "\t\t\t<chain  action='deny' name='uploadfile'>\n"
       " \t\t\t\t<mark_post_file   filename='\\.(php)|(asp)$' icase='0'></mark_post_file>\n"
       "\t\t\t</chain>\n"},
      {"upload filter without extensions",
       BuildUploadFileChain,
       {{"uploadfile", "{}"}},
       "\t\t\t<chain  action='deny' name='uploadfile'>\n"
       " \t\t\t\t<mark_post_file   filename='\\.$' icase='0'></mark_post_file>\n"
       "\t\t\t</chain>\n"},
      {"upload filter empty value", BuildUploadFileChain, {{"uploadfile", ""}}, ""},
      {"upload filter broken",
       BuildUploadFileChain,
       {{"uploadfile", R"({"file":1})"}},
       "",
       "uploadfile value unmarshal error [field \"file\": cannot decode number into string]\n"},
      {"parameter filter on",
       BuildParamFilterChain,
       {{"param_filter", R"({"param":"1"})"}},
       "\t\t\t<chain  action='table:~waf' >\n\t\t\t</chain>\n"},
      {"parameter filter off", BuildParamFilterChain, {{"param_filter", R"({"param":"0"})"}}, ""},
      {"parameter filter broken",
       BuildParamFilterChain,
       {{"param_filter", R"({"param":1})"}},
       "",
       "param_filter value unmarshal error [field \"param\": cannot decode number into string]\n"},
      {"always online excludes the listed URLs",
       BuildAlwaysOnlineChain,
       {{"online", R"({"type":1,"url":" ^/a \n\n\t^/b\r\n"})"}},
       "\t\t\t<chain action='continue'>\n"
       "\t\t\t\t<acl_url revers='1'  nc='1'><![CDATA[^/a]]></acl_url>\n"
       "\t\t\t\t<acl_url revers='1'  nc='1'><![CDATA[^/b]]></acl_url>\n"
       "\t\t\t\t<mark_flag  always_online='1' ></mark_flag>\n\t\t\t</chain>\n"},
      {"always online without URLs",
       BuildAlwaysOnlineChain,
       {{"online", R"({"type":1,"url":"  "})"}},
       "\t\t\t<chain action='continue'>\n"
       "\t\t\t\t<mark_flag  always_online='1' ></mark_flag>\n\t\t\t</chain>\n"},
      {"always online off", BuildAlwaysOnlineChain, {{"online", R"({"type":0,"url":"^/a"})"}}, ""},
      {"always online broken",
       BuildAlwaysOnlineChain,
       {{"online", "[]"}},
       "",
       "online unmarshal error [cannot decode array into object]\n"},
      {"signed URLs from the first row only",
       BuildSdkSignKeyChain,
       {{"sdk_sign_key", R"({"signkey":"k1"})", 1}, {"sdk_sign_key", R"({"signkey":"k2"})", 2}},
       "\t\t\t<chain  action='deny' name='sdk_sign_key'>\n"
       "\t\t\t\t<mark_path_sign  revers='1'  sign='_KS' expire='_KE' key='k1' file='1'>"
       "</mark_path_sign>\n\t\t\t</chain>\n"},
      {"signed URLs without a key", BuildSdkSignKeyChain, {{"sdk_sign_key", "{}"}}, ""},
  });
}

TEST_F(RequestChainsTest, BrokenSignKeyIsReportedWithoutTheKey) {
  // The text breaks off after the second name, so decoding fails when the key has already been
  // read. That is the situation in which a message quoting its input would show the key.
  AddItems({{"sdk_sign_key", R"({"signkey":"secret-key","x":)"}});
  CaptureLog log;
  EXPECT_EQ(BuildSdkSignKeyChain(site_), "");
  EXPECT_THAT(log.Out(), HasSubstr("json decode sdkSignKey value ["));
  // The log may name the item and the reason but must not repeat the stored value. Keep this check
  // when the wording of the message changes.
  EXPECT_THAT(log.Out(), Not(HasSubstr("secret-key")));
}

// The id of an sslmaster row is the id of its domain: row 3 gives check_ssl[3-a.example] and id=3
// in the target, while the domain_id of 99 inside its value has no effect.
TEST_F(RequestChainsTest, SslMasterChains) {
  // Added once, ahead of the table, because both cases need these domains; the last argument of
  // RunCases goes with that. There is no domain 5, so row 5 stands for a deleted one.
  AddDomain(3, "a.example");
  AddDomain(4, "b.example");
  const std::string check =
      " \t\t\t<chain  action='allow' name='check_ssl[3-a.example]'>\n"
      "\t\t\t\t<acl_wide_host v='a.example'></acl_wide_host>\n"
      "\t\t\t\t<mark_rewrite   prefix='/' path='/.well-known/abc' dst='/ssl?vh=s1&id=3' "
      "internal='1' nc='0' qsa='1'></mark_rewrite>"
      "\t\t\t\t<mark_self_ip   ip='127.0.0.1'></mark_self_ip>"
      "\t\t\t\t<mark_host   host='127.0.0.1' port='3319' proxy='1' life_time='0'></mark_host>\n"
      "\t\t\t</chain>\n";
  // Status 2 writes the check chain and status 1 does not. In the second case the broken row 4 is
  // reported before row 5, although it is listed after it, so the rows are taken in ascending id.
  RunCases(
      {
          {"status 2 and 3 validate, 1 does not",
           BuildSslMasterChains,
           {{"sslmaster", R"({"md5_value":"/.well-known/abc","ssl_status":2,"domain_id":99})", 3},
            {"sslmaster", R"({"md5_value":"/x","ssl_status":1})", 4}},
           check},
          {"deleted domain and broken value are printed",
           BuildSslMasterChains,
           {{"sslmaster", R"({"md5_value":"/x","ssl_status":3})", 5},
            {"sslmaster", R"({"ssl_status":"3"})", 4}},
           "",
           "sslmaster json unmarshal error,err=field \"ssl_status\": cannot decode string into "
           "integer\nssl master get domain err[sql: no rows in result set]\n"},
      },
      /*shared_domains=*/true);
}

// The certificate check is proxied to the agent's own loopback endpoint,
// wherever the configuration puts it.
TEST_F(RequestChainsTest, SslMasterChainsFollowTheLoopbackAddress) {
  Config config;
  config.loopback_listen = "127.0.0.2:4000";
  Node node(Paths("/nonexistent"), config);
  // Only a pointer is stored, so node has to live until the chains have been built.
  site_.env.node = &node;
  AddDomain(3, "a.example");
  // The row id matches the domain added just above; without that domain the row would be reported
  // and skipped.
  AddItems({{"sslmaster", R"({"md5_value":"/m","ssl_status":2})", 3}});
  std::string chain = BuildSslMasterChains(site_);
  // The configured address is split at the colon, and its two halves go into separate attributes.
  EXPECT_NE(chain.find("<mark_host   host='127.0.0.2' port='4000' proxy='1'"), std::string::npos)
      << chain;
  // The default port must not remain anywhere in the chain, which also covers places other than
  // the mark_host line.
  EXPECT_EQ(chain.find("3319"), std::string::npos) << chain;
}

// The rows added first would give a waf table and a redirect chain. With items_error set, no
// builder may use them, so a failed read cannot lead to half a set of rules.
TEST_F(RequestChainsTest, UnreadableItemsLeaveEveryFamilyEmpty) {
  AddItems({{"blackip", "1.1.1.1"}, {"redirect", R"({"host":"a"})"}});
  site_.items_error = Status::Error("no such table: vhost_config");
  CaptureLog log;
  for (const Family& family :
       std::vector<Family>{BuildWafTable, BuildSslMasterChains, Advanced, BuildRedirectChains,
                           BuildAntiRefererChains, BuildFlowLimitChains, BuildUploadFileChain,
                           BuildParamFilterChain, BuildAlwaysOnlineChain, BuildRtmpChains,
                           BuildBlackUrlChains, BuildSdkSignKeyChain}) {
    EXPECT_EQ(family(site_), "");
  }
  // The builders stay silent about the failed read; a message from each would repeat the same
  // error a dozen times.
  EXPECT_EQ(log.Out(), "");
}

// Every request item set, rendered as a whole file on each kind of node.
class RequestFileTest : public RequestChainsTest {
 protected:
  // The base SetUp runs first, because the calls after it add to the site that the fixture
  // prepares.
  void SetUp() override {
    RequestChainsTest::SetUp();
    // Id 3 pairs this domain with the sslmaster row of the same id, which would otherwise write no
    // check chain.
    AddDomain(3, "a.example");
    // One row for each family, so that every mark looked for in the tests has a source. The two
    // advanced rows have ids 1 and 100000 and so fall on different sides of the split.
    AddItems({
        {"place_black_white", R"({"place":"CN","stance":"black"})"},
        {"blackip", "1.1.1.1"},
        {"ipfrequency", R"({"time":1,"second":1,"exist_second":1})"},
        {"anticc", R"({"request":"1","second":"1","model":1})"},
        {"cc-white-ips", "2.2.2.2"},
        {"cc-white-url", "^/ok"},
        {"sslmaster", R"({"md5_value":"/m","ssl_status":2})", 3},
        {"advanced", OneRule(R"({"name":"srcs","value":{"val":"3.3.3.3"}})"), 1},
        {"advanced", OneRule(R"({"name":"meth","value":{"val":"GET"}})"), 100000},
        {"redirect", R"({"host":"^/a","target":"/b","code":302})"},
        {"anti-referer", R"({"referer":"a.com"})"},
        {"flow-limit", R"({"model":"ip","speed":1})"},
        {"uploadfile", R"({"file":"php"})"},
        {"param_filter", R"({"param":"1"})"},
        {"online", R"({"type":1,"url":"^/api"})"},
        {"rtmp", R"({"type":1,"url":"^/live","rtmp":"rtmp://o/app"})"},
        {"cc-black-url", R"({"meth":"!GET","url":"^/x"})"},
        {"sdk_sign_key", R"({"signkey":"k"})"},
    });
  }
};

// Marks of the pieces that a center node leaves out.
const char* const kNotOnCenter[] = {
    "check_ssl[",   "3.3.3.3",    "table:waf'",    "redirect[",   "anti-referer[", "flow-limit[",
    "'uploadfile'", "table:~waf", "always_online", "port='8765'", "cc-black-url[", "<acl_meth >GET",
};

// Renders the same rows for the kinds 0, 2 and 1. Each file must parse as XML, which the
// comparisons of single chains cannot show, because a family's text is only a fragment.
TEST_F(RequestFileTest, WholeFileIsWellFormedAndThinnedOnACenterNode) {
  // Keeps the messages of the rendering out of the test output; they are not examined here.
  CaptureLog quiet;
  for (int64_t router_flag : {0, 2, 1}) {
    SCOPED_TRACE(router_flag);
    std::string text = File(router_flag);
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_string(text.c_str());
    // The parse result converts to true on success. On failure the description and offset lead to
    // the spot in the generated text.
    EXPECT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;
    // The waf table and the signed URL chain are written on a center node too; only the jump into
    // the table is left out there.
    EXPECT_THAT(text, HasSubstr("\t\t<table name='waf'>\n"));
    EXPECT_THAT(text, HasSubstr("name='sdk_sign_key'"));
    // Each mark must point to one piece alone. "<acl_meth >GET" finds the low-priority advanced
    // rule and not the URL blacklist, whose "!GET" is written with revers='1' inside the tag. A
    // new mark needs a row in SetUp, or the check on the other kinds fails.
    for (const char* mark : kNotOnCenter) {
      if (router_flag == 1) {
        EXPECT_THAT(text, Not(HasSubstr(mark)));
      } else {
        EXPECT_THAT(text, HasSubstr(mark));
      }
    }
  }
}

// Pins the order of the pieces on an ordinary node: advanced rules with ids below 100000, the waf
// jump, the redirects, and later the URL blacklist, the remaining advanced rules and the signed
// URL check. An allowing rule of low id is therefore met before the jump.
TEST_F(RequestFileTest, JumpFollowsTheAdvancedRulesOfHighPriority) {
  CaptureLog quiet;
  std::string text = File(0);
  size_t high = text.find("3.3.3.3");
  // The closing quote keeps the mark on the action attribute of the jump chain; the table itself
  // is written as name='waf'.
  size_t jump = text.find("table:waf'");
  size_t low = text.find("<acl_meth >GET");
  // find returns npos, the largest size_t, when nothing matches, so the next comparison would hold
  // even if there were no jump at all.
  ASSERT_NE(jump, std::string::npos);
  EXPECT_LT(high, jump);
  EXPECT_LT(jump, text.find("redirect["));
  EXPECT_LT(text.find("cc-black-url["), low);
  EXPECT_LT(low, text.find("sdk_sign_key"));
}

// White lists are conditions of the jump and nothing else. Without a table to jump to, the file
// must contain neither the jump nor the table, and the addresses and URLs go unused.
TEST_F(RequestChainsTest, NoJumpWithoutAWafTable) {
  AddItems({{"cc-white-ips", "1.1.1.1"}, {"cc-white-url", "^/ok"}});
  CaptureLog log;
  std::string text = File(0);
  // The bare "waf" is wide enough to cover the table, the jump and the parameter filter's
  // table:~waf, none of which has a stored item here.
  EXPECT_THAT(text, Not(HasSubstr("waf")));
  EXPECT_THAT(log.Out(), Not(HasSubstr("cc-white")));
}

}  // namespace
}  // namespace qv
