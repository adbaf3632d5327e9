// The access-rule file and the node-group files fed any item value: the
// first byte chooses the item (and the node's kind), the rest is its value.
// The generated text goes through the publisher, which must take it exactly
// when it is well-formed. The store lives in a fresh installation tree made
// once per process (under TMPDIR); each input runs in a transaction that is
// rolled back, so no input depends on an earlier one.

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <pugixml.hpp>

#include "core/run_dir.h"
#include "fuzz_support.h"
#include "handlers/ng_config.h"
#include "render/access_file.h"
#include "render/publish.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "store/site_tables.h"
#include "util/file.h"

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

bool WellFormed(const std::string& text) {
  pugi::xml_document doc;
  return bool(doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8));
}

// Item values go into the text verbatim, so a value can break it; the
// publisher must then refuse it and keep the previous file. A malformed
// file that gets published, or a good one that does not, is a finding.
void CheckPublished(const std::string& text, const std::string& item) {
  static const std::string kPrevious = "<config>\n</config>\n";
  const std::string path = tree_root + "/cdn_home/" + kSite + ".access.xml";
  if (!qv::WriteFileAtomic(path, kPrevious).ok()) qv::fuzz::Finding("no previous file");
  qv::Status published = qv::PublishXmlFile(path, text, item);
  qv::Result<std::string> now = qv::ReadFile(path);
  if (!now.ok()) qv::fuzz::Finding("the published file is gone");
  const bool well_formed = WellFormed(text);
  if (published.ok() && (!well_formed || *now != text)) {
    qv::fuzz::Finding("item [" + item + "] published a malformed file:\n" + text);
  }
  if (!published.ok() &&
      (well_formed || !published.Is(qv::kErrorBrokenFile) || *now != kPrevious)) {
    qv::fuzz::Finding("item [" + item + "] refused wrongly (" + published.message() + "):\n" +
                      text);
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
  if (!db.Begin().ok()) qv::fuzz::Finding("no transaction");
  SetRouterFlag(db, router_flag);
  if (choice < kSiteItems.size()) {
    const char* item = kSiteItems[choice];
    if (qv::vhost_configs::AddConfig(db, kSite, item, value, 1).ok()) {
      CheckPublished(qv::RenderVhostAccess(db, kSite, router_flag), item);
    }
  } else {
    std::string item = kNodeGroupItems[choice - kSiteItems.size()];
    // An empty text is the generator refusing the value: nothing is written.
    std::string text = qv::ngTemplateConfig(item, value, db);
    if (!text.empty()) CheckPublished(text, item);
  }
  if (!db.Rollback().ok()) qv::fuzz::Finding("no rollback");
  return 0;
}
