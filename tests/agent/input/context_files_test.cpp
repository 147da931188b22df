// Attached files: the manifest, snippets and warnings of the block appended to a user's
// message, the legacy "Context Files" section, and the outside programs for PDF
// documents and images (the real ones on small fixtures, and stubs on PATH that are
// slow, failing or missing).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/input/context_files.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ContextFileAttachment;

// QV_TEST_DATA has to name the test data folder before the tests start.
fs::path Fixture(const std::string& name) {
  return fs::path(platform::env::Get("QV_TEST_DATA")) / "attachments" / name;
}

// The manifest lines of a block ("- ..." between the heading and the first blank line).
std::vector<std::string> Manifest(const std::string& block) {
  std::vector<std::string> out;
  // The introduction ends in "below." and a blank line, eight characters in all; the manifest
  // starts right behind them.
  size_t at = block.find("below.\n\n");
  if (at == std::string::npos) return out;
  at += 8;
  while (at < block.size() && block[at] == '-') {
    size_t nl = block.find('\n', at);
    // Cuts off the leading "- " and the line break, so the expected lines are written without
    // them.
    out.push_back(block.substr(at + 2, nl - at - 2));
    at = nl + 1;
  }
  return out;
}

std::vector<std::string> Warnings(const std::string& block) {
  std::vector<std::string> out;
  size_t at = block.find("### Attached File Warnings\n");
  if (at == std::string::npos) return out;
  // The heading with its line break is 27 characters. Everything after it is read as warnings, so
  // that section must be the last of the block, and substr(2), which drops the "- ", throws on a
  // line shorter than two characters.
  for (auto line : base::SplitLines(std::string_view(block).substr(at + 27))) out.emplace_back(line.substr(2));
  return out;
}

class AttachmentsTest : public ::testing::Test {
 protected:
  std::string Build(std::vector<ContextFileAttachment> files, std::string_view prompt = "look",
                    const base::Context& ctx = base::Context::Background()) {
    // Paths are resolved against the temporary workspace. The context is a parameter so that one
    // test can pass a deadline.
    return BuildContextFileAttachmentContext(ctx, ws_.path(), prompt, files);
  }
  test::TempDir ws_{"qv-attach"};
};

