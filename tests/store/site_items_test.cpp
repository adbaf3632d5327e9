/*
 * Exercises the two groups of functions that store per-site items, vhost_configs and vhost_infos,
 * on the database handle of the shared fixture. Rows are added through the functions, read back
 * through cursors or plain SQL, and then deleted in steps of growing scope. Config rows are
 * identified by site, name and id, and adding one again replaces it. Some tests drop the table at
 * the end to tell a failing statement from a row that isn't there.
 */
#include "store/site_items.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace qv {
namespace {

using test::CaptureLog;

class SiteItemsTest : public test::StoreTest {
 protected:
  // "value:id," of every row of a (value, id) cursor, in its order.
  static std::string Read(Result<Rows> rows) {
    // Returning the error text instead of asserting makes a failed query appear in the caller's
    // string comparison.
    if (!rows.ok()) return rows.status().message();
    std::string out;
    while (rows->Next()) {
      std::string value;
      int64_t id = 0;
      // GetByVhost also supplies the name as a third column. It is left unread here, so Scan has
      // to accept fewer targets than there are columns.
      EXPECT_TRUE(rows->Scan(value, id).ok());
      out += value + ":" + std::to_string(id) + ",";
    }
    return out;
  }
};

TEST_F(SiteItemsTest, ItemsOfASiteByNameEachInAscendingId) {
  for (const char* name : {"vhost-config", "advanced", "other"}) {
    // The ids are added out of order and differ in length on purpose: compared as text, 100000
    // would come before 99999. The names are out of order too, so the sorted result can't come
    // from the order of insertion.
    for (int64_t id : {100001, 5, 100000, 99999}) {
      ASSERT_TRUE(vhost_configs::AddConfig(*db_, "s", name, name[0] + std::to_string(id), id).ok());
    }
  }
  ASSERT_TRUE(vhost_configs::AddConfig(*db_, "t", "advanced", "t", 7).ok());
  EXPECT_EQ(Read(vhost_configs::GetByVhost(*db_, "s")),
            "a5:5,a99999:99999,a100000:100000,a100001:100001,"
            "o5:5,o99999:99999,o100000:100000,o100001:100001,"
            "v5:5,v99999:99999,v100000:100000,v100001:100001,");
}

TEST_F(SiteItemsTest, AddReplacesAndDeletesTakeOneRowOrAName) {
  ASSERT_TRUE(vhost_configs::AddConfig(*db_, "s", "life_time", "old", 1).ok());
  ASSERT_TRUE(vhost_configs::AddConfig(*db_, "s", "life_time", "new", 1).ok());
  ASSERT_TRUE(vhost_configs::AddConfig(*db_, "s", "life_time", "two", 2).ok());
  ASSERT_TRUE(vhost_configs::AddConfig(*db_, "s", "https", "h", 1).ok());
  ASSERT_TRUE(vhost_configs::AddConfig(*db_, "t", "https", "th", 1).ok());
  EXPECT_EQ(Read(vhost_configs::GetByVhostAndName(*db_, "s", "life_time")), "new:1,two:2,");

  Result<Rows> all = vhost_configs::GetByVhost(*db_, "s");
  ASSERT_TRUE(all.ok());
  int count = 0;
  for (; all->Next(); ++count) {
    std::string value, name;
    int64_t id = 0;
    ASSERT_TRUE(all->Scan(value, id, name).ok());
  }
  // Four different rows exist, but one belongs to site t. For s there remain life_time 1,
  // life_time 2 and https 1; the repeated life_time 1 replaced its row.
  EXPECT_EQ(count, 3);

  ASSERT_TRUE(vhost_configs::DelRow(*db_, "s", "life_time", 1).ok());
  EXPECT_EQ(Read(vhost_configs::GetByVhostAndName(*db_, "s", "life_time")), "two:2,");
  // Puts row 1 back so that DelConfig has two ids to remove under the one name.
  ASSERT_TRUE(vhost_configs::AddConfig(*db_, "s", "life_time", "one", 1).ok());
  ASSERT_TRUE(vhost_configs::DelConfig(*db_, "s", "life_time").ok());
  EXPECT_EQ(Read(vhost_configs::GetByVhostAndName(*db_, "s", "life_time")), "");
  ASSERT_TRUE(vhost_configs::DelByVhost(*db_, "s").ok());
  EXPECT_EQ(Read(vhost_configs::GetByVhostAndName(*db_, "t", "https")), "th:1,");
  ASSERT_TRUE(vhost_configs::DelAll(*db_).ok());
  EXPECT_EQ(Text("select count(*) from vhost_config"), "0");
}

TEST_F(SiteItemsTest, RowValueOrNotFound) {
  ASSERT_TRUE(vhost_configs::AddConfig(*db_, ".", ".logrotate", "14", 1).ok());
  Result<std::string> value = vhost_configs::GetRowValue(*db_, ".", ".logrotate", 1);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "14");
  // Each tuple differs from the stored row in exactly one part, first the id, then the name, then
  // the site, so leaving any of them out of the lookup would find the row.
  for (auto [vhost, name, id] : {std::tuple{".", ".logrotate", 2}, std::tuple{".", "bltime", 1},
                                 std::tuple{"s", ".logrotate", 1}}) {
    Result<std::string> missing = vhost_configs::GetRowValue(*db_, vhost, name, id);
    EXPECT_TRUE(missing.status().Is(kNotFound)) << name << id;
    EXPECT_EQ(missing.status().message(), "not found");
  }
  ASSERT_TRUE(db_->Run("DROP TABLE vhost_config").ok());
  Result<std::string> broken = vhost_configs::GetRowValue(*db_, ".", ".logrotate", 1);
  EXPECT_FALSE(broken.ok());
  // A failing query must not look like a missing row, because a caller may treat kNotFound as an
  // ordinary answer.
  EXPECT_FALSE(broken.status().Is(kNotFound));
  CaptureLog log;
  EXPECT_FALSE(vhost_configs::AddConfig(*db_, "s", "x", "v", 1).ok());
  EXPECT_EQ(log.Out(), "add config to db error [no such table: vhost_config]\n");
}

