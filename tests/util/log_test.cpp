#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "test_support.h"
#include "util/file.h"

extern char** environ;

namespace qv {
namespace {

constexpr int kThreads = 4;
constexpr int kLines = 20000;  // about 2 MB of lines in all

std::string Contents(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text.ok() ? *text : "";
}

struct WriterRun {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out;
  std::string err;
};

// Runs log-writer with stdout on a file and stderr on a second file, or on
// the same one when `merged`; killed after 30 s.
WriterRun RunWriter(const std::string& dir, const std::string& end, bool merged,
                    bool later = false) {
  std::string out_path = dir + "/out", err_path = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (merged) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  std::string program = test::BinaryDir() + "/tests/util/log-writer";
  std::string threads = std::to_string(kThreads), lines = std::to_string(kLines);
  std::string made = later ? "later" : "";
  char* argv[] = {program.data(),
                  threads.data(),
                  lines.data(),
                  const_cast<char*>(end.c_str()),
                  later ? made.data() : nullptr,
                  nullptr};
  pid_t pid = 0;
  WriterRun run;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = Contents(out_path);
  if (!merged) run.err = Contents(err_path);
  return run;
}

// Checks that `text` holds every line the writer's threads wrote, each line
// whole, each thread's lines in the order written. `kinds` lists the streams
// the text holds, in the order each thread alternates between them.
void ExpectAllLinesInOrder(const std::string& text, const std::vector<std::string>& kinds) {
  std::map<int, size_t> next;  // per thread: lines seen so far
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    int thread = -1, index = -1;
    fields >> kind >> thread >> index;
    ASSERT_TRUE(thread >= 0 && thread < kThreads && fields.eof()) << "broken line: " << line;
    size_t seen = next[thread]++;
    ASSERT_EQ(kind, kinds[seen % kinds.size()]) << line;
    ASSERT_EQ(index, static_cast<int>(seen / kinds.size())) << line;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], kLines * kinds.size()) << "thread " << t;
  }
}

std::string WithoutLastWords(std::string text, const std::string& last_words) {
  EXPECT_TRUE(text.ends_with(last_words));
  if (text.ends_with(last_words)) text.resize(text.size() - last_words.size());
  return text;
}

TEST(LogWriterTest, EveryLineReachesItsStreamWholeAndInOrderBeforeTheProcessEnds) {
  struct Case {
    const char* end;
    bool merged;
    int status;
  };
  const Case cases[] = {
      {"return", false, 0}, {"return", true, 0}, {"exit", false, 3}, {"exit", true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.end) + (c.merged ? " merged" : " separate"));
    test::ScopedTempDir dir;
    WriterRun run = RunWriter(dir.path(), c.end, c.merged);
    ASSERT_EQ(run.status, c.status);
    std::string last_words = c.status == 3 ? "last words\n" : "";
    if (c.merged) {
      // One file: the two streams keep their order against each other.
      ExpectAllLinesInOrder(WithoutLastWords(run.out, last_words), {"out", "err"});
    } else {
      ExpectAllLinesInOrder(run.out, {"out"});
      ExpectAllLinesInOrder(WithoutLastWords(run.err, last_words), {"err"});
    }
  }
}

// Lines made by the writer take their place among the others, also when
// the process ends with lines still to be made.
TEST(LogWriterTest, LinesMadeLaterKeepTheirPlace) {
  for (const char* end : {"return", "exit"}) {
    SCOPED_TRACE(end);
    test::ScopedTempDir dir;
    WriterRun run = RunWriter(dir.path(), end, true, true);
    ASSERT_EQ(run.status, std::string(end) == "exit" ? 3 : 0);
    std::string last_words = std::string(end) == "exit" ? "last words\n" : "";
    ExpectAllLinesInOrder(WithoutLastWords(run.out, last_words), {"out", "later", "err"});
  }
}

TEST(LogWriterTest, LinesAreWrittenWithoutWaitingForTheExit) {
  test::ScopedTempDir dir;
  EXPECT_EQ(RunWriter(dir.path(), "live", false).status, 0);
}

TEST(LogWriterTest, ASinkReceivesEachLineAtOnce) {
  test::CaptureLog log;
  Printf("a %d\n", 1);
  StdLog("b");
  EXPECT_EQ(log.Out(), "a 1\n");
  EXPECT_TRUE(log.Err().ends_with(" b\n")) << log.Err();
}

// A line made later is redacted like any other, and a capture keeps it at
// once, in its place.
TEST(LogWriterTest, ALineMadeLaterIsRedactedAndCaptured) {
  {
    test::CaptureLog log;
    PrintLater([] { return std::string("url [https://u/up?skey=0a1b2c]\n"); });
    EXPECT_EQ(log.Out(), "url [https://u/up?skey=******]\n");
  }
  LogCapture capture;
  Printf("a\n");
  PrintLater([] { return std::string("b\n"); });
  Printf("c\n");
  std::vector<LoggedLine> lines = capture.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "b\n");
}

// Whatever code printed a secret, the line that leaves the process holds
// "******" in its place; every other byte stays.
TEST(LogWriterTest, EveryLineIsRedactedAtTheSink) {
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpQIBAAKCAQEA\n-----END RSA PRIVATE KEY-----";
  struct Case {
    std::string line;
    std::string written;
  } cases[] = {
      {"plain [job op=[9] seq=[3]]\n", "plain [job op=[9] seq=[3]]\n"},
      {"Post \"https://u/up?uid=1&skey=0a1b2c&x=1\": refused\n",
       "Post \"https://u/up?uid=1&skey=******&x=1\": refused\n"},
      {"url[https://u/up?SKEY=abc]", "url[https://u/up?SKEY=******]"},
      {"a?passwd=p w&salt=s#f\n", "a?passwd=****** w&salt=******#f\n"},
      {"not a parameter: myskey=1 and skey =2\n", "not a parameter: myskey=1 and skey =2\n"},
      {"cert [" + key + "] end\n", "cert [******] end\n"},
      {"escaped [" + key.substr(0, 31) + "\\nMIIE\\n-----END PRIVATE KEY-----]",
       "escaped [******]"},
      {"cut short " + key.substr(0, 40), "cut short ******"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
      {"two " + key + " and " + key, "two ****** and ******"},
  };
  for (const Case& c : cases) {
    test::CaptureLog log;
    Printf("%s", c.line);
    StdLog("%s", c.line);
    EXPECT_EQ(log.Out(), c.written) << c.line;
    EXPECT_NE(log.Err().find(c.written), std::string::npos) << log.Err();
  }
}

}  // namespace
}  // namespace qv
