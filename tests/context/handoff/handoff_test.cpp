// The hand-off prompt, the generator's answer passed through, and SPEC.md on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "context/handoff/handoff.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

namespace quorvane::context::handoff {
namespace {

namespace fs = std::filesystem;
using protocol::Message;

// Both markers must be found, and the text between them is returned. The fallback text keeps a
// prompt with no history section apart from one whose history is empty, which gives "". The
// closing marker includes the blank line before INSTRUCTIONS, so the newline that ends the last
// history entry stays in the result.
std::string HistoryOf(const std::string& prompt) {
  const std::string open = "CONVERSATION HISTORY:\n";
  const std::string close = "\n\nINSTRUCTIONS:\n";
  size_t a = prompt.find(open);
  size_t b = prompt.find(close);
  if (a == std::string::npos || b == std::string::npos) return "<no history section>";
  return prompt.substr(a + open.size(), b - a - open.size());
}

TEST(Handoff, PromptTemplate) {
  std::string prompt = Service::BuildPrompt({});
  EXPECT_TRUE(base::StartsWith(prompt, "\nYou are the \"Vidado Vedovi\" of an advanced AI agent."));
  EXPECT_NE(prompt.find("\"Intelligent Handoff\""), std::string::npos);
  EXPECT_EQ(HistoryOf(prompt), "");
  size_t pos = prompt.find("INSTRUCTIONS:\n");
  // Each search starts at the previous hit, so the headings must come after INSTRUCTIONS and in
  // this order.
  for (const char* item : {"1. **Goal**", "2. **Decisions**", "3. **Plan**", "4. **Context**"}) {
    size_t at = prompt.find(item, pos);
    ASSERT_NE(at, std::string::npos) << item;
    pos = at;
  }
  EXPECT_TRUE(base::EndsWith(prompt,
                             "\n\nOutput ONLY the Markdown content for SPEC.md. Do not include introductory text.\n"));
}

TEST(Handoff, HistoryRolesAndCutsAtCharacterBoundary) {
  // 1999 ASCII bytes, then "é" (2 bytes) straddling byte 2000, then more text: 2,500 bytes.
  std::string long_content = std::string(1999, 'x') + "é" + std::string(499, 'y');
  ASSERT_EQ(long_content.size(), 2500u);
  // Exactly 2000 bytes is still within the limit, so this message must come through whole and
  // without the truncation mark.
  std::string exact(2000, 'z');
  Message tool_call{.Role = "assistant", .Content = "calling", .ToolUse = {{.ID = "t1", .Name = "read_file"}}};
  std::vector<Message> msgs = {
      {.Role = "user", .Content = "build a parser"},
      tool_call,
      {.Role = "tool", .Content = "", .ToolResults = {{.ToolUseID = "t1", .Content = "secret output"}}},
      {.Role = "assistant", .Content = long_content},
      {.Role = "user", .Content = exact},
  };
  std::string history = HistoryOf(Service::BuildPrompt(msgs));
  // The limit of 2000 falls between the two bytes of "é", so the cut moves back to 1999 and drops
  // the character whole. The tool message still gets its line although its content is empty,
  // because results are not copied into the history.
  std::string want = "USER: build a parser\nASSISTANT: calling\nTOOL: \nASSISTANT: " + std::string(1999, 'x') +
                     "... (truncated)\nUSER: " + exact + "\n";
  EXPECT_EQ(history, want);
  EXPECT_EQ(history.find("secret output"), std::string::npos);
  EXPECT_TRUE(base::ValidUTF8(history));
}

TEST(Handoff, GeneratorAnswerAndErrorPassThrough) {
  // The lambda captures this by reference, so it is declared before the service that writes to it.
  std::string seen;
  Service ok([&](const base::Context&, const std::string& prompt) -> base::Result<std::string> {
    seen = prompt;
    return std::string("# SPEC\n");
  });
  std::vector<Message> msgs = {{.Role = "user", .Content = "hi"}};
  auto spec = ok.GenerateSpec(base::Context::Background(), msgs);
  ASSERT_TRUE(spec);
  EXPECT_EQ(*spec, "# SPEC\n");
  EXPECT_EQ(seen, Service::BuildPrompt(msgs));

  Service failing([](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::Fail(base::CanceledError());
  });
  auto err = failing.GenerateSpec(base::Context::Background(), msgs);
  ASSERT_FALSE(err);
  // The generator's error must arrive without a prefix and still be recognisable as a
  // cancellation.
  EXPECT_EQ(err.error().message(), "context canceled");
  EXPECT_TRUE(err.error().IsCanceled());

  // Without a generator, GenerateSpec has to report a failure as its result.
  Service none(nullptr);
  EXPECT_FALSE(none.GenerateSpec(base::Context::Background(), msgs));
}

TEST(Handoff, SaveSpecCreatesFolderAndReplaces) {
  test::TempWorkspace ws;
  ASSERT_TRUE(Service::SaveSpec(ws.path(), "first version, rather long\n"));
  auto path = ws.path() / ".quorvane" / "SPEC.md";
  EXPECT_EQ(*platform::ReadFile(path), "first version, rather long\n");
  EXPECT_EQ(*platform::FileMode(path), 0644u);
  EXPECT_EQ(*platform::FileMode(ws.path() / ".quorvane"), 0755u);
  // The second text is shorter than the first, so bytes left over from the old file would show up
  // in the comparison.
  ASSERT_TRUE(Service::SaveSpec(ws.path(), "second\n"));
  EXPECT_EQ(*platform::ReadFile(path), "second\n");
  // Only SPEC.md is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(ws.path() / ".quorvane"), fs::directory_iterator()), 1);
}

TEST(Handoff, SaveSpecReportsFolderFailureWithoutWriting) {
  test::TempWorkspace ws;
  // A regular file takes the folder's name, so the folder cannot be created and SaveSpec must
  // return the failure.
  ws.Write(".quorvane", "a file where the folder should be");
  auto st = Service::SaveSpec(ws.path(), "x");
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace quorvane::context::handoff
