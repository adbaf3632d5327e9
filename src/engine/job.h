#pragma once
// One received command being processed, as its handler sees it: the job's
// transaction, the rebuilds and file removals it asks for, and the actions
// that follow its commit. Knows neither the connection nor TLS, so a
// handler that needs only its job includes only this.
//
// A job lives for one command on the engine's thread, while the engine's
// job lock is held.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/node.h"
#include "master/messages.h"
#include "store/db.h"
#include "util/file.h"
#include "util/status.h"
#include "wire/package.h"

namespace qv {

class Engine;

// Op bits of a pending site rebuild (Job::DelayVhost).
inline constexpr int kRebuildAccess = 1;
inline constexpr int kRebuildSite = 2;

// An action run after the job's transaction has been committed.
using Commit = std::function<void()>;

class Job {
 public:
  Job(Engine& engine, const msg::Message& message, int64_t seq)
      : Eng(engine), Msg(message), seq(seq) {}

  // The node the engine serves.
  Node& node() const;
  // The job's transaction handle (opened and begun on first use).
  Result<Db*> GetDb();
  void DelayVhost(const std::string& vhost, int op, int64_t delay_second, bool is_sdk);
  void AddCommit(Commit commit) { commits.push_back(std::move(commit)); }
  // See Engine::RemoveAfterCommit.
  Status RemoveAfterCommit(const std::string& path, RemoveFailed failed = nullptr);
  // Removes through RemoveAfterCommit.
  FileRemover Remover();
  bool IsFullSync() const;
  bool IsMemSync() const;
  Status WriteMsg(const wire::Package& pkg);

  Engine& Eng;
  const msg::Message& Msg;
  const int64_t seq;
  std::vector<Commit> commits;
};

}  // namespace qv
