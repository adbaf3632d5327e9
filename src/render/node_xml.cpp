/*
 * Assembles three XML texts around a few values and returns them as strings; the drill and
 * identity texts are headed `#start 200`, the monitor rule `#start 500`.
 */
#include "render/node_xml.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "util/strings.h"
#include "util/text_util.h"

namespace qv {

std::string LogDrillText(int64_t drill_model, int64_t drill_count) {
  // Any model but 1, zero included, selects the request side.
  const char* tag = drill_model == 1 ? "response" : "request";
  return fmt::format(
             "<!--#start 200 -->\n<config>\n\t<{0}>\n\t\t<table name='BEGIN'>\n"
             "\t\t\t<chain  action='continue' >\n"
             "\t\t\t\t<mark_flag log_drill='1' ></mark_flag>\n"
             "\t\t\t</chain>\n\t\t</table>\n\t</{0}>\n",
             tag) +
         fmt::sprintf("\t<log_drill>%d</log_drill>\n", drill_count) + "</config>\n";
}

std::string MonitorRulesText(std::string_view monitor_prefix, int64_t uid) {
  // The decimal uid follows the prefix with no separator: prefix "ab" and uid 12 hash "ab12". The
  // master derives the same path, so a change to this input breaks the match.
  std::string key = myutils::GetMd5(std::string(monitor_prefix) + std::to_string(uid));
  return "<!--#start 500 -->\n"
         "<request action='vhs' >\n"
         "\t<table name='BEGIN'>\n"
         "\t\t<chain  action='continue' >\n"
         "\t\t<acl_path  path='/cdn_" +
         key +
         ".status'></acl_path>\n"
         "\t\t<mark_stub_status  ></mark_stub_status>\n"
         "\t\t</chain>\n"
         "\t </table>\n"
         "\t </request>\n";
}

std::string NimbrexXmlText(std::string_view uid, std::string_view nickname) {
  return "<!--#start 200 -->\n<config>\n\t<nimbrex uid='" + EscapeHtml(uid) +
         "'/>\n\t<hostname>" + EscapeHtml(nickname) + "</hostname>\n</config>\n";
}

}  // namespace qv
