// The access-rule file and the node-group files fed any item value: the
// first byte chooses the item (and the node's kind), the rest is its value.
// The generated text goes through the publisher, which must take it exactly
// when it is well-formed. The files and the node group's store live in a
// fresh installation tree made once per process (under TMPDIR); each
// node-group input runs in a transaction that is rolled back, so no input
// depends on an earlier one.

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <pugixml.hpp>
#include <vector>

#include "core/node.h"
#include "fuzz_support.h"
#include "handlers/ng_config.h"
#include "render/access_file.h"
#include "render/item_kinds.h"
#include "render/publish.h"
#include "render/site_snapshot.h"
#include "store/schema.h"
#include "store/settings.h"
#include "util/file.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSite[] = "fuzz.example";

// The items of the access-rule file, from the master as JSON records or
// text. "vhost-config" is left out: it is the master's raw XML, passed
// through as it is.
const std::vector<qv::ItemKind>& SiteItems() {
  static const std::vector<qv::ItemKind> items = [] {
    std::vector<qv::ItemKind> list;
    for (const qv::ItemKind& kind : qv::ItemKinds()) {
      if (kind.record != qv::ItemRecord::kXml && kind.family != qv::ItemFamily::kSiteBuild) {
        list.push_back(kind);
      }
    }
    return list;
  }();
  return items;
}

constexpr std::array<const char*, 18> kNodeGroupItems{
    ".anticc",        ".ipfrequency",       ".life_time",       ".max_per_ip", ".iptables",
    ".errorurl",      ".blacktime",         ".cache",           "_cache",      ".param",
    ".logrotate",     ".long_connect",      ".maxshowdata",     "_router",     ".https",
    ".upstream_sign", ".place_black_white", ".js_module_extend"};

std::string tree_root;

void RemoveTree() { fs::remove_all(tree_root); }

// The node on the tree; its paths are set with the store.
qv::Node& TreeNode() {
  static qv::Node node;
  return node;
}

// A fresh tree with the schema and the settings of node 12.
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
    qv::Node& node = TreeNode();
    node.paths = qv::Paths::FromBinDir(tree_root + "/bin");
    qv::Result<std::unique_ptr<qv::Db>> opened = qv::Db::OpenFile(node.paths.Db());
    if (!opened.ok() || !qv::Process(**opened, node.paths).ok() ||
        !qv::InitSetting(**opened, node, 12, "").ok() || !qv::LoadSetting(node).ok()) {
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
  if (!qv::ChangeSetting(db, TreeNode().settings, "router_flag", std::to_string(flag)).ok()) {
    qv::fuzz::Finding("router_flag not set");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QuietLog();
  if (size == 0) return 0;
  qv::Db& db = Store();
  const size_t choice = data[0] % (SiteItems().size() + kNodeGroupItems.size());
  const int64_t router_flag = data[0] >= 128 ? 1 : 0;
  const std::string value(qv::fuzz::AsText(data + 1, size - 1));
  if (choice < SiteItems().size()) {
    // The access-rule file needs no store: the site is its snapshot.
    const std::string item(SiteItems()[choice].name);
    qv::SiteSnapshot site{.vhost = kSite};
    site.items[item].push_back({1, value});
    site.env.node_kind = static_cast<qv::NodeKind>(router_flag);
    CheckPublished(qv::RenderVhostAccess(site), item);
    return 0;
  }
  if (!db.Begin().ok()) qv::fuzz::Finding("no transaction");
  SetRouterFlag(db, router_flag);
  std::string item = kNodeGroupItems[choice - SiteItems().size()];
  // An empty text is the generator refusing the value: nothing is written.
  std::string text = qv::ngTemplateConfig(TreeNode(), item, value, db, qv::NgApplyHooks{});
  if (!text.empty()) CheckPublished(text, item);
  if (!db.Rollback().ok()) qv::fuzz::Finding("no rollback");
  return 0;
}
