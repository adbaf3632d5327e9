// The certificate and key files of a site's domains, written and removed by
// the site builds, with and without a listing of the directory taken first.

#include "render/domain_certs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace qv {
namespace {

using Files = std::map<std::string, std::string>;

Files CertFilesIn(const std::string& dir) {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename()] = test::ReadText(entry.path());
  }
  return files;
}

struct Step {
  std::string domain;
  std::string value;  // "" removes
};

// A listed directory must end as one where every removal is tried, whatever
// was there before the listing and whatever the builds did since.
TEST(CertFilesTest, AListingEndsWhereEveryRemovalTriedWouldEnd) {
  struct Case {
    const char* name;
    Files before;
    std::vector<Step> steps;
  } cases[] = {
      {"a file there before the listing is removed",
       {{"s1_a.example.com.server.crt", "OLD"}},
       {{"a.example.com", ""}}},
      {"nothing there is no failure", {}, {{"a.example.com", ""}}},
      {"what the builds wrote is removed later",
       {},
       {{"a.example.com", "NEW"}, {"a.example.com", ""}}},
      {"what was removed is written again",
       {{"s1_a.example.com.server.crt", "OLD"}},
       {{"a.example.com", ""}, {"a.example.com", "NEW"}}},
      {"other files stay",
       {{"s1.access.xml", "<config/>"}, {"s1_b.example.com.server.crt", "B"}},
       {{"a.example.com", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto end = [&c](bool listing) {
      test::InstallTree tree;
      const Paths& paths = tree.node().paths;
      for (const auto& [name, text] : c.before) test::WriteText(paths.Ssl() + name, text);
      std::shared_ptr<CertFiles> listed = listing ? CertFiles::List(paths.Ssl()) : nullptr;
      EXPECT_EQ(listed != nullptr, listing);
      for (const Step& step : c.steps) {
        std::string name =
            buildPublicHttps(paths, "s1", step.domain, step.value, CertPart::kCrt, listed.get());
        EXPECT_EQ(name, step.value.empty() ? "" : "s1_" + step.domain + ".server.crt");
      }
      return CertFilesIn(paths.Ssl());
    };
    EXPECT_EQ(end(true), end(false));
  }
}

TEST(CertFilesTest, AnUnreadableDirectoryGivesNoListing) {
  test::ScopedTempDir dir;
  EXPECT_EQ(CertFiles::List(dir.path() + "/missing"), nullptr);
}

}  // namespace
}  // namespace qv
