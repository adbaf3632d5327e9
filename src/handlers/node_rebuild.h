#pragma once
// Rebuilding the whole node: router.xml, the router table and every site,
// after a full synchronisation and after a router change.
//
// Such a rebuild runs after its job has been committed. So that a kill in
// between does not leave the files behind the store, the job also stores a
// mark in its own transaction; the rebuild clears it in the transaction that
// holds the rebuilt rows, and start-up finishes a rebuild whose mark is
// still set.

#include <functional>
#include <initializer_list>
#include <string>

#include "core/node.h"
#include "engine/engine.h"
#include "render/router_table.h"
#include "render/site_build.h"
#include "store/db.h"
#include "store/node_tables.h"

namespace qv {

class NodeBuilder {
 public:
  // The node and the routers outlive the builder; `upstream` and
  // `live_upstream` give the upstream names of the last login.
  NodeBuilder(Node& node, RouterTable& routers, std::function<std::string()> upstream,
              std::function<std::string()> live_upstream)
      : node_(node),
        routers_(routers),
        upstream_(std::move(upstream)),
        live_upstream_(std::move(live_upstream)) {}

  // What a render on this node needs now.
  RenderEnv Env() const;
  // Env for building every site in one go: the certificate files are listed
  // once, for all the builds that share it.
  RenderEnv RebuildEnv() const;
  Node& node() const { return node_; }
  RouterTable& routers() const { return routers_; }

  // The full build of every site, without reloads; fails only when the site
  // list cannot be read.
  Status RebuildAllVhost(Db& db) const;
  // RebuildAllVhost in a transaction on a connection of its own.
  Status RebuildDomainInfo() const;

  // In the job's transaction: marks the node for a rebuild and adds the
  // commit that runs it once the job is committed.
  Status ScheduleFullSyncEnd(Job& job) const;
  Status ScheduleRouterCommit(Job& job, const AddrouterParam& router) const;
  // Marks the node in the job's transaction. A router change inside a batch
  // does only this; the batch's end (op 104) then schedules the rebuild,
  // since the jobs of a batch run no commits.
  Status MarkForBatchEnd(Job& job) const;
  Status ScheduleBatchEnd(Job& job) const;

  // At start-up, before the engine serves commands: the rebuild of a
  // committed job that a restart interrupted.
  void FinishInterruptedRebuild(Engine& engine) const;

 private:
  void FullSyncEndCommit(Engine& engine, const char* title) const;
  void RouterCommit(Engine& engine, const AddrouterParam& router) const;
  // Router table and every site, the reloads owed in `reloads` order, then
  // the mark cleared and all committed.
  bool RebuildAndCommit(Engine& engine, Db& db, std::initializer_list<const char*> reloads) const;

  Node& node_;
  RouterTable& routers_;
  std::function<std::string()> upstream_;
  std::function<std::string()> live_upstream_;
};

}  // namespace qv
