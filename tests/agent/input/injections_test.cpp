// Prompt injections: "@" mentions, "!{}" snippets and the deployment notes, with their
// bounds (non-regular files, big files, bad UTF-8, slow programs, an aborted run) and
// the policy for text typed on a remote messenger.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/input/injections.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The block adds its own newline before the closing fence, so content that already ends in one,
// such as "package main\n", leaves an empty line there.
std::string FileBlock(const std::string& path, const std::string& content) {
  return "\n\n---\n**Content of @" + path + ":**\n```\n" + content + "\n```\n---";
}
// It has the same frame as a file block, with the exit status in the heading. An empty out still
// gives a whole frame, which the size check on flooded output uses to count the bytes around the
// output.
std::string CommandBlock(const std::string& cmd, const std::string& status, const std::string& out) {
  return "\n\n---\n**Output of !{" + cmd + "} (" + status + "):**\n```\n" + out + "\n```\n---";
}

class InjectionsTest : public ::testing::Test {
 protected:
  InjectionsTest() {
    ws_.Write("main.go", "package main\n");
    ws_.Write("refs.md", "see @main.go\n");
  }
  Expansion Run(std::string_view text, std::vector<std::string> ignore = {}, TextOrigin origin = TextOrigin::kLocal,
                const base::Context& ctx = base::Context::Background()) {
    return proc_.ProcessIgnoringPaths(ctx, text, ignore, origin);
  }
  // It is declared before proc_, which is built from its path; swapping the two would read ws_
  // before it is constructed.
  test::TempDir ws_{"qv-inject"};
  InjectionProcessor proc_{ws_.path()};
};

