/*
 * Gives callers without a Node reference access to one current Node, a built-in fallback until
 * SetCurrentNode replaces it.
 */
#include "core/run_dir.h"

namespace qv {
namespace {

Node*& Current() {
  static Node fallback;
  static Node* node = &fallback;
  return node;
}

}  // namespace

Node& CurrentNode() { return *Current(); }
// Keeps a bare pointer without a lock: `node` must outlive its use here, and the switch belongs
// before other threads read it.
void SetCurrentNode(Node& node) { Current() = &node; }

// The root is "<bin>/.." when made from the executable's directory.
std::string GetRunDir() {
  const std::string& root = CurrentNode().paths.Root();
  // "/opt/qv/bin/.." loses its last three characters and gives "/opt/qv/bin"; a plain "/opt/qv"
  // gets "/bin" added.
  return root.ends_with("/..") ? root.substr(0, root.size() - 3) : root + "/bin";
}
std::string GetInvokedDir() { return GetRunDir(); }
std::string SslDir() { return CurrentNode().paths.Ssl(); }
std::string ExtDir() { return CurrentNode().paths.Ext(); }
std::string EtcDir() { return CurrentNode().paths.Etc(); }
std::string VarDir() { return CurrentNode().paths.Var(); }
std::string DbPath() { return CurrentNode().paths.Db(); }
void SetConfig(Config config) { CurrentNode().config = std::move(config); }
void SetRunDir(const std::string& dir) { CurrentNode().paths = Paths::FromBinDir(dir); }

const Config& GetConfig() { return CurrentNode().config; }

}  // namespace qv
