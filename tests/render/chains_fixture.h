#pragma once
// The fixture of the chain-family tests: a table of cases run on the
// snapshot of the site "s1", each with only its own items and domains.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "render/site_snapshot.h"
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

using Family = std::function<std::string(const SiteSnapshot&)>;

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
  // As the store keeps them: one row per (name, id), a name's rows in
  // ascending id.
  void AddItems(const std::vector<Item>& items) {
    for (const Item& item : items) {
      std::vector<ItemRow>& rows = site_.items[item.name];
      auto at = std::find_if(rows.begin(), rows.end(),
                             [&](const ItemRow& row) { return row.id >= item.id; });
      if (at != rows.end() && at->id == item.id) {
        at->value = item.value;
      } else {
        rows.insert(at, ItemRow{item.id, item.value});
      }
    }
  }
  void AddDomain(int64_t id, const Domain& d) {
    DomainValue row;
    row.Domain = d.domain;
    row.Value = d.value;
    row.Public = d.public_setting;
    row.Id = id;
    site_.domains.push_back(row);
  }
  void AddDomains(const std::vector<Domain>& domains) {
    int64_t id = 0;
    for (const Domain& d : domains) AddDomain(++id, d);
  }
  // Runs every case on a site holding only that case's items and domains;
  // with `shared_domains` the site keeps the domains the test added before.
  void RunCases(const std::vector<Case>& cases, bool shared_domains = false) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      site_.items.clear();
      if (!shared_domains) site_.domains.clear();
      AddItems(c.items);
      AddDomains(c.domains);
      CaptureLog log;
      EXPECT_EQ(c.family(site_), c.want);
      EXPECT_EQ(log.Out(), c.log);
    }
  }

  SiteSnapshot site_{.vhost = "s1"};
};

}  // namespace qv::test