// Sends one file for each way an attachment can be accepted or turned down, then compares the
// whole manifest, the warnings and a snippet.
TEST_F(AttachmentsTest, ManifestAndWarnings) {
  test::TempDir outside("qv-attach-out");
  outside.Write("secret.txt", "s3cret");
  // The link itself lies in the workspace and only its target is outside, so checking the written
  // path would not be enough.
  fs::create_symlink(outside.path() / "secret.txt", ws_.path() / "link.txt");
  ws_.Write("src/app.ts", "export const x = 1;\n");
  ws_.Write(".quorvaneignore", "*.env\n");
  // Holds a comment, a folder, a negation and a rooted pattern; only the folder pattern matches a
  // file sent below.
  ws_.Write(".gitignore", "# deps\nnode_modules/\n!keep.log\n/build\n");
  ws_.Write("prod.env", "KEY=1");
  ws_.Write("node_modules/x/y.js", "y");
  ws_.Write("keep.log", "kept");
  ws_.Write(".quorvane/attachments/up.txt", "uploaded");
  // The length is given because the text begins with a NUL, where a plain literal would end.
  ws_.Write(".quorvane/attachments/up.bin", std::string("\0\1", 2));
  ws_.Write("prod2.env", "x");
  fs::create_directories(ws_.path() / "docs");
  const std::string abs_out = (outside.path() / "secret.txt").string();

  // Thirteen entries give twelve manifest lines, as the blank path is dropped. An entry counts as
  // staged through Kind, in either case, or through Source, and then has to lie under
  // .quorvane/attachments: prod2.env is turned down for its place, before its ignore pattern is
  // mentioned.
  std::string block = Build({
      {.Path = "src/app.ts"},
      {.Path = "../outside.txt"},
      {.Path = abs_out},
      {.Path = "link.txt"},
      {.Path = "prod.env"},
      {.Path = "node_modules/x/y.js"},
      {.Path = "keep.log", .Name = "Kept", .Mime = "text/plain"},
      {.Path = "prod2.env", .Kind = "attachment"},
      {.Path = ".quorvane/attachments/up.txt", .Kind = "Attachment", .Mime = "text/plain; charset=utf-8"},
      {.Path = ".quorvane/attachments/up.bin", .Source = "attachment", .Mime = "application/octet-stream"},
      {.Path = "docs"},
      {.Path = "  "},
      {.Path = "missing.txt"},
  });
  EXPECT_TRUE(block.starts_with("\n\n### Attached Files\nThe user attached these files for this turn. The manifest lists "
                                "every sent file; only `included_text` files have readable snippets below.\n\n"))
      << block;
  // The path is shown only where it differs from the displayed name, so link.txt has none and
  // src/app.ts does. A size appears for files whose content was looked at. The .gitignore pattern
  // is reported without its closing slash.
  const std::vector<std::string> manifest = {
      "`app.ts`; path: `src/app.ts`; size: 20 bytes; status: included_text; note: text_preview",
      "`outside.txt`; path: `../outside.txt`; status: sent; note: not readable: path must be inside workspace",
      "`secret.txt`; path: `" + abs_out + "`; status: sent; note: not readable: path must be inside workspace",
      "`link.txt`; status: sent; note: not readable: path must be inside workspace",
      "`prod.env`; status: sent; note: blocked by .quorvaneignore pattern \"*.env\"",
      "`y.js`; path: `node_modules/x/y.js`; status: sent; note: blocked by .gitignore pattern \"node_modules\"",
      "`Kept`; path: `keep.log`; mime: text/plain; size: 4 bytes; status: included_text; note: text_preview",
      "`prod2.env`; status: sent; note: staged attachments must be under .quorvane/attachments",
      "`up.txt`; path: `.quorvane/attachments/up.txt`; mime: text/plain; charset=utf-8; size: 8 bytes; status: "
      "included_text; note: text_preview",
      "`up.bin`; path: `.quorvane/attachments/up.bin`; mime: application/octet-stream; size: 2 bytes; status: "
      "unsupported_binary; note: binary attachment content is not readable by the model yet",
      "`docs`; status: unsupported_binary; note: directory attachments are not supported yet",
      "`missing.txt`; status: sent; note: not readable: " +
          platform::StatFile(ws_.path() / "missing.txt").error().message(),
  };
  EXPECT_EQ(Manifest(block), manifest);
  // Warnings name the path as it was sent, not the short name, and keep the order of the entries.
  // The three included files have none, which leaves nine.
  EXPECT_EQ(Warnings(block), (std::vector<std::string>{
                                 "../outside.txt skipped: path must be inside workspace",
                                 abs_out + " skipped: path must be inside workspace",
                                 "link.txt skipped: path must be inside workspace",
                                 "prod.env skipped: blocked by .quorvaneignore pattern \"*.env\"",
                                 "node_modules/x/y.js skipped: blocked by .gitignore pattern \"node_modules\"",
                                 "prod2.env skipped: staged attachments must be under .quorvane/attachments",
                                 ".quorvane/attachments/up.bin skipped: binary attachment content is not readable by "
                                 "the model yet",
                                 "docs skipped: directory attachments are not supported yet",
                                 "missing.txt skipped: " + platform::StatFile(ws_.path() / "missing.txt").error().message(),
                             }));
  // The snippet of a TypeScript file, fenced as tsx, with the preview hash of its text.
  const std::string snippet = "#### src/app.ts\n- size: 20 bytes\n- status: included_text\n- source: text_preview\n"
                              "- preview_hash: " + base::Sha1Hex("export const x = 1;\n").substr(0, 16) +
                              "\n- truncated: false\n\n```tsx\nexport const x = 1;\n\n```\n\n";
  // The file's own line break comes before the one that precedes the closing fence, hence the
  // empty line in the snippet. The preview hash is the first 16 hex digits of the SHA-1.
  EXPECT_NE(block.find(snippet), std::string::npos) << block;
  EXPECT_NE(block.find("```\nkept\n```"), std::string::npos);  // .log: no language
  // A refused file may be named in the block, but its content must not appear anywhere in it.
  EXPECT_EQ(block.find("s3cret"), std::string::npos);
  EXPECT_EQ(block.find("KEY=1"), std::string::npos);
}

