#include "webadmin/node_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/run_dir.h"
#include "store/settings.h"
#include "util/log.h"
#include "webadmin/torvel.h"

namespace qv {

Status ReloadVh(const std::string& name) {
  Status status = newTorvel().ReloadVh(name);
  if (status.ok()) {
    Printf("torvel reload vh=[%s],success\n", name);
  } else {
    Printf("torvel reload vh=[%s],error=[%s]\n", name, status.message());
  }
  return status;
}

Status ReloadVhAccess(const std::string& name) {
  Status status = newTorvel().ReloadVhAccess(name);
  if (status.ok()) {
    Printf("torvel reload vh access=[%s],success\n", name);
  } else {
    Printf("torvel reload vh access=[%s],error=[%s]\n", name, status.message());
  }
  return status;
}

bool GetTorvelInfo() {
  Result<Info> info = newTorvel().GetInfo();
  if (!info.ok()) {
    Printf("call get torvel info error=[%s]\n", info.status().message());
    return false;
  }
  Printf("torvel version=[%s]\n", info->Ret.Version);
  Status stored = UpdateSetting("torvel_version", info->Ret.Version);
  if (!stored.ok()) Printf("save torvel version error=[%s]\n", stored.message());
  return true;
}

void torvelTelnet(bool remove) {
  Printf("change torvel telnet\n");
  std::string path = GetRunDir() + "/../manage.sec";
  if (remove) {
    ::unlink(path.c_str());
    return;
  }
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

}  // namespace qv
