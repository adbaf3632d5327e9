/*
 * Checks the helpers for the node-level tables against a real store: adding, changing and deleting
 * rows, reading a preload task back as JSON, and the two wipes. Results are mostly read with plain
 * SQL through Count and Text, not through the helpers under test. The wipe tests first put a row
 * in each table concerned, then check which tables are empty and which kept their row.
 */
#include "store/node_tables.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace qv {
namespace {

ProductNode Node(int64_t pgid, int64_t id, int64_t master_id, const std::string& ip) {
  ProductNode node;
  node.Pgid = pgid;
  node.Id = id;
  node.Master_id = master_id;
  node.Monitor_ip = ip;
  return node;
}

class NodeTablesTest : public test::StoreTest {
 protected:
  int64_t Count(const std::string& table) {
    // Starts at -1, so a failed query matches no expected count.
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow("select count(*) from " + table).Scan(n).ok());
    return n;
  }

  // One row in every table the wipes know of.
  void FillEveryTable() {
    // A table added to a wipe needs a row here too, or the check for 0 would pass without the wipe
    // doing anything. A failed ASSERT leaves only this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    for (const char* sql : {
             "insert into vhost(name) values('a.com')",
             "insert into vhost_info(vhost,name,type,value) values('a.com','a.com',0,'v')",
             "insert into domain(vhost,id,domain) values('a.com',1,'a.com')",
             "insert into vhost_config(vhost,id,name,value) values('a.com',1,'gzip','1')",
             "insert into vhost_port(vhost,id,port) values('a.com',1,80)",
             "insert into product_node(id,pgid) values(1,2)",
             "insert into router_config(id,indexd) values(0,1)",
             "insert into port(id,vhost,port) values(1,'a.com',81)",
             "insert into black_list(ip,flags) values('1.2.3.4',0)",
             "insert into preload_url_task(id,start_time) values(7,'2026-12-15 08:00:01')",
             "insert into pending_site(vhost,op) values('a.com',2)",
         }) {
      ASSERT_TRUE(db_->Run(sql).ok()) << sql;
    }
  }
};

TEST_F(NodeTablesTest, ProductNodesAreKeyedByGroupAndMember) {
  ASSERT_TRUE(product_nodes::AddProductNode(*db_, Node(5, 1, 9, "10.0.0.1")).ok());
  // Same group and member as the row before, so it replaces that row: four adds leave three rows.
  ASSERT_TRUE(product_nodes::AddProductNode(*db_, Node(5, 1, 9, "10.0.0.9")).ok());
  ASSERT_TRUE(product_nodes::AddProductNode(*db_, Node(5, 2, 8, "10.0.0.2")).ok());
  ASSERT_TRUE(product_nodes::AddProductNode(*db_, Node(6, 3, 9, "10.0.0.3")).ok());
  EXPECT_EQ(Count("product_node"), 3);

  // Both conditions must hold: node 2 has master 8 and node 3 is in group 6, which leaves node 1.
  Result<std::vector<ProductNode>> list = product_nodes::GetListByMasterIdAndPgid(*db_, 9, 5);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Id, 1);
  EXPECT_EQ((*list)[0].Monitor_ip, "10.0.0.9");
  EXPECT_EQ((*list)[0].Master_id, 9);
  EXPECT_EQ((*list)[0].Pgid, 5);

  ASSERT_TRUE(product_nodes::EditProductNode(*db_, Node(5, 2, 0, "*")).ok());
  EXPECT_EQ(Text("select monitor_ip from product_node where pgid=5 and id=2"), "*");
  // The stored address is "*" by now, so passing an empty one shows that deletion does not compare
  // it.
  ASSERT_TRUE(product_nodes::DelProductNode(*db_, Node(5, 2, 0, "")).ok());
  EXPECT_EQ(Count("product_node"), 2);
  ASSERT_TRUE(product_nodes::Empty(*db_).ok());
  EXPECT_EQ(Count("product_node"), 0);
}

TEST_F(NodeTablesTest, RouterRowsAreKeyedByIdAndIndex) {
  ASSERT_TRUE(router_configs::AddRouterConfig(*db_, 0, 1, "10.0.0.0/8", "[]", 1).ok());
  // The pair of id 0 and index 1 is taken, so this overwrites the row. Id 7 with the same index is
  // a row of its own, giving two in total.
  ASSERT_TRUE(router_configs::AddRouterConfig(*db_, 0, 1, "10.1.0.0/16", "[]", 2).ok());
  ASSERT_TRUE(router_configs::AddRouterConfig(*db_, 7, 1, "1.2.3.4", "[]", 0).ok());
  EXPECT_EQ(Count("router_config"), 2);
  EXPECT_EQ(Text("select dst_ip||'|'||hash from router_config where id=0"), "10.1.0.0/16|2");

  ASSERT_TRUE(router_configs::UpdateRouterConfig(*db_, 7, 1, "5.6.7.8", "[{}]", 3).ok());
  EXPECT_EQ(Text("select dst_ip||'|'||gateway||'|'||hash from router_config where id=7"),
            "5.6.7.8|[{}]|3");
  ASSERT_TRUE(router_configs::DelRouterConfig(*db_, 7, 1).ok());
  EXPECT_EQ(Count("router_config"), 1);
}

