#include "handlers/router_handlers.h"

#include "handlers/site_handlers.h"
#include "render/router_xml.h"
#include "store/node_tables.h"
#include "store/site_tables.h"
#include "util/log.h"

namespace qv {
namespace {

// A named command whose data is a record R; `mismatch` is the error for
// data of another kind.
template <class R>
class CommandOf : public Command {
 public:
  // The pointer is kept as it is, without a copy of the text, so it has to outlive the command;
  // the subclasses pass string literals.
  explicit CommandOf(const char* mismatch) : mismatch_(mismatch) {}
  std::unique_ptr<msg::CommandData> NewCommandData() override {
    return std::make_unique<msg::CommandDataOf<R>>();
  }
  Status FullSyncStart(Job&) override { return {}; }
  // A null from DataAs means the command carries another kind of record. It ends here as an error,
  // so Run can take its record by reference.
  Status Process(Job& job, const msg::Command& command) override {
    const R* data = command.DataAs<R>();
    if (!data) return Status::Error(mismatch_);
    return Run(job, *data);
  }

 protected:
  virtual Status Run(Job& job, const R& data) = 0;

 private:
  const char* mismatch_;
};

// A member without an address listens on every address.
std::string AnyAddress(const std::string& monitor_ip) {
  return monitor_ip.empty() ? std::string("*") : monitor_ip;
}

// Replaces the store's own error with one fixed text, which is what the sender of the command gets
// to see.
Result<Db*> CommandDb(Job& job) {
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return Status::Error("open db failed");
  return db;
}

// --- routers ------------------------------------------------------------------

enum class Change { kAdd, kEdit, kDel };

class RouterCommand final : public CommandOf<AddrouterParam> {
 public:
  RouterCommand(Change change, const NodeBuilder& builder)
      : CommandOf("data not match router"), change_(change), builder_(builder) {}

  // Only "addrouter" owns the table: a full synchronisation sends every
  // router again.
  Status FullSyncStart(Job& job) override {
    if (change_ != Change::kAdd) return {};
    Printf("add router full sync start..\n");
    Result<Db*> db = CommandDb(job);
    if (!db.ok()) return db.status();
    Status status = router_configs::Empty(**db);
    if (!status.ok()) return status;
    // The file is written again from the rows the synchronisation brings.
    if (Status removed = RemoveRouterXml(job.node().paths); !removed.ok()) {
      Printf("remove router xml err %s\n", removed.message());
    }
    Printf("\tadd router full sync end...\n");
    return {};
  }

 private:
  Status Run(Job& job, const AddrouterParam& r) override {
    static constexpr const char* kTitles[] = {"add router process..", "edit router process..",
                                              "del router process.."};
    // The enum value is the index, so kTitles must keep the order of Change: kEdit is 1 and picks
    // "edit router process..". A new enumerator needs a title at the same position.
    Printf("%s\n", kTitles[static_cast<int>(change_)]);
    if (change_ == Change::kEdit) {
      Printf("\t edit router dst_ip[%s],gateway[%s],hash[%d],id[%d],indexd[%d]...\n", r.Dst_ip,
             r.Gateway, r.Hash, r.Id, r.Indexd);
    }
    Result<Db*> db = CommandDb(job);
    if (!db.ok()) return db.status();
    Status status = Store(**db, r);
    if (!status.ok()) return status;
    // A full synchronisation rebuilds routers and sites at its end anyway;
    // a batch runs no commits, so its end does it.
    if (job.IsMemSync()) {
      // The router's id decides what follows. With master_nid 7, routers of id 0 or 7 mark the
      // node and lead to a rebuild after the commit; a router of id 3 is stored, but its commit
      // only prints the mismatch.
      status = builder_.ScheduleRouterCommit(job, r);
    } else if (!job.IsFullSync()) {
      status = builder_.MarkForBatchEnd(job);
    }
    if (change_ == Change::kAdd) Printf("\tadd router add commit...\n");
    return status;
  }