TEST_F(AttachmentsTest, SizesBinaryContentAndSpecialFiles) {
  // Longer than the preview limit of 524288 bytes, so this file is cut.
  ws_.Write("big.txt", std::string(600000, 'a'));
  ws_.Write("empty.txt", "");
  // The NUL is added as a separate string, because "ab\0cd" as a literal would stop after two
  // characters.
  ws_.Write("nul_early.txt", "ab" + std::string(1, '\0') + "cd");
  // This NUL sits at offset 9000 and the file still counts as text below: only the beginning is
  // searched for one.
  ws_.Write("nul_late.txt", std::string(9000, 'x') + std::string(1, '\0'));
  std::string block = Build({{.Path = "big.txt"}, {.Path = "empty.txt"}, {.Path = "nul_early.txt"},
                             {.Path = "nul_late.txt"}, {.Path = "/dev/zero"}});
  auto m = Manifest(block);
  ASSERT_EQ(m.size(), 5u) << block;
  // The size is that of the whole file, not of the cut preview.
  EXPECT_EQ(m[0], "`big.txt`; size: 600000 bytes; status: included_text; note: text_preview");
  // An empty file gets no size in the manifest, while its snippet further down does say "0 bytes".
  EXPECT_EQ(m[1], "`empty.txt`; status: included_text; note: text_preview");
  EXPECT_EQ(m[2], "`nul_early.txt`; size: 5 bytes; status: unsupported_binary; note: binary file context is not readable yet");
  EXPECT_EQ(m[3], "`nul_late.txt`; size: 9001 bytes; status: included_text; note: text_preview");
  EXPECT_EQ(m[4], "`zero`; path: `/dev/zero`; status: sent; note: not readable: path must be inside workspace");
  // The hash covers just the 524288 bytes shown, so a change behind the cut would leave it the
  // same.
  EXPECT_NE(block.find("#### big.txt\n- size: 600000 bytes\n- status: included_text\n- source: text_preview\n- "
                       "preview_hash: " + base::Sha1Hex(std::string(524288, 'a')).substr(0, 16) + "\n- truncated: true"),
            std::string::npos);
  EXPECT_NE(block.find("\nRead exact line ranges with read_file before relying on omitted content."), std::string::npos);
  EXPECT_NE(block.find("#### empty.txt\n- size: 0 bytes\n- status: included_text\n- source: text_preview\n- preview_hash: "
                       + base::Sha1Hex("").substr(0, 16) + "\n- truncated: false\n\n```\n\n```"),
            std::string::npos);

  // A FIFO in the workspace is listed, never opened (nobody would ever write to it); a
  // link to a device leads out of the workspace.
  ASSERT_TRUE(platform::RunProcess(base::Context::Background(),
                                   {.args = {"mkfifo", (ws_.path() / "pipe").string()}})->Success());
  fs::create_symlink("/dev/zero", ws_.path() / "zero");
  // Both are turned down by their kind or target alone; reading either would never end.
  block = Build({{.Path = "pipe"}, {.Path = "zero"}});
  EXPECT_EQ(Manifest(block), (std::vector<std::string>{
                                 "`pipe`; status: unsupported_binary; note: not a regular file",
                                 "`zero`; status: sent; note: not readable: path must be inside workspace"}));
  // No attachment with a path: no block.
  EXPECT_EQ(Build({{.Path = " "}, {.Path = "@"}}), "");
  EXPECT_EQ(Build({}), "");
}