TEST_F(NodeTablesTest, PreloadTaskReadsBackWithItsDateTimes) {
  ASSERT_TRUE(
      db_->Run("insert into preload_url_task(id,start_time) values(7,?)", {"2026-03-04 05:06:07"})
          .ok());
  ASSERT_TRUE(preload_tasks::UpdatePreloadUrlTaskNum(*db_, 7, 2, 1, "0,2").ok());

  PreloadUrlTaskDao running;
  ASSERT_TRUE(preload_tasks::GetPreloadUrlTask(*db_, 7, running).ok());
  EXPECT_FALSE(running.EndTime.has_value());
  // The JSON is compared as text, so key order counts, and a task without an end time must print
  // null.
  EXPECT_EQ(preload_tasks::ToJson(running),
            R"({"id":7,"successNum":2,"failNum":1,"startTime":"2026-03-04 05:06:07",)"
            R"("endTime":null,"status":0,"successIndexs":"0,2"})");

  DateTime end{};
  // The year counts from 1900 and the month from 0, so 126 and 11 give December 2026. Minute 0 and
  // second 9 show that the output pads to two digits.
  end.tm_year = 2026 - 1900;
  end.tm_mon = 11;
  end.tm_mday = 15;
  end.tm_hour = 23;
  end.tm_min = 0;
  end.tm_sec = 9;
  ASSERT_TRUE(preload_tasks::UpdatePreloadUrlTask(*db_, 7, 3, 1, end, 1, "0,2,3").ok());
  PreloadUrlTaskDao done;
  ASSERT_TRUE(preload_tasks::GetPreloadUrlTask(*db_, 7, done).ok());
  EXPECT_EQ(preload_tasks::ToJson(done),
            R"({"id":7,"successNum":3,"failNum":1,"startTime":"2026-03-04 05:06:07",)"
            R"("endTime":"2026-12-15 23:00:09","status":1,"successIndexs":"0,2,3"})");

  PreloadUrlTaskDao missing;
  Status status = preload_tasks::GetPreloadUrlTask(*db_, 8, missing);
  EXPECT_TRUE(status.Is(kNoRows));
  // The requested id is filled in even when no row is found.
  EXPECT_EQ(missing.Id, 8);
}

TEST_F(NodeTablesTest, BlacklistKeepsRepeatsAndDeletesThemTogether) {
  ASSERT_TRUE(black_list::Add(*db_, "1.2.3.4", 0).ok());
  ASSERT_TRUE(black_list::Add(*db_, "1.2.3.4", 5).ok());
  ASSERT_TRUE(black_list::Add(*db_, "5.6.7.8", 0).ok());
  ASSERT_TRUE(black_list::Delete(*db_, "1.2.3.4").ok());
  // group_concat would list a leftover repeat as well, so this shows that one Delete removed both
  // rows.
  EXPECT_EQ(Text("select group_concat(ip) from black_list"), "5.6.7.8");
}

TEST_F(NodeTablesTest, EmptyAllDataKeepsSettingsBlacklistAndTasks) {
  ASSERT_NO_FATAL_FAILURE(FillEveryTable());
  ASSERT_TRUE(ChangeSetting(*db_, tree_.node().settings, "sync_seq", "42").ok());
  ASSERT_TRUE(EmptyAllData(*db_).ok());
  for (const char* table : {"vhost", "vhost_info", "domain", "vhost_config", "vhost_port",
                            "product_node", "router_config", "port"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  EXPECT_EQ(Count("black_list"), 1);
  EXPECT_EQ(Count("preload_url_task"), 1);
  EXPECT_EQ(Text("select value from setting where name='sync_seq'"), "42");
}

TEST_F(NodeTablesTest, ResetReturnsToAFreshInstallationInOneTransaction) {
  ASSERT_NO_FATAL_FAILURE(FillEveryTable());
  // 42 differs from the values Reset writes, so the checks can tell a reset setting from an
  // untouched one; master_nid must keep it.
  for (const char* name : {"full_sync_seq", "sync_seq", "full_sync_offset", "master_nid"}) {
    ASSERT_TRUE(ChangeSetting(*db_, tree_.node().settings, name, "42").ok());
  }
  // The caller owns the transaction: Reset must not begin one itself, since a second Begin on the
  // handle ends the process. The rows and settings above were stored before it, so the rollback
  // brings them back.
  ASSERT_TRUE(db_->Begin().ok());
  ASSERT_TRUE(Reset(*db_, tree_.node().settings).ok());
  for (const char* table :
       {"vhost", "vhost_info", "domain", "vhost_config", "vhost_port", "product_node",
        "router_config", "port", "black_list", "pending_site"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  EXPECT_EQ(Count("preload_url_task"), 1);
  // sync_seq restarts at 1, while the two full_sync settings go back to 0.
  EXPECT_EQ(Text("select value from setting where name='sync_seq'"), "1");
  EXPECT_EQ(Text("select value from setting where name='full_sync_seq'"), "0");
  EXPECT_EQ(Text("select value from setting where name='full_sync_offset'"), "0");
  EXPECT_EQ(Text("select value from setting where name='master_nid'"), "42");
  // Reset must update the settings held in memory too, not just the table.
  EXPECT_EQ(tree_.node().settings.Str("sync_seq"), "1");

  // Rolled back, nothing of it stays in the store.
  ASSERT_TRUE(db_->Rollback().ok());
  EXPECT_EQ(Count("black_list"), 1);
  EXPECT_EQ(Text("select value from setting where name='sync_seq'"), "42");
}

}  // namespace
}  // namespace qv
