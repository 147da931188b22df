/*
 * Runs a table of prompts through IsHelpQuery and checks how the system prompt begins.
 */
#include <gtest/gtest.h>

#include "agent/help_agent.hpp"

namespace quorvane::agent {
namespace {

TEST(HelpAgent, RecognisesQuestionsAboutTheTool) {
  const HelpAgent h;
  struct Case {
    const char* prompt;
    bool help;
  };
  // "/HELP" and "?" must be the whole prompt, so one added space loses them; words such as "usage"
  // count anywhere, in either case.
  const Case cases[] = {
      {"/HELP", true},           {"?", true},
      {" /help", false},         {"? ", false},
      {"Configure the linter", true},  // "config" inside a longer word
      {"rename the function", false},  {"What is a mode", true},
      {"show USAGE", true},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(h.IsHelpQuery(c.prompt), c.help) << c.prompt;
  EXPECT_TRUE(h.GetSystemPrompt().starts_with("You are the Quorvane CLI Help Agent."));
}

}  // namespace
}  // namespace quorvane::agent
