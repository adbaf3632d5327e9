/*
 * Keeps the log-drill record in memory and on disk and brings the web server and the log sender in
 * line with it. LoadGconfig compares the master's record with the current one by seq: an equal one
 * only feeds the sender again, a different one goes through rule file, reload, Save and sender in
 * that order. Access to current_ goes through Read and SetCurrent, which copy it under the mutex,
 * so no lock is held during file work or a reload.
 */
#include "handlers/gconfig.h"

#include "render/node_xml.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"
#include "webadmin/node_ops.h"

namespace qv {
namespace {

// Each format needs five conversions in this argument order. The key, skey, is left out on purpose
// of the log.
void PrintRecord(const char* format, const msg::GConfig& cfg) {
  Printf(format, cfg.seq, cfg.drill_url, cfg.drill_count, cfg.drill_auto, cfg.drill_model);
}

}  // namespace

std::string GConfigPath(const Paths& paths) { return paths.Root() + "/etc/g_config.json"; }

Status GConfigStore::Load() {
  Result<std::string> text = ReadFile(GConfigPath(node_.paths));
  if (!text.ok()) return text.status();
  // Decoded into a local record, so a half-decoded file never reaches current_.
  msg::GConfig cfg;
  Status decoded = json::Decode(*text, cfg);
  if (!decoded.ok()) return Status::Error(GConfigPath(node_.paths) + ": " + decoded.message());
  SetCurrent(cfg);
  return {};
}

Status GConfigStore::Save(const msg::GConfig& cfg) {
  // Memory changes first and keeps the new record even if the write fails. The file then still has
  // the old seq, so after a restart the master's copy counts as new again.
  SetCurrent(cfg);
  return WriteFileAtomic(GConfigPath(node_.paths), json::Encode(cfg), 0600);
}

msg::GConfig GConfigStore::Read() const {
  MutexLock lock(mutex_);
  return current_;
}

void GConfigStore::SetCurrent(const msg::GConfig& cfg) {
  MutexLock lock(mutex_);
  current_ = cfg;
}

Status GConfigStore::LoadGconfig(const msg::GConfig& remote) {
  Printf("reload log drill config...\n");
  msg::GConfig local = Read();
  PrintRecord("the local cfg seq[%d] url[%s] count[%d] auto[%d],model=[%d].\n", local);
  PrintRecord("the remote cfg seq[%d]  url[%s] count[%d] auto[%d],model=[%d].\n", remote);
  // With router_flag 1 neither the rule, the record nor the sender is touched.
  if (node_.settings.Int("router_flag") == 1) return {};
  // Only seq is compared, and for inequality: local 7 and remote 5 also replaces the record. With
  // equal numbers the local values are sent, even if other remote fields differ.
  if (local.seq == remote.seq) return sender_(local.drill_url, local.drill_auto, local.skey);
  Status written = WriteFileAtomic(node_.paths.Ext() + "log_drill.node.xml",
                                   LogDrillText(remote.drill_model, remote.drill_count), 0600);
  if (!written.ok()) return written;
  if (Status reloaded = ReloadVh(node_, "."); !reloaded.ok()) return reloaded;
  // Taken only once the web server has the rule: after a failure above the
  // master's next copy of the record (same Seq) is applied again.
  if (Status saved = Save(remote); !saved.ok()) {
    // Not returned as an error, because the rule is live and the record in memory is already the
    // new one.
    Printf("save log drill config err[%s]\n", saved.message());
  }
  return sender_(remote.drill_url, remote.drill_auto, remote.skey);
}

Status GConfigStore::Gconfig(Job&, const msg::Config& m) {
  Printf("get msg param %s\n", MaskSecrets(json::Encode(m)));
  return LoadGconfig(m.config);
}

}  // namespace qv
