/*
 * Checks that PublishXmlFile replaces a file only when the new text is well-formed XML. Each test
 * starts from a target that already holds old content with mode 0644, then looks at the content,
 * the mode, the log and the directory listing. A good text changes the first two and logs nothing;
 * a broken one changes neither and logs one line.
 */
#include "render/publish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A target file in cdn_home with earlier content and loose permissions.
class PublishTest : public ::testing::Test {
 protected:
  // The old text and mode 0644 differ from what a successful publish leaves, so either one shows
  // whether the file was replaced.
  void SetUp() override {
    test::WriteText(path_, "previous");
    ::chmod(path_.c_str(), 0644);
  }
  mode_t Mode() const {
    struct stat st {};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method returns
    // mode_t.
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    // Drops the file type bits, leaving permissions that compare directly with 0600 or 0644.
    return st.st_mode & 07777;
  }
  // Every name in cdn_home: no temporary file may be left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tree_.root() + "/cdn_home")) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  // Must stay declared before path_, whose initializer calls tree_.root(); members are initialized
  // in declaration order.
  test::InstallTree tree_;
  std::string path_ = tree_.root() + "/cdn_home/site.access.xml";
};

TEST_F(PublishTest, WellFormedTextsAreWrittenUnchanged) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty site",
       "<config>\n\t<request action='allow'>\n\t\t<table "
       "name='BEGIN'>\n\t\t</table>\n\t</request>\n"
       "\t<response action='allow'>\n\t\t<table name='BEGIN'>\n\t\t</table>\n\t</response>\n"
       "</config>\n"},
      {"regex in CDATA",
       "<config><chain><acl_url  nc='1'><![CDATA[^/a<b>&c[0-9]+\\.(jpg|png)$]]></acl_url>"
       "</chain></config>\n"},
      {"bare ampersand in attribute",
       "<config>\t\t\t\t<mark_rewrite   prefix='/' path='x' dst='/ssl?vh=site&id=3' internal='1' "
       "nc='0' qsa='1'></mark_rewrite></config>"},
      {"blanks around equals",
       "<config> \t\t\t\t<acl_wide_host revers = '1' v='a.example.com|'></acl_wide_host></config>"},
      {"entities unknown and known",
       "<config><a v='&#39;&lt;x&gt;'>&nbsp;&unknown; &amp;</a></config>"},
      {"line feeds in attribute",
       "<config><acl_srcs  split='\n'>1.2.3.4\n5.6.7.8</acl_srcs><mark_map_redirect  "
       "v='a.com|301 http://b.com/\nc.com|302 http://d.com/\n'></mark_map_redirect></config>"},
      {"response text in CDATA",
       "<config><mark_anti_cc request='10' second='5' wl='1' fix_url='1'><![CDATA[HTTP/1.1 302 "
       "FOUND\r\nLocation: {{url}}\r\n\r\n<html><body><a href=\"{{url}}\">continue</a></body>"
       "</html>\n]]></mark_anti_cc>\r\n</config>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::CaptureLog log;
    ASSERT_TRUE(PublishXmlFile(path_, c.text, "site").ok());
    EXPECT_EQ(test::ReadText(path_), c.text);
    EXPECT_EQ(Mode(), 0600u);
    EXPECT_EQ(log.Out(), "");
    EXPECT_EQ(Names(), std::vector<std::string>{"site.access.xml"});
  }
}

TEST_F(PublishTest, BrokenTextKeepsThePreviousFile) {
  // In order: an unfinished tag, a missing end tag, no text at all, an end tag that matches no
  // start tag, and an unclosed attribute quote.
  for (const char* text : {"<config>\n<broken\n</config>\n", "<config>\n", "",
                           "<config></chain></config>", "<config><a v='1></a></config>"}) {
    SCOPED_TRACE(text);
    test::CaptureLog log;
    Status status = PublishXmlFile(path_, text, "site");
    EXPECT_TRUE(status.Is(kErrorBrokenFile)) << status.message();
    EXPECT_EQ(test::ReadText(path_), "previous");
    EXPECT_EQ(Mode(), 0644u);
    EXPECT_THAT(log.Out(), StartsWith("keep last good file [" + path_ + "] of [site]: "));
    // MatchesRegex has to match the whole log, and the part before the offset cannot cross a line
    // feed, so this also proves that just one line was printed.
    EXPECT_THAT(log.Out(), MatchesRegex("[^\n]+ at offset [0-9]+\n"));
    EXPECT_EQ(Names(), std::vector<std::string>{"site.access.xml"});
  }
}

}  // namespace
}  // namespace qv
