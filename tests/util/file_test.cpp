/*
 * Checks how the file class writes, creates, deletes, compresses and uploads files, and which
 * names CheckPathName refuses. FileTest gives each test its own temporary directory, where files
 * are prepared and inspected with plain helpers and not through the class under test.
 * UploadFileTest adds a TLS server per test, whose recorded requests show what was really sent,
 * while one set of certificates serves the whole suite.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_http_server.h"
#include "test_support.h"
#include "util/file_object.h"
#include "util/subprocess.h"

namespace qv::myutils {
namespace {

using test::ReadText;
using test::WriteText;

// The mask drops the file type and keeps the permission and special bits: 0100600 becomes 0600. If
// stat fails, the zeroed struct gives 0 besides the test failure.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileTest : public ::testing::Test {
 protected:
  // file takes the name and the directory apart, the directory with its closing slash, so In("x")
  // and Path("x") mean the same file.
  file In(const std::string& name) const { return file{name, dir_.path() + "/"}; }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  test::ScopedTempDir dir_;
};

TEST_F(FileTest, WriteReplacesTheWholeFileWithMode0600) {
  WriteText(Path("conf.xml"), "a much longer previous content\n");
  ::chmod(Path("conf.xml").c_str(), 0644);
  // A stale temporary file must neither block the write nor survive it. The longer old content and
  // its mode 0644 would show through if the file were merely overwritten in place.
  WriteText(Path("conf.xml.tmp"), "left by a write that was killed");
  ASSERT_TRUE(In("conf.xml").Write("new").ok());
  EXPECT_EQ(ReadText(Path("conf.xml")), "new");
  EXPECT_EQ(ModeOf(Path("conf.xml")), 0600u);
  EXPECT_FALSE(test::FileExists(Path("conf.xml.tmp")));
}

TEST_F(FileTest, CreateDirMakesMissingParentsAndCreateFileTruncates) {
  // Fixes the process-wide mask, so that the modes expected below do not depend on the environment
  // of the test run.
  mode_t old_mask = ::umask(022);
  file f{"x.log", dir_.path() + "/a/b/c/"};
  EXPECT_FALSE(f.IsDirExist());
  qv::Result<FilePtr> created = f.CreateFile();
  ASSERT_TRUE(created.ok()) << created.status().message();
  std::fputs("first", created->get());
  // Let go before the file is opened again: a stream still buffering "first" could write it after
  // the truncation and spoil the check for an empty file.
  created->reset();
  EXPECT_TRUE(f.IsDirExist());
  EXPECT_EQ(ModeOf(Path("a")), 0755u);
  EXPECT_EQ(ModeOf(Path("a/b/c")), 0755u);
  EXPECT_EQ(ModeOf(Path("a/b/c/x.log")), 0644u);  // 0666 less the umask
  ASSERT_TRUE(f.CreateFile().ok());
  EXPECT_EQ(ReadText(Path("a/b/c/x.log")), "");
  ::umask(old_mask);

  // A regular file in the middle of the path makes the directory impossible, whatever rights the
  // test runs with.
  WriteText(Path("plain"), "");
  EXPECT_FALSE((file{"y", Path("plain") + "/sub/"}.CreateDir().ok()));
}

TEST_F(FileTest, DeleteFileTreatsMissingAsSuccess) {
  WriteText(Path("old.log"), "x");
  file f = In("old.log");
  EXPECT_TRUE(f.IsFileExist());
  EXPECT_TRUE(f.DeleteFile().ok());
  EXPECT_FALSE(f.IsFileExist());
  EXPECT_TRUE(f.DeleteFile().ok());
  ::mkdir(Path("dir").c_str(), 0755);
  // The inner file makes the directory non-empty, so even a call that removes empty directories
  // would have to fail.
  WriteText(Path("dir/inner"), "x");
  EXPECT_FALSE(In("dir").DeleteFile().ok());
}

TEST_F(FileTest, GzFileWritesOneGzipMemberOverALongerDestination) {
  std::string content;
  for (int i = 0; content.size() < 300000; ++i)
    content += "line " + std::to_string(i * 7919) + "\n";
  WriteText(Path("site.log"), content);
  // At 2000000 bytes the old destination is far longer than the compressed 300000 bytes of text.
  // Without truncation its tail would follow the new member, and Gunzip fails the test on such
  // bytes.
  WriteText(Path("site.log.gz"), std::string(2000000, 'J'));
  test::CaptureLog log;
  ASSERT_TRUE(In("site.log").GzFile(Path("site.log.gz")).ok());
  EXPECT_EQ(log.Out(), "gzfile[" + Path("site.log") + "] copy size [" +
                           std::to_string(content.size()) + "]\n");
  EXPECT_EQ(test::Gunzip(ReadText(Path("site.log.gz"))), content);

  // Decodes the file a second time with the gzip program, as a check independent of zlib's use in
  // Gunzip.
  Result<ProcessOutput> gunzip = RunProcess("gzip", {"-dc", Path("site.log.gz")});
  ASSERT_TRUE(gunzip.ok());
  EXPECT_EQ(gunzip->exit_status, 0);
  EXPECT_EQ(gunzip->output, content);
}

TEST_F(FileTest, GzFileOfAnEmptyFileAndOfAMissingFile) {
  // Empty input must still give a complete gzip member with header and trailer; Gunzip would not
  // reach the stream end on a file of zero bytes.
  WriteText(Path("empty"), "");
  ASSERT_TRUE(In("empty").GzFile(Path("empty.gz")).ok());
  EXPECT_EQ(test::Gunzip(ReadText(Path("empty.gz"))), "");
  EXPECT_EQ(ModeOf(Path("empty.gz")), 0600u);

  Status missing = In("missing").GzFile(Path("missing.gz"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "open " + Path("missing") + ": No such file or directory");
  EXPECT_FALSE(test::FileExists(Path("missing.gz")));
}

class UploadFileTest : public FileTest {
 protected:
  // gtest calls this once before the suite's first test, so the certificates are made once, while
  // SetUp starts a fresh server for each test.
  static void SetUpTestSuite() {
    pki_dir_ = new test::ScopedTempDir;
    pki_ = new test::TestPki(test::MakeTestPki(pki_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }
  void SetUp() override {
    server_ = test::TestHttpServer::StartTcp(pki_);
    ASSERT_NE(server_, nullptr);
  }
  // Without this ca_file, as with a plain In(), the test server's certificate is refused.
  file Trusting(const std::string& name) const {
    file f = In(name);
    f.ca_file = pki_->ca_file;
    return f;
  }
  static test::ScopedTempDir* pki_dir_;
  static test::TestPki* pki_;
  std::unique_ptr<test::TestHttpServer> server_;
};
test::ScopedTempDir* UploadFileTest::pki_dir_ = nullptr;
test::TestPki* UploadFileTest::pki_ = nullptr;

TEST_F(UploadFileTest, SendsOneUpfilePartOverVerifiedTls) {
  // The explicit length keeps the zero byte in the middle; 22 is 21 characters plus the literal's
  // closing zero. The line break and two dashes at the end resemble the start of a multipart
  // boundary and must still arrive as data.
  std::string bytes("\x1f\x8b binary \0 bytes\r\n--", 22);
  WriteText(Path("a.example.gz"), bytes);
  server_->SetReply({500, "stored", {}});  // any status counts as done
  std::string url = server_->Url("/uploadtop?uid=1&sid=2&nid=3&vh=a.example&radio=0");
  test::CaptureLog log;
  Status status = Trusting("a.example.gz").UploadFile(url);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(log.Out(),
            "upload file [" + Path("a.example.gz") + "] to url[" + url + "]response stored\n");

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::ReceivedRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/uploadtop?uid=1&sid=2&nid=3&vh=a.example&radio=0");
  EXPECT_TRUE(seen.Header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(seen.Header("Connection"), "close");
  ASSERT_EQ(seen.parts.size(), 1u);
  EXPECT_EQ(seen.parts[0].name, "upfile");
  EXPECT_EQ(seen.parts[0].filename, "a.example.gz");
  EXPECT_EQ(seen.parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(seen.parts[0].data, bytes);
}

TEST_F(UploadFileTest, NothingIsSentWithoutAFileOrAUrl) {
  Status missing = Trusting("gone.gz").UploadFile(server_->Url("/uploadtop"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "open " + Path("gone.gz") + ": No such file or directory");

  WriteText(Path("x.gz"), "x");
  Status no_url = Trusting("x.gz").UploadFile("");
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.message(), "the upload url is empty");
  // Shows that both calls failed before any request went out, although the first one had a working
  // url.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UploadFileTest, AnUntrustedServerIsATransportError) {
  WriteText(Path("x.gz"), "x");
  // The handshake fails before any HTTP is sent, so the call returns an error and the server
  // records nothing.
  EXPECT_FALSE(In("x.gz").UploadFile(server_->Url("/uploadtop")).ok());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UploadFileTest, ThePrintedUrlHidesTheSignature) {
  WriteText(Path("drill.log.gz"), "x");
  std::string url = server_->Url("/d?uid=1&sid=2&nid=3&skey=0123abcd");
  test::CaptureLog log;
  ASSERT_TRUE(Trusting("drill.log.gz").UploadFile(url).ok());
  // Only the printed url is masked: skey=0123abcd shows as skey=****** in the log, while the
  // request target below must keep the real value.
  EXPECT_EQ(log.Out().find("0123abcd"), std::string::npos) << log.Out();
  EXPECT_NE(log.Out().find("&skey=******]"), std::string::npos) << log.Out();
  EXPECT_EQ(server_->Requests().at(0).target, "/d?uid=1&sid=2&nid=3&skey=0123abcd");
}

TEST(CheckPathNameTest, RefusesNamesThatCouldLeaveTheirDirectory) {
  // Dots count only at the start: "a..b" passes and "..x" does not. The last name holds a zero
  // byte, so a check that stopped there would see just "a" and miss the slashes behind it; the
  // length 7 keeps the rest.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"www.example.com", true},
      {"xn--fsqu00a.example", true},
      {"*.example.com", true},
      {"a..b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"..x", false},
      {"../etc/vhs", false},
      {"a/b", false},
      {std::string("a\0/../x", 7), false},
  };
  for (const Case& c : cases) {
    Status status = qv::CheckPathName("AddVhost", c.name);
    EXPECT_EQ(status.ok(), c.ok) << c.name;
  }
  EXPECT_EQ(qv::CheckPathName("AddDomain", "a/b").message(),
            "AddDomain: refused name [a/b]: it would leave its directory");
}

}  // namespace
}  // namespace qv::myutils