// Needs pdftotext and tesseract installed on the machine that runs the tests.
TEST_F(AttachmentsTest, PDFsAndImagesThroughTheRealPrograms) {
  fs::copy_file(Fixture("invoice.pdf"), ws_.path() / "invoice.pdf");
  fs::copy_file(Fixture("invoice.png"), ws_.path() / "scan.png");
  // An SVG is an image by type but text by content, so it is included as it stands.
  ws_.Write("logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  std::string block = Build({{.Path = "invoice.pdf"}, {.Path = "scan.png"}, {.Path = "logo.svg"}});
  auto m = Manifest(block);
  ASSERT_EQ(m.size(), 3u) << block;
  // Only the end of the line is compared, which keeps the fixture's size out of the test.
  EXPECT_TRUE(m[0].ends_with("status: included_text; note: pdftotext")) << m[0];
  EXPECT_TRUE(m[1].ends_with("status: included_text; note: tesseract_ocr")) << m[1];
  EXPECT_TRUE(m[2].ends_with("status: included_text; note: text_preview")) << m[2];  // never OCR'd
  EXPECT_NE(block.find("- source: pdftotext\n"), std::string::npos);
  // The closing fence follows the text directly, so the form feed that pdftotext puts after a page
  // has been trimmed.
  EXPECT_NE(block.find("Invoice total 4217 euros\n```"), std::string::npos) << block;
  EXPECT_NE(block.find("- source: tesseract_ocr\n"), std::string::npos);
  EXPECT_NE(block.find("#### scan.png"), std::string::npos);
  // The first and last place differ only if the number occurs at least twice, once from the PDF
  // and once from the image. With no occurrence both searches return npos and the check fails as
  // well.
  EXPECT_NE(block.find("4217"), block.rfind("4217")) << "the OCR text holds the total too:\n" << block;
}

TEST_F(AttachmentsTest, OutsideProgramsThatAreMissingFailingOrSlow) {
  test::TempDir bin("qv-attach-bin");
  // Neither file is a real document. The stubs never read them, and the sizes of 8 and 3 bytes
  // appear in the expected lines.
  ws_.Write("a.pdf", "%PDF-1.4");
  ws_.Write("b.png", "png");
  platform::env::ScopedEnv env("QUORVANE_DISABLE_ATTACHMENT_TOOL_FALLBACK", "1");
  // PATH now holds a single empty folder, so neither program is found until a stub is written
  // there.
  platform::env::ScopedEnv path("PATH", bin.path().string());

  // Missing.
  auto m = Manifest(Build({{.Path = "a.pdf"}, {.Path = "b.png"}}));
  // A missing program does not drop the file: it stays listed with its size, and the status says
  // what kind of reading is still needed.
  EXPECT_EQ(m, (std::vector<std::string>{
                   "`a.pdf`; size: 8 bytes; status: needs_pdf_parse; note: pdftotext is not installed; PDF text was not included",
                   "`b.png`; size: 3 bytes; status: needs_ocr; note: tesseract OCR is not installed; image text was not included"}));

  // Failing, and printing nothing.
  auto stub = [&](const std::string& name, const std::string& body) {
    // With PATH replaced, a stub can use only shell built-ins and absolute paths, hence /bin/sh
    // here and /bin/sleep below.
    auto p = bin.Write(name, "#!/bin/sh\n" + body + "\n");
    ASSERT_TRUE(platform::Chmod(p, 0755));
  };
  // The program's stderr ends up in the note.
  stub("pdftotext", "echo 'Syntax Error: broken xref' >&2; exit 1");
  // Success without output counts as a failure to get text, and the note says so.
  stub("tesseract", "exit 0");
  m = Manifest(Build({{.Path = "a.pdf"}, {.Path = "b.png"}}));
  EXPECT_EQ(m, (std::vector<std::string>{
                   "`a.pdf`; size: 8 bytes; status: needs_pdf_parse; note: PDF text was not included: pdftotext failed: "
                   "Syntax Error: broken xref",
                   "`b.png`; size: 3 bytes; status: needs_ocr; note: image OCR text was not included: tesseract OCR "
                   "produced no text"}));

  // Slow: an abort of the run stops it.
  stub("pdftotext", "exec /bin/sleep 30");
  // The deadline of 300 ms belongs to the run's context, not to the program, and stands in for a
  // user's abort.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  m = Manifest(Build({{.Path = "a.pdf"}}, "look", ctx));
  // Far above the 300 ms, to allow for a busy machine, yet well below the stub's 30 seconds, so
  // waiting for the program to end by itself fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(m.size(), 1u);
  // The reason after "failed: " is left open, as its wording is not part of what is tested.
  EXPECT_TRUE(m[0].starts_with("`a.pdf`; size: 8 bytes; status: needs_pdf_parse; note: PDF text was not included: "
                               "pdftotext failed: "))
      << m[0];
}

TEST(ContextFileMentions, LegacySectionMergeAndSmallFunctions) {
  // The heading is found in either case, with or without a colon, and blank lines do not end its
  // list. "then text" does, so @late.txt is left out until a second heading opens a new list.
  auto legacy = ParseLegacyContextFileMentions(
      "please\ncontext files:\n  @src/main.go\n\n@README.md\nthen text\n@late.txt\nContext Files\n@again.md");
  ASSERT_EQ(legacy.size(), 3u);
  // Name is filled from the last part of the path, and Kind defaults to "file".
  EXPECT_EQ(legacy[0], (ContextFileAttachment{.Path = "src/main.go", .Name = "main.go", .Kind = "file"}));
  EXPECT_EQ(legacy[1].Path, "README.md");
  EXPECT_EQ(legacy[2].Path, "again.md");

  // "@src\a.go" becomes src/a.go once the mark is dropped and the backslash turned, so it is a
  // duplicate and adds no entry; the Mime of the first stays. Blanks around b.md are trimmed, and
  // a Name or Kind already set is kept.
  auto merged = MergeContextFileAttachments({{.Path = "src/a.go", .Mime = "text/x-go"}},
                                            {{.Path = "@src\\a.go"}, {.Path = " b.md ", .Name = "B", .Kind = "attachment"}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], (ContextFileAttachment{.Path = "src/a.go", .Name = "a.go", .Kind = "file", .Mime = "text/x-go"}));
  EXPECT_EQ(merged[1], (ContextFileAttachment{.Path = "b.md", .Name = "B", .Kind = "attachment"}));
  // Each entry gives its path and then its staged path. A blank path is passed over without losing
  // the staged one, so "t" is still listed.
  EXPECT_EQ(ContextFileAttachmentPaths({{.Path = "a", .StagedPath = "s"}, {.Path = " ", .StagedPath = "t"}}),
            (std::vector<std::string>{"a", "s", "t"}));

  using namespace detail;
  struct Fence {
    const char* path;
    const char* lang;
  };
  for (auto [path, lang] : {Fence{"a.GO", "go"}, Fence{"x.tsx", "tsx"}, Fence{"x.ts", "tsx"}, Fence{"r.MDX", "markdown"},
                            Fence{"c.yml", "yaml"}, Fence{"n.txt", ""}, Fence{"dir.d/file", ""}, Fence{"Makefile", ""}}) {
    // Extensions are compared without regard to case and taken from the file name only: the dot in
    // "dir.d/file" belongs to the folder. An unknown or missing extension gives no language.
    EXPECT_EQ(LanguageFenceForPath(path), lang) << path;
  }
  // Either the extension or the MIME type is enough. The type is trimmed, compared without regard
  // to case and cut at its parameters.
  EXPECT_TRUE(IsPDFAttachment("x.PDF", {}));
  EXPECT_TRUE(IsPDFAttachment("x", {.Mime = " Application/PDF; v=1"}));
  EXPECT_TRUE(IsRasterImageAttachment("x.HEIC", {}));
  EXPECT_TRUE(IsRasterImageAttachment("x", {.Mime = "image/tiff"}));
  // SVG is the exception: if either the extension or the MIME type says so, the file is not a
  // raster image, whatever the other claims.
  EXPECT_FALSE(IsRasterImageAttachment("x.svg", {.Mime = "image/png"}));
  EXPECT_FALSE(IsRasterImageAttachment("x.png", {.Mime = "image/svg+xml"}));

  // The last pattern is written with a backslash and is reported with a slash.
  auto git = RootGitIgnore::FromText("# c\n\n!keep\n/build/\n*.log\nsrc/*.tmp\ndocs\\gen\n");
  // Leading and closing slashes are stripped from the pattern, which then covers everything under
  // the folder.
  EXPECT_EQ(git.Match("build/out.o"), "build");
  // A pattern without a slash matches the file name at any depth, and a leading "./" in the path
  // is ignored.
  EXPECT_EQ(git.Match("./a/b/x.log"), "*.log");
  EXPECT_EQ(git.Match("src/a/b.tmp"), "src/*.tmp");  // "*" crosses "/" here
  EXPECT_EQ(git.Match("docs/gen"), "docs/gen");
  // The "!keep" line does not turn into a pattern for "keep".
  EXPECT_EQ(git.Match("keep"), std::nullopt);
  // Folder names are compared whole, so "build" does not match as a mere prefix of "builds".
  EXPECT_EQ(git.Match("builds/x"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::agent::input
