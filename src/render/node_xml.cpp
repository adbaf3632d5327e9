#include "render/node_xml.h"

#include <fmt/format.h>

#include "util/strings.h"
#include "util/text_util.h"

namespace qv {

std::string LogDrillText(int64_t drill_model, int64_t drill_count) {
  return fmt::format(R"(<!--#start 200 -->
<config>
	<{tag}>
		<table name='BEGIN'>
			<chain  action='continue' >
				<mark_flag log_drill='1' ></mark_flag>
			</chain>
		</table>
	</{tag}>
	<log_drill>{count}</log_drill>
</config>
)",
                     fmt::arg("tag", drill_model == 1 ? "response" : "request"),
                     fmt::arg("count", drill_count));
}

// The key is hex, so it needs no escaping.
std::string MonitorRulesText(std::string_view monitor_prefix, int64_t uid) {
  std::string key = myutils::GetMd5(std::string(monitor_prefix) + std::to_string(uid));
  return fmt::format(R"(<!--#start 500 -->
<request action='vhs' >
	<table name='BEGIN'>
		<chain  action='continue' >
		<acl_path  path='/cdn_{key}.status'></acl_path>
		<mark_stub_status  ></mark_stub_status>
		</chain>
	 </table>
	 </request>
)",
                     fmt::arg("key", key));
}

std::string NimbrexXmlText(std::string_view uid, std::string_view nickname) {
  return fmt::format(R"(<!--#start 200 -->
<config>
	<nimbrex uid='{uid}'/>
	<hostname>{nickname}</hostname>
</config>
)",
                     fmt::arg("uid", EscapeHtml(uid)), fmt::arg("nickname", EscapeHtml(nickname)));
}

}  // namespace qv
