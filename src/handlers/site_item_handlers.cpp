#include "handlers/site_item_handlers.h"

#include "core/node.h"
#include "handlers/site_handlers.h"
#include "render/item_records.h"
#include "render/publish.h"
#include "store/site_tables.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

std::string SiteCertName(const std::string& vhost, const char* suffix) { return vhost + suffix; }

Status WriteSiteFile(const Paths& paths, const std::string& vhost, const char* suffix,
                     const std::string& content, DirSync* dirs) {
  std::string name = SiteCertName(vhost, suffix);
  Status checked = CheckPathName("createHttpsFile", name);
  if (!checked.ok()) return checked;
  return createFile(paths.Ssl() + name, content, dirs);
}

}  // namespace

Status createHttpsCrtFile(const Paths& paths, const std::string& vhost, const std::string& crt,
                          DirSync* dirs) {
  return WriteSiteFile(paths, vhost, ".server.crt", crt, dirs);
}

Status createHttpsKeyFile(const Paths& paths, const std::string& vhost, const std::string& key,
                          DirSync* dirs) {
  return WriteSiteFile(paths, vhost, ".server.key", key, dirs);
}

Status buildHttpsConfig(Job& job, const std::string& vhost, const std::string& value) {
  HttpsValue https;
  Status decoded = json::Decode(value, https);
  if (!decoded.ok()) {
    Printf("json unmarshal https value error[%s]\n", decoded.message());
    return {};
  }
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  std::string crt_name, key_name;
  if (!https.Certificate.empty()) {
    crt_name = SiteCertName(vhost, ".server.crt");
    key_name = SiteCertName(vhost, ".server.key");
    DirSync* dirs = (*db)->dirs();
    Status crt = createHttpsCrtFile(job.node().paths, vhost, https.Certificate, dirs);
    if (!crt.ok()) Printf("----create https crt file err[%s]\n", crt.message());
    Status key = createHttpsKeyFile(job.node().paths, vhost, https.Key, dirs);
    if (!key.ok()) Printf("----create https key file err[%s]\n", key.message());
  }
  Status status = vhosts::UpdateHttpsConfig(**db, vhost, crt_name, key_name, https.Cipher,
                                            https.Protocols, https.Http2, https.Early_data);
  RebuildSite(job, **db, vhost);
  return status;
}

Status delHttpsConfig(Job& job, const std::string& vhost) {
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  Status status = vhosts::UpdateHttpsConfig(**db, vhost, "", "", "", "", 0, 0);
  if (!status.ok()) return status;
  for (const char* suffix : {".server.crt", ".server.key"}) {
    status = job.RemoveAfterCommit(job.node().paths.Ssl() + SiteCertName(vhost, suffix));
    if (!status.ok()) return status;
  }
  RebuildSite(job, **db, vhost);
  return {};
}

Status buildWorkQueue(Job& job, const std::string& vhost, int64_t maxWork, int64_t maxQueue) {
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  Status status = vhosts::UpdateWorkAndQueue(**db, vhost, maxWork, maxQueue);
  RebuildSite(job, **db, vhost);
  return status;
}

}  // namespace qv