  // A delete finds its row by Id and Indexd alone; the addresses and the hash matter only to add
  // and edit.
  Status Store(Db& db, const AddrouterParam& r) const {
    switch (change_) {
      case Change::kAdd:
        return router_configs::AddRouterConfig(db, r.Id, r.Indexd, r.Dst_ip, r.Gateway, r.Hash);
      case Change::kEdit:
        return router_configs::UpdateRouterConfig(db, r.Id, r.Indexd, r.Dst_ip, r.Gateway, r.Hash);
      case Change::kDel:
        return router_configs::DelRouterConfig(db, r.Id, r.Indexd);
    }
    // Each enumerator returns above, so only a value outside the enum gets here.
    return {};
  }

  Change change_;
  // Held by reference: the builder must live as long as the registry that shares ownership of this
  // command.
  const NodeBuilder& builder_;
};

// --- product nodes ------------------------------------------------------------

class ProductNodeCommand final : public CommandOf<ProductNode> {
 public:
  explicit ProductNodeCommand(Change change)
      : CommandOf("data not match productnode"), change_(change) {}

  Status FullSyncStart(Job& job) override {
    if (change_ != Change::kAdd) return {};
    Printf("add productnode  full sync start..\n");
    Result<Db*> db = CommandDb(job);
    if (!db.ok()) return db.status();
    Status status = product_nodes::Empty(**db);
    if (!status.ok()) return status;
    Printf("add productnode  full sync end..\n");
    return {};
  }

 private:
  Status Run(Job& job, const ProductNode& data) override {
    // Works on a copy because the record is const and its empty Monitor_ip has to become "*"
    // before it reaches the store.
    ProductNode node = data;
    node.Monitor_ip = AnyAddress(data.Monitor_ip);
    if (change_ == Change::kAdd) Printf("AddProductNode process..\n");
    if (change_ == Change::kEdit) Printf("edirProductNode process..%s\n", data.Monitor_ip);
    if (change_ == Change::kDel) Printf("del productnode process..\n");
    // A delete passes on the store's own error, while add and edit report the fixed text of
    // CommandDb.
    Result<Db*> db = change_ == Change::kDel ? job.GetDb() : CommandDb(job);
    if (!db.ok()) return db.status();
    Status status = Store(**db, node);
    if (!status.ok()) return status;
    // Comes after Store, once the change has succeeded. It returns nothing: trouble in listing the
    // sites is printed, and the stored change stands.
    productnodeCommon(job, node.Pgid);
    return {};
  }

  Status Store(Db& db, const ProductNode& node) const {
    switch (change_) {
      case Change::kAdd:
        return product_nodes::AddProductNode(db, node);
      case Change::kEdit:
        return product_nodes::EditProductNode(db, node);
      case Change::kDel:
        return product_nodes::DelProductNode(db, node);
    }
    return {};
  }

  Change change_;
};

}  // namespace

// Looks the sites up by their group id and asks for a whole-site rebuild of each, without delay. A
// group without sites asks for nothing.
void productnodeCommon(Job& job, int64_t pgid) {
  Result<Db*> db = job.GetDb();
  if (!db.ok()) {
    Printf("open db failed=[%s]\n", db.status().message());
    return;
  }
  Result<std::vector<std::string>> sites = vhosts::GetByPgidfour(**db, pgid);
  if (!sites.ok()) {
    Printf("get vhost by pgid_four failed ,err[%s],pgid[%d]", sites.status().message(), pgid);
    return;
  }
  for (const std::string& site : *sites) {
    Printf("\tthe need reload vhost[%s]\n", site);
    RebuildSite(job, **db, site);
  }
}

Status RegisterRouterCommands(Registry& registry, const NodeBuilder& builder) {
  // Each command name gets an object of its own, so the three router commands differ only in their
  // Change value. The first name the registry refuses ends the loop; the names before it stay
  // registered.
  for (auto& [name, command] :
       std::initializer_list<std::pair<const char*, std::shared_ptr<Command>>>{
           {"addrouter", std::make_shared<RouterCommand>(Change::kAdd, builder)},
           {"editrouter", std::make_shared<RouterCommand>(Change::kEdit, builder)},
           {"delrouter", std::make_shared<RouterCommand>(Change::kDel, builder)},
           {"addproductnode", std::make_shared<ProductNodeCommand>(Change::kAdd)},
           {"editproductnode", std::make_shared<ProductNodeCommand>(Change::kEdit)},
           {"delproductnode", std::make_shared<ProductNodeCommand>(Change::kDel)},
       }) {
    Status status = registry.AddCommand(name, command);
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace qv
