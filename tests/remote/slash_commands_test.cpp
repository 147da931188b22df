/*
 * Checks against one table that text not starting with a slash passes, and that a slash command
 * passes only when its first word is a listed one.
 */
#include "remote/slash_commands.hpp"

#include <gtest/gtest.h>

namespace quorvane::remote {
namespace {

// The word is compared whole and with case: "/statusx" fails though it begins with "/status". A
// tab or line break ends the word as a space does.
TEST(RemoteSlashCommands, OnlyTheListedCommandWordsPass) {
  struct Case {
    const char* text;
    bool safe;
  } cases[] = {
      {"", true},
      {"   \t\n", true},
      {"hello /status", true},  // not a command: it does not begin with "/"
      {"fix the build", true},
      {"/status", true},
      {"  /status  ", true},
      {"/STATUS", false},  // case counts
      {"/sessions", true},
      {"/queue", true},
      {"/cancel", true},
      {"/new", true},
      {"/switch s_123", true},
      {"/steer add tests", true},
      {"/steer\tadd tests", true},
      {"/help me", true},
      {"/model gpt", false},
      {"/model", false},
      {"/", false},
      {"/stop", false},
      {"/statusx", false},
      {"/status\nthen something", true},
      {"/implement the plan", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeSlashCommand(c.text), c.safe) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quorvane::remote
