#pragma once
// The fixture of the chain-family tests: a node with the shipped schema and
// its settings loaded, and a table of cases run on the site "s1", each with
// only its own items and domains.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "store/site_tables.h"
#include "test_support.h"

namespace qv::test {

struct Item {
  std::string name;
  std::string value;
  int64_t id = 1;
};

struct Domain {
  std::string domain;
  std::string value;
  std::string public_setting;
};

using Family = std::function<std::string(Db&, const std::string&)>;

// One family, the items and domains of the site "s1", and what the family
// writes and prints.
struct Case {
  const char* what;
  Family family;
  std::vector<Item> items;
  std::string want;
  std::string log = "";
  std::vector<Domain> domains = {};
};

class ChainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureLog quiet;
    ASSERT_TRUE(Process(*db_).ok());
    ASSERT_TRUE(LoadSetting().ok());
  }
  void AddItems(const std::vector<Item>& items) {
    CaptureLog quiet;
    for (const Item& item : items) {
      ASSERT_TRUE(vhost_configs::AddConfig(*db_, "s1", item.name, item.value, item.id).ok());
    }
  }
  void AddDomains(const std::vector<Domain>& domains) {
    int64_t id = 0;
    for (const Domain& d : domains) {
      ASSERT_TRUE(domains::AddDomain(*db_, "s1", ++id, d.domain, d.value, d.public_setting).ok());
    }
  }
  // Runs every case on a site holding only that case's items and domains;
  // with `shared_domains` the site keeps the domains the test added before.
  void RunCases(const std::vector<Case>& cases, bool shared_domains = false) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(vhost_configs::DelByVhost(*db_, "s1").ok());
      if (!shared_domains) {
        ASSERT_TRUE(domains::DelByVhost(*db_, "s1").ok());
      }
      AddItems(c.items);
      AddDomains(c.domains);
      CaptureLog log;
      EXPECT_EQ(c.family(*db_, "s1"), c.want);
      EXPECT_EQ(log.Out(), c.log);
    }
  }

  InstallTree tree_;
  std::unique_ptr<Db> db_ = std::move(Db::OpenDb()).value();
};

}  // namespace qv::test
