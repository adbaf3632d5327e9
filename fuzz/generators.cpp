// The access-rule file and the node-group files fed any item value: the
// first byte chooses the item (and the node's kind), the rest is its value.
// The generated text must be well-formed XML by the publisher's own check,
// or nothing at all (the generator refused the value). The store lives in a
// fresh installation tree made once per process.

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <pugixml.hpp>

#include "core/run_dir.h"
#include "fuzz_support.h"
#include "handlers/ng_config.h"
#include "render/access_file.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "store/site_tables.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSite[] = "fuzz.example";

// The site's items, from the master as JSON records. "vhost-config" is left
// out: it is the master's raw XML, passed through as it is.
constexpr std::array<const char*, 27> kSiteItems{"advanced",
                                                 "anti-referer",
                                                 "anticc",
                                                 "blackip",
                                                 "cache",
                                                 "cache-flush-time",
                                                 "cc-black-url",
                                                 "cc-white-ips",
                                                 "cc-white-url",
                                                 "cors",
                                                 "default-cache",
                                                 "flow-limit",
                                                 "force_ssl",
                                                 "gzip",
                                                 "hsts",
                                                 "http_only",
                                                 "https",
                                                 "ipfrequency",
                                                 "online",
                                                 "param_filter",
                                                 "place_black_white",
                                                 "redirect",
                                                 "rtmp",
                                                 "uploadfile",
                                                 "webp",
                                                 "js_module_extend_config",
                                                 "sdk_sign_key"};

constexpr std::array<const char*, 18> kNodeGroupItems{
    ".anticc",        ".ipfrequency",       ".life_time",       ".max_per_ip", ".iptables",
    ".errorurl",      ".blacktime",         ".cache",           "_cache",      ".param",
    ".logrotate",     ".long_connect",      ".maxshowdata",     "_router",     ".https",
    ".upstream_sign", ".place_black_white", ".js_module_extend"};

std::string tree_root;

void RemoveTree() { fs::remove_all(tree_root); }

// A fresh tree with the schema, the settings of node 12 and one site.
qv::Db& Store() {
  static qv::Db* db = [] {
    std::string pattern = (fs::temp_directory_path() / "qv-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) qv::fuzz::Finding("no temporary tree");
    tree_root = pattern;
    std::atexit(RemoveTree);
    for (const char* sub : {"bin", "etc", "ext", "var", "cdn_home"}) {
      fs::create_directories(tree_root + "/" + sub);
    }
    for (const char* schema : {"install.sql", "update.sql"}) {
      fs::copy_file(std::string(QV_SOURCE_DIR) + "/etc/" + schema, tree_root + "/etc/" + schema);
    }
    qv::SetRunDir(tree_root + "/bin");
    qv::Result<std::unique_ptr<qv::Db>> opened = qv::Db::OpenDb();
    if (!opened.ok() || !qv::Process(**opened).ok() || !qv::InitSetting(**opened, 12, "").ok() ||
        !qv::LoadSetting().ok() || !qv::vhosts::AddVhost(**opened, kSite, 1, 0, 0, 0, 1).ok()) {
      qv::fuzz::Finding("no store");
    }
    return opened->release();
  }();
  return *db;
}

void CheckXml(const std::string& text, const std::string& item) {
  if (text.empty()) return;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    qv::fuzz::Finding("item [" + item + "] gave malformed XML (" + parsed.description() + " at " +
                      std::to_string(parsed.offset) + "):\n" + text);
  }
}

void SetRouterFlag(qv::Db& db, int64_t flag) {
  if (!qv::ChangeSetting(db, "router_flag", std::to_string(flag)).ok()) {
    qv::fuzz::Finding("router_flag not set");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QuietLog();
  if (size == 0) return 0;
  qv::Db& db = Store();
  const size_t choice = data[0] % (kSiteItems.size() + kNodeGroupItems.size());
  const int64_t router_flag = data[0] >= 128 ? 1 : 0;
  const std::string value(qv::fuzz::AsText(data + 1, size - 1));
  SetRouterFlag(db, router_flag);
  if (choice < kSiteItems.size()) {
    const char* item = kSiteItems[choice];
    if (!qv::vhost_configs::DelByVhost(db, kSite).ok() ||
        !qv::vhost_configs::AddConfig(db, kSite, item, value, 1).ok()) {
      return 0;
    }
    CheckXml(qv::RenderVhostAccess(db, kSite, router_flag), item);
  } else {
    std::string item = kNodeGroupItems[choice - kSiteItems.size()];
    CheckXml(qv::ngTemplateConfig(item, value, db), item);
  }
  return 0;
}
