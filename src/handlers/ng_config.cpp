#include "handlers/ng_config.h"

#include <unistd.h>

#include "core/run_dir.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"

namespace qv {
namespace {

// The ".js_module_extend" value; File carries the module as base64.
struct JSModuleExtend {
  std::string Config;
  std::string FileName;
  std::string File;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Config", &JSModuleExtend::Config),
                      json::Field("FileName", &JSModuleExtend::FileName),
                      json::Field("File", &JSModuleExtend::File)};
  }
};

std::string ModuleDir() { return GetInvokedDir() + "/../etc/js_module_extend/"; }

}  // namespace

// The node-group generators are not part of this build yet: items are
// stored and no file is written.
Result<bool> BuildNgConfigFile(const std::string&, const std::string&, Db&) { return false; }
Status RemoveNgConfigFile(const std::string&, Db&) { return {}; }

void deleteJSModuleExtendFile(const std::string& value) {
  JSModuleExtend module;
  Status decoded = json::Decode(value, module);
  if (!decoded.ok()) {
    Printf("js module extend config json unmarshal error, err=%s\n", decoded.message());
    return;
  }
  Status checked = CheckPathName("deleteJSModuleExtendFile", module.FileName);
  if (!checked.ok()) {
    Printf("%s\n", checked.message());
    return;
  }
  std::string path = ModuleDir() + module.FileName;
  Printf("delete js module extend file [%s]\n", path);
  if (::unlink(path.c_str()) != 0) {
    Printf("delete js module extend file error[%s]\n", ErrnoText(errno));
  }
}

}  // namespace qv
