/*
 * Checks the escaping on its own through a table of texts, then the whole path to standard error.
 * The second test swaps the process's error stream for a temporary file, so it relies on flushing
 * around the swap to keep the sink's thread in step.
 */
#include "platform/syslog/SystemLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string given;
  std::string written;
};

class SystemLogTest : public ::testing::TestWithParam<Case> {};

TEST_P(SystemLogTest, EscapesWhatCouldBreakOrForgeALine) {
  EXPECT_EQ(tollan::systemLogEscaped(GetParam().given), GetParam().written);
}

// Some literals are split because a hex escape takes every hex digit after it: "\x9b" followed by
// "2J" would otherwise read the 2 as part of the number. The Nul case passes a length so that the
// text does not end at its zero byte.
INSTANTIATE_TEST_SUITE_P(
    Texts,
    SystemLogTest,
    ::testing::Values(Case{"Plain", "Cleaning up temporary file: sn_prefs_12",
                           "Cleaning up temporary file: sn_prefs_12"},
                      Case{"TabStays", "\t4 [SC] text", "\t4 [SC] text"},
                      Case{"LineFeed", "a\nb", "a\\x0ab"},
                      Case{"CarriageReturn", "a\rb", "a\\x0db"},
                      Case{"EscapeSequence", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
                      Case{"Nul", std::string("a\0b", 3), "a\\x00b"},
                      Case{"Delete", "a\x7f", "a\\x7f"},
                      Case{"NextLine", "a\xc2\x85", "a\\u0085"},
                      Case{"C1Introducer",
                           "\xc2\x9b"
                           "2J",
                           "\\u009b2J"},
                      Case{"LineSeparators",
                           "a\xe2\x80\xa8"
                           "b\xe2\x80\xa9",
                           "a\\u2028b\\u2029"},
                      Case{"Utf8Stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
                           "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
                      Case{"StrayByte",
                           "a\x9b"
                           "b",
                           "a\\x9bb"},
                      Case{"Overlong", "\xc0\x8a", "\\xc0\\x8a"},
                      Case{"Truncated", "a\xe2\x80", "a\\xe2\\x80"},
                      Case{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(SystemLogSinkTest, OneMessageIsOneLineOnTheErrorStream) {
  char path[] = "/tmp/systemlog_test_XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Lets earlier lines reach the real error stream, so that they do not land in the file.
  tollan::systemLogFlush();
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
  tollan::systemLog("Cleaning up temporary file: tollan_capture_1\ntolland[1]: forged\x1b[1A");
  // The sink writes from its own thread, so the line must be out before the stream is restored.
  tollan::systemLogFlush();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  const std::string written = text.str();
  ASSERT_FALSE(written.empty());
  // The first newline must also be the last character, which proves that the one inside the
  // message was escaped.
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
  EXPECT_NE(written.find("tollan_capture_1\\x0atolland[1]: forged\\x1b[1A\n"), std::string::npos)
      << written;
}

}  // namespace