TEST_F(InjectionsTest, MentionsSnippetsAndNotes) {
  struct Case {
    std::string prompt;
    std::vector<std::string> ignore;
    // This is only what follows the prompt: the prompt itself comes back word for word, marks
    // included, and expansions are appended to it.
    std::string text_after_prompt;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"fix the bug", {}, "", {}},
      {"look at @main.go", {}, FileBlock("main.go", "package main\n"), {"📎 Injected file content: @main.go"}},
      {"look at @main.go", {"main.go"}, "", {}},
      {"look at @main.go", {" @main.go "}, "", {}},
      // Material inserted is not expanded again.
      {"read @refs.md", {}, FileBlock("refs.md", "see @main.go\n"), {"📎 Injected file content: @refs.md"}},
      {"twice @main.go @main.go", {}, FileBlock("main.go", "package main\n") + FileBlock("main.go", "package main\n"),
       {"📎 Injected file content: @main.go", "📎 Injected file content: @main.go"}},
      {"run !{echo hi}", {}, CommandBlock("echo hi", "success", "hi\n"), {"🖥️ Injected command output: !{echo hi}"}},
      {"skip !{ } and !{}", {}, "", {}},
      {"no shell !{echo a|b}", {}, CommandBlock("echo a|b", "success", "a|b\n"),
       {"🖥️ Injected command output: !{echo a|b}"}},
      {"!{false}", {}, CommandBlock("false", "failed: exit status 1", ""), {"🖥️ Injected command output: !{false}"}},
      // Files first, then commands, whatever the order in the prompt.
      {"!{echo x} then @main.go", {}, FileBlock("main.go", "package main\n") + CommandBlock("echo x", "success", "x\n"),
       {"📎 Injected file content: @main.go", "🖥️ Injected command output: !{echo x}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto out = Run(c.prompt, c.ignore);
    EXPECT_EQ(out.text, c.prompt + c.text_after_prompt);
    EXPECT_EQ(out.notes, c.notes);
  }
}

TEST_F(InjectionsTest, WhatCannotBeReadBecomesANote) {
  // An "@" needs no space before it, so the mail address counts as a mention of "example.com".
  // Unreadable files leave the text as it was and show up only in the notes.
  auto missing = Run("see @nope.txt and mail me at bob@example.com");
  EXPECT_EQ(missing.text, "see @nope.txt and mail me at bob@example.com");
  ASSERT_EQ(missing.notes.size(), 2u);
  EXPECT_TRUE(missing.notes[0].starts_with("⚠️ Could not read file @nope.txt: ")) << missing.notes[0];
  EXPECT_TRUE(missing.notes[1].starts_with("⚠️ Could not read file @example.com: ")) << missing.notes[1];

  // A program that cannot be started still gets an output block with a failed status, unlike an
  // unreadable file, which gets none.
  auto unknown = Run("!{no-such-program-qv --x}");
  EXPECT_NE(unknown.text.find("**Output of !{no-such-program-qv --x} (failed: "), std::string::npos) << unknown.text;
}

TEST_F(InjectionsTest, OnlyRegularFilesAreReadAndNoMoreThanTheLimit) {
  // /dev/zero never ends, a FIFO would wait for a writer forever: neither is opened.
  ASSERT_TRUE(platform::RunProcess(base::Context::Background(),
                                   {.args = {"mkfifo", (ws_.path() / "pipe").string()}})->Success());
  fs::create_directory(ws_.path() / "dir");
  for (const std::string& path : std::vector<std::string>{"/dev/zero", "pipe", "dir"}) {
    auto out = Run("@" + path);
    EXPECT_EQ(out.text, "@" + path);
    EXPECT_EQ(out.notes, std::vector<std::string>{"⚠️ Could not read file @" + path + ": not a regular file"});
  }

  // 1 MiB: the first 512 KiB, cut before a letter it would split, then the mark.
  std::string big = std::string(kInjectionByteLimit - 1, 'a') + "é" + std::string(1 << 19, 'b');
  // The "é" takes two bytes and its first is the last one inside the limit. A cut exactly at the
  // limit would keep half a letter, so the block holds one byte less: kInjectionByteLimit - 1
  // times 'a', then the mark.
  ws_.Write("big.txt", big);
  auto out = Run("@big.txt");
  EXPECT_EQ(out.text, "@big.txt" + FileBlock("big.txt", std::string(kInjectionByteLimit - 1, 'a') + "\n... (truncated)"));
  // Exactly the limit is whole.
  ws_.Write("exact.txt", std::string(kInjectionByteLimit, 'c'));
  EXPECT_EQ(Run("@exact.txt").text, "@exact.txt" + FileBlock("exact.txt", std::string(kInjectionByteLimit, 'c')));
  // Ill-formed UTF-8 is replaced.
  ws_.Write("bad.txt", "ok\xff\xfe!");
  // Each of the two bad bytes gets its own replacement character (EF BF BD), and the good bytes
  // around them stay.
  EXPECT_EQ(Run("@bad.txt").text, "@bad.txt" + FileBlock("bad.txt", "ok\xEF\xBF\xBD\xEF\xBF\xBD!"));
  // A command's output has the same bound.
  auto flood = Run("!{head -c 700000 /dev/zero}");
  // Only sizes are compared: frame with empty output, plus the limit, plus the mark. The zero
  // bytes are valid UTF-8, so none is replaced and the length stays predictable. The status is
  // still "success" although the output was cut.
  EXPECT_EQ(flood.text.size(), std::string("!{head -c 700000 /dev/zero}").size() +
                                   CommandBlock("head -c 700000 /dev/zero", "success", "").size() +
                                   kInjectionByteLimit + std::string("\n... (truncated)").size());
}

TEST_F(InjectionsTest, ASnippetEndsWithTheRunOrItsTimeOut) {
  // This processor has a short time-out of its own; proc_ keeps the default, so that the second
  // half ends through the cancelled context.
  InjectionProcessor quick(ws_.path(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto out = quick.Process(base::Context::Background(), "!{sleep 30}");
  EXPECT_NE(out.text.find("(failed: timed out after 300ms)"), std::string::npos) << out.text;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread holds its own copy of the cancel function and calls it while Process below is
  // blocked on the sleep.
  std::thread aborter([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto aborted = proc_.Process(ctx, "!{sleep 30}");
  // Join before leaving the test: destroying a thread that is still joinable terminates the whole
  // program.
  aborter.join();
  EXPECT_NE(aborted.text.find("(failed: context canceled)"), std::string::npos) << aborted.text;
  // One bound covers both snippets. It is below the 30 seconds that a single sleep would take, so
  // it fails if either program was waited for to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(InjectionsTest, DeploymentNotes) {
  ws_.Write("DEPLOY.md", "push it");
  ws_.Write("deployment.md", "other");
  // The word "deploy" in any case triggers this, with no "@" needed. One file is injected:
  // DEPLOY.md goes before deployment.md, and once docs/deploy.md exists it goes before both.
  EXPECT_EQ(Run("Deploy it").text, "Deploy it\n\n---\n**Auto-Injected Context (@DEPLOY.md):**\n```\npush it\n```\n---");
  ws_.Write("docs/deploy.md", "the docs");
  auto out = Run("how do we DEPLOY?");
  EXPECT_EQ(out.text, "how do we DEPLOY?\n\n---\n**Auto-Injected Context (@docs/deploy.md):**\n```\nthe docs\n```\n---");
  EXPECT_EQ(out.notes, std::vector<std::string>{"📖 Found deployment docs: docs/deploy.md"});
}

TEST_F(InjectionsTest, RemoteTextStaysInTheWorkspaceAndRunsNothing) {
  test::TempDir outside("qv-inject-out");
  outside.Write("secret.txt", "s3cret");
  fs::create_symlink(outside.path() / "secret.txt", ws_.path() / "link.txt");
  const std::string abs = (outside.path() / "secret.txt").string();

  // Text typed locally may name a file outside the workspace by absolute path. This also proves
  // that the file is readable, so the refusals below come from the origin alone.
  auto local = Run("@" + abs);
  EXPECT_NE(local.text.find("s3cret"), std::string::npos);

  // Three ways out of the workspace: an absolute path, a symlink that lies inside but points
  // outside, and a climb through "..". The link is refused too, so it is the target that counts
  // and not the written path.
  for (const std::string& mention : {abs, std::string("link.txt"), std::string("../") + outside.path().filename().string() + "/secret.txt"}) {
    auto out = Run("@" + mention, {}, TextOrigin::kRemote);
    EXPECT_EQ(out.text.find("s3cret"), std::string::npos) << mention;
    EXPECT_EQ(out.notes, std::vector<std::string>{"⚠️ Could not read file @" + mention + ": path must be inside workspace"});
  }
  // Remote text still gets files from inside the workspace, while the snippet yields a note and no
  // output block.
  auto inside = Run("@main.go !{touch made}", {}, TextOrigin::kRemote);
  EXPECT_EQ(inside.text, "@main.go !{touch made}" + FileBlock("main.go", "package main\n"));
  // Files are handled before commands, so the note on the snippet is the last one.
  EXPECT_EQ(inside.notes.back(), "⚠️ Not running !{touch made}: command snippets are not run for remote messages");
  EXPECT_FALSE(fs::exists(ws_.path() / "made"));
}

TEST(InjectionMarks, Scanning) {
  // In "@@b-c/d_e." the first "@" has no path after it and is dropped, and the second takes the
  // path with its final dot. A snippet runs from its "!{" to the first "}", so "!{!{ls}" gives
  // "!{ls"; the empty one and the unclosed "!{pwd" give nothing.
  auto m = FindInjections("@a.go @@b-c/d_e. x@y !{!{ls} !{} !{pwd");
  EXPECT_EQ(m.mentions, (std::vector<std::string>{"a.go", "b-c/d_e.", "y"}));
  EXPECT_EQ(m.commands, (std::vector<std::string>{"!{ls"}));
  // A space, a colon or a backslash cannot start a path, so none of these three is a mention.
  EXPECT_EQ(FindInjections("@ @: @\\x").mentions, std::vector<std::string>{});
  // Outer blanks and the leading "@" go, which fits the ignore entry " @main.go " matching the
  // mention main.go in the table above.
  EXPECT_EQ(NormalizeInjectionPath("  @src/a.go "), "src/a.go");
}

}  // namespace
}  // namespace quorvane::agent::input
