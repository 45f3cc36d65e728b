/*
 * Runs real system programs through run() and start() and checks what the child receives and what
 * comes back. With run(), the child's output lands in a string that the test compares. The start()
 * test gets no output back, so its child writes to a file in a temporary folder. Programs such as
 * env and ls report their own environment and descriptors, so the tests need those paths and a
 * mounted /proc.
 */
#include "platform/process/Process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tollan::process {
namespace {

TEST(ProcessTest, ArgumentsReachTheProgramUninterpreted) {
  std::string output;
  // The doubled backslash leaves the newline escape to printf, which reuses its format for every
  // further argument: five arguments give five lines. A shell in between would expand $HOME, split
  // a;b and run `id`.
  int status = run({"/usr/bin/printf", "[%s]\\n", "two words", "$HOME", "a;b", "`id`", "*"},
                   {.output = &output});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "[two words]\n[$HOME]\n[a;b]\n[`id`]\n[*]\n");
}

TEST(ProcessTest, ChildGetsOnlyTheGivenEnvironment) {
  ::setenv("PROCESS_TEST_SECRET", "leak", 1);
  std::string output;
  EXPECT_EQ(run({"/usr/bin/env"}, {.output = &output}), 0);
  EXPECT_EQ(output, minimalEnvironment()[0] + "\n");

  // A given environment replaces the minimal one instead of adding to it, so exactly two lines
  // come back.
  EXPECT_EQ(run({"/usr/bin/env"}, {.environment = {"A=1", "B=2"}, .output = &output}), 0);
  EXPECT_EQ(output, "A=1\nB=2\n");
  ::unsetenv("PROCESS_TEST_SECRET");
}

TEST(ProcessTest, OnlyTheStandardDescriptorsAreInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A number below 3 would be a standard descriptor, which the child is meant to have, and the
  // test would prove nothing.
  ASSERT_GE(leaked, 3);
  std::string output;
  EXPECT_EQ(run({"/bin/ls", "/proc/self/fd"}, {.output = &output}), 0);
  // ls itself holds one descriptor open on the folder it lists.
  EXPECT_EQ(output.find(std::to_string(leaked) + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("0\n1\n2\n"), std::string::npos) << output;
  ::close(leaked);
}

// A started program runs on its own, with the given environment and none of our descriptors; a
// relative path starts nothing.
TEST(ProcessTest, StartDoesNotWaitAndHandsOnlyWhatItIsGiven) {
  char folder[] = "/tmp/process-start-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string out = std::string(folder) + "/out";
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // An exec with only a redirection moves the shell's own output to the file, so env and ls both
  // write there.
  ASSERT_EQ(start({"/bin/sh", "-c", "exec >" + out + "; /usr/bin/env; /bin/ls /proc/self/fd"},
                  {.environment = {"A=1"}}),
            0);
  ::close(leaked);
  int status = 0;
  // start() answered 0 and not a process ID, so this waits for any child. Reading the file before
  // the child has ended could find it half written.
  ASSERT_GT(::waitpid(-1, &status, 0), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("A=1\n"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("PATH=/usr"), std::string::npos) << text.str();
  // The newlines on both sides match a whole line: for descriptor 5, a listed 15 does not count.
  EXPECT_EQ(text.str().find("\n" + std::to_string(leaked) + "\n"), std::string::npos)
      << text.str();
  EXPECT_EQ(start({"sh"}), EINVAL);
  ::unlink(out.c_str());
  ::rmdir(folder);
}

// Exit codes from 0 to 255 come back unchanged. A child ended by a signal gives 128 plus its
// number, so the shell that sends itself SIGTERM (15) gives 143. An empty argument list is
// answered like a program that cannot be started.
TEST(ProcessTest, StatusCodes) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "exit 255"}, 255},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
      {{"/nonexistent/program"}, kStartFailed},
      {{"true"}, kStartFailed},  // relative: never looked up through PATH
      {{}, kStartFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.argv, {.discardErrors = true}), c.status) << (c.argv.empty() ? "" : c.argv[0]);
  }
}

TEST(ProcessTest, ErrorsCanJoinTheOutput) {
  std::string output;
  EXPECT_EQ(
      run({"/bin/sh", "-c", "echo out; echo err >&2"}, {.output = &output, .errorsToOutput = true}),
      0);
  // The order holds because both streams go to one place, in the order the shell wrote them.
  EXPECT_EQ(output, "out\nerr\n");
}

// A Linux pipe holds 65536 bytes by default, so 1000000 bytes would fill one many times over and
// head would never get to exit with 0.
TEST(ProcessTest, WithoutOutputTheChildWritesToNowhere) {
  // A child writing a lot must not block on an unread pipe.
  EXPECT_EQ(run({"/bin/sh", "-c", "head -c 1000000 /dev/zero"}), 0);
}

}  // namespace
}  // namespace tollan::process