TEST_F(SiteItemsTest, GetRowTakesTheLastMatchingRow) {
  ASSERT_TRUE(vhost_infos::AddRow(*db_, "s", "a.com", 0, "first", 0).ok());
  ASSERT_TRUE(vhost_infos::AddRow(*db_, "s", "a.com", 0, "second", 0).ok());
  ASSERT_TRUE(vhost_infos::AddRow(*db_, "s", "a.com", 7, "", 0).ok());
  Vhostinfo info;
  // The first two rows differ only in their value, and the later one must be returned. The row of
  // type 7 comes after both but must not match type 0.
  ASSERT_TRUE(vhost_infos::GetRow(*db_, "s", "a.com", 0, info).ok());
  EXPECT_EQ(info.Vhost + " " + info.Name + " " + std::to_string(info.Vhosttype) + " " + info.Value,
            "s a.com 0 second");

  // When nothing matches, GetRow still returns success and doesn't touch the structure. A caller
  // can recognise the miss only by the values it put there beforehand.
  Vhostinfo untouched{"keep", 3, "name", "value", 0};
  ASSERT_TRUE(vhost_infos::GetRow(*db_, "s", "b.com", 0, untouched).ok());
  EXPECT_EQ(untouched.Vhost + " " + untouched.Value, "keep value");
}

TEST_F(SiteItemsTest, InfoRowsAreDeletedByNameTypeOrSite) {
  for (auto [vhost, name, type] :
       {std::tuple{"s", "a.com", 0}, std::tuple{"s", "a.com", 7}, std::tuple{"s", "b.com", 0},
        std::tuple{"s", "b.com", 7}, std::tuple{"t", "a.com", 0}}) {
    ASSERT_TRUE(vhost_infos::AddRow(*db_, vhost, name, type, "", 0).ok());
  }
  // The inner query sorts the rows before they are joined, which keeps the text independent of
  // insertion order. Over an empty table group_concat gives NULL, which Text returns as "NULL".
  auto rows = [&] {
    return Text(
        "select group_concat(vhost||' '||name||' '||type, ',') from "
        "(select * from vhost_info order by vhost,name,type)");
  };
  ASSERT_TRUE(vhost_infos::DelRow(*db_, "s", "a.com", 0).ok());
  EXPECT_EQ(rows(), "s a.com 7,s b.com 0,s b.com 7,t a.com 0");
  // Of the four remaining rows this removes both of site s with type 7, across names; the type 0
  // rows stay.
  ASSERT_TRUE(vhost_infos::DelByVhostAndType(*db_, "s", 7).ok());
  EXPECT_EQ(rows(), "s b.com 0,t a.com 0");
  ASSERT_TRUE(vhost_infos::DelByVhost(*db_, "s").ok());
  EXPECT_EQ(rows(), "t a.com 0");
  ASSERT_TRUE(vhost_infos::DelAll(*db_).ok());
  EXPECT_EQ(rows(), "NULL");

  ASSERT_TRUE(db_->Run("DROP TABLE vhost_info").ok());
  CaptureLog log;
  EXPECT_FALSE(vhost_infos::DelRow(*db_, "s", "a.com", 7).ok());
  // The message contains the statement with its placeholders, followed by the bound values
  // separated by commas, so a change to the SQL text changes this string too.
  EXPECT_EQ(log.Out(),
            "del vhost info row [delete from vhost_info where vhost=? and name=? and type=?],s,"
            "a.com,7\n");
}

}  // namespace
}  // namespace qv
