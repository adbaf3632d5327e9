#include "handlers/ng_config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "render/item_rows.h"
#include "render/node_group_files.h"
#include "render/publish.h"
#include "util/file.h"
#include "util/log.h"
#include "webadmin/node_ops.h"

namespace qv {
namespace {

// Drives the management switch file instead of writing a file of its own.
constexpr char kTelnet[] = "_telnet";
constexpr char kParam[] = ".param";
constexpr char kHttps[] = ".https";

// Items named "." or "_" first are generated; the others are written as
// their value stands.
bool IsGenerated(const std::string& name) { return name.starts_with(".") || name.starts_with("_"); }

// A generated text is published only when it is well-formed XML; a refused
// text keeps the previous file and counts as not written.
Result<bool> WriteItemFile(const std::string& path, const std::string& name,
                           const std::string& content, DirSync* dirs) {
  if (content.empty()) return false;
  Status status = IsGenerated(name) ? PublishXmlFile(path, content, name, 0600, dirs)
                                    : WriteFileAtomic(path, content, 0600, dirs);
  if (status.Is(kErrorBrokenFile)) return false;
  if (!status.ok()) return status;
  return true;
}

void PrintRemoveFailed(const std::string& path, int err) {
  Printf("remove ngconfig file error,err=%s\n", "remove " + path + ": " + ErrnoText(err));
}

// True when the file is there and goes, false when there is none.
Result<bool> RemoveItemFile(const std::string& path, const FileRemover& remove) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return false;
  if (Status status = remove(path, PrintRemoveFailed); !status.ok()) return status;
  return true;
}

// What the text of item `name` reads besides its value.
NgInputs LoadInputs(const Node& node, const std::string& name, Db& db) {
  NgInputs in{node.paths.Ssl(), node.paths.Root() + "/etc/", node.config.geo_download_base};
  if (name == ".iptables") in.bltime = ItemValue(db, ".", "bltime");
  if (name == kParam) {
    EachRow(db, ".", kParam, [&in](const std::string& value, int64_t) {
      in.params.push_back(value);
      return std::string();
    });
  }
  return in;
}

RenderEnv NodeGroupEnv(const Node& node) { return RenderEnv::Of(node); }

// The file of `name`, or nullopt after printing why the name is refused.
std::optional<std::string> CheckedFileName(const Paths& paths, const std::string& name) {
  Result<std::string> path = NgConfigFileName(paths, name);
  if (path.ok()) return *path;
  Printf("%s\n", path.status().message());
  return std::nullopt;
}

}  // namespace

Result<std::string> NgConfigFileName(const Paths& paths, const std::string& name) {
  std::string file = name;
  std::replace(file.begin(), file.end(), '/', '_');
  if (Status checked = CheckPathName("NgConfigFileName", file); !checked.ok()) return checked;
  if (file.starts_with(".")) file = file.substr(1) + ".qv.xml";
  if (file.starts_with("_")) file = file.substr(1) + ".node.xml";
  return (file.starts_with("error_") ? paths.Etc() : paths.Ext()) + file;
}

Result<bool> BuildNgConfigFile(Node& node, const std::string& name, const std::string& value,
                               Db& db, const NgApplyHooks& hooks) {
  Printf("build ng name %s\n", name);
  if (name == kTelnet) {
    torvelTelnet(node.paths, true);
    return false;
  }
  std::optional<std::string> path = CheckedFileName(node.paths, name);
  if (!path) return false;
  Printf("file_path%s\n", *path);
  return WriteItemFile(*path, name,
                       IsGenerated(name) ? ngTemplateConfig(node, name, value, db, hooks) : value,
                       db.dirs());
}

Status RemoveNgConfigFile(Node& node, const std::string& name, Db& db, const FileRemover& remove) {
  std::optional<std::string> path = CheckedFileName(node.paths, name);
  if (!path) return {};
  if (name == kParam) return delParamConfig(node, db, *path, remove);
  if (name == kTelnet) {
    torvelTelnet(node.paths, false);
    return {};
  }
  Result<bool> removed = RemoveItemFile(*path, remove);
  if (!removed.ok()) return removed.status();
  // The listener's certificate pair goes with it; what cannot be removed
  // is left alone.
  if (!*removed || name != kHttps) return {};
  for (const std::string& pair : {NodeGroupCertPath(node.paths), NodeGroupKeyPath(node.paths)}) {
    (void)remove(pair, nullptr);
  }
  return {};
}

std::string ngTemplateConfig(Node& node, const std::string& name, const std::string& value, Db& db,
                             const NgApplyHooks& hooks) {
  RenderEnv env = NodeGroupEnv(node);
  if (env.node_kind == NodeKind::kCenter && IsCenterSkipped(name)) {
    Printf("center node skip ng config [%s]\n", name);
    return "";
  }
  Printf("build nodeGroup config name [%s] value [%s]\n", name, MaskSecrets(value));
  NgText text = FindNgText(name);
  if (!text && !IsNgModuleItem(name)) {
    Printf("build nodeGroup config unkown name [%s]\n", name);
    return "";
  }
  // The module item has no text: its apply step writes its file and says no.
  if (!ApplyNgItem(node, name, value, db, hooks)) return "";
  return text(value, env, LoadInputs(node, name, db));
}

// Every ".param" row shares the one file, so a deletion rebuilds it from the
// rows left.
Status delParamConfig(Node& node, Db& db, const std::string& path, const FileRemover& remove) {
  NgText param = FindNgText(kParam);
  if (!param(std::string(), NodeGroupEnv(node), LoadInputs(node, kParam, db)).empty()) {
    return BuildNgConfigFile(node, kParam, "", db, NgApplyHooks{}).status();
  }
  return RemoveItemFile(path, remove).status();
}

}  // namespace qv
