#include "handlers/ng_apply.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "render/node_group_files.h"
#include "store/settings.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

constexpr char kHttps[] = ".https";
constexpr char kLogRotate[] = ".logrotate";
constexpr char kModule[] = ".js_module_extend";

std::string ModuleDir(const Paths& paths) { return paths.Root() + "/etc/js_module_extend/"; }

// The listener's pair is in place before its configuration names it.
bool WriteCertificatePair(const Paths& paths, const std::string& value, DirSync* dirs) {
  std::optional<HttpsValue> https = NgHttpsListener(value);
  if (!https) return false;
  if (Status written = WriteFileAtomic(NodeGroupCertPath(paths), https->Certificate, 0600, dirs);
      !written.ok()) {
    Printf("create certificate file err[%s]\n", written.message());
    return false;
  }
  if (Status written = WriteFileAtomic(NodeGroupKeyPath(paths), https->Key, 0600, dirs);
      !written.ok()) {
    Printf("create certificate_key file err[%s]\n", written.message());
    return false;
  }
  return true;
}

// The schedule and ratio settings, every site's schedule and the shipper's
// retention.
bool ApplyLogRotation(SettingsCache& settings, const std::string& value, Db& db,
                      const NgApplyHooks& hooks) {
  // Only a value that does not decode makes this step fail. Errors from the settings or the site
  // update are printed, and the item's text is still rendered.
  std::optional<NgLogRotation> log = DecodeNgLogRotation(value);
  if (!log) return false;
  // Only log_radio's result decides whether the sites follow.
  (void)ChangeSetting(db, settings, "log_rotate_time", log->schedule);
  Result<bool> radio = ChangeSetting(db, settings, "log_radio", std::to_string(log->radio));
  if (!radio.ok()) {
    Printf("reset log_rotate_time err,%s\n", radio.status().message());
  } else {
    Printf("update all vhost log_rotate_time %s\n", log->schedule);
    // No where clause: the one schedule overwrites that of each site, including schedules set
    // individually.
    if (Status updated = db.Run("update vhost set log_rotate_time=?", {log->schedule});
        !updated.ok()) {
      Printf("update all vhost log rotate time err,%s\n", updated.message());
    }
  }
  // Start-up reads the retention again from the row.
  if (hooks.set_log_store_day) hooks.set_log_store_day(log->days);
  return true;
}

void WriteModule(const Paths& paths, const std::string& value, DirSync* dirs) {
  Printf("build js module extend...\n");
  Result<NgModule> module = DecodeNgModule(value);
  if (!module.ok()) {
    Printf("js module extend config json unmarshal error,err=%s\n", module.status().message());
    return;
  }
  if (Status checked = CheckPathName("buildJSModuleExtend", module->file_name); !checked.ok()) {
    Printf("%s\n", checked.message());
    return;
  }
  std::error_code error;
  bool created = std::filesystem::create_directories(ModuleDir(paths), error);
  if (error) {
    Printf("create dir[js_module_extend] error: %s\n", error.message());
    return;
  }
  // A new directory's own name lives in its parent.
  if (created && dirs) dirs->Add(paths.Etc() + "js_module_extend");
  // Replaced whole, so the web server never loads a half-written module;
  // owner-only like every other generated file.
  std::string path = ModuleDir(paths) + module->file_name;
  if (Status written = WriteFileAtomic(path, module->bytes, 0600, dirs); !written.ok()) {
    Printf("create file[%s] error: %s", path, written.message());
  }
}

}  // namespace

std::string NodeGroupCertPath(const Paths& paths) { return NgCertPath(paths.Ssl()); }
std::string NodeGroupKeyPath(const Paths& paths) { return NgKeyPath(paths.Ssl()); }

bool ApplyNgItem(Node& node, const std::string& name, const std::string& value, Db& db,
                 const NgApplyHooks& hooks) {
  if (name == kHttps) return WriteCertificatePair(node.paths, value, db.dirs());
  if (name == kLogRotate) return ApplyLogRotation(node.settings, value, db, hooks);
  if (name == kModule) {
    WriteModule(node.paths, value, db.dirs());
    return false;
  }
  return true;
}

// Lets ngTemplateConfig tell this item, which has no text by design, from an unknown name.
bool IsNgModuleItem(const std::string& name) { return name == kModule; }

void deleteJSModuleExtendFile(const Paths& paths, const std::string& value,
                              const FileRemover& remove) {
  Result<NgModule> module = DecodeNgModule(value);
  if (!module.ok()) {
    Printf("js module extend config json unmarshal error, err=%s\n", module.status().message());
    return;
  }
  Status checked = CheckPathName("deleteJSModuleExtendFile", module->file_name);
  if (!checked.ok()) {
    Printf("%s\n", checked.message());
    return;
  }
  std::string path = ModuleDir(paths) + module->file_name;
  Printf("delete js module extend file [%s]\n", path);
  // Every failure is printed by the remover; the item's row stays either way.
  (void)remove(path, [](const std::string&, int err) {
    Printf("delete js module extend file error[%s]\n", ErrnoText(err));
  });
}

}  // namespace qv
