/*
 * Turns a list of paths into one text of imports and definitions, with a summary record per file.
 * Each path is made absolute, checked against the root and against earlier paths, read through a
 * handle on the root, and parsed; where the parser gives no result, a keyword scan of the lines
 * stands in. The text grows file by file until the list ends or the budget is passed. Failures to
 * read are recorded with the file and don't stop the build.
 */
#include "context/folded.hpp"

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "context/language_parser.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::context {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxImportsShown = 20;
constexpr size_t kMaxDefinitionsShown = 80;
constexpr size_t kMaxFallbackLines = 80;
constexpr std::string_view kTruncationNote = "\n[...folded file context truncated by budget...]";

// Absolute and lexically clean, without a trailing separator.
fs::path CleanAbsolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return {};
  abs = abs.lexically_normal();
  // Drops a trailing separator, so that "src/" and "src" become the same string for the repeat
  // check. The root directory itself has no relative part and stays as it is.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}


}  // namespace

std::string CompactWhitespace(std::string_view text) { return base::Join(base::Fields(text), " "); }

std::vector<std::string> FallbackOutline(std::string_view content) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "func ", "type ", "class ", "def ", "export function ", "export class ", "const "};
  std::vector<std::string> out;
  size_t line_no = 0;
  size_t pos = 0;
  // `<=` lets an empty text through as one empty line; the loop ends at the line without a
  // newline.
  while (pos <= content.size() && out.size() < kMaxFallbackLines) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++line_no;
    std::string_view trimmed = base::TrimSpace(line);
    for (std::string_view prefix : kPrefixes) {
      if (base::StartsWith(trimmed, prefix)) {
        out.push_back(fmt::format("{} line {}", CompactWhitespace(trimmed), line_no));
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool IsPathInside(const fs::path& root, const fs::path& path) {
  fs::path rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  auto first = rel.begin();
  // Compares a whole path component, not characters: from /work, /work2 gives "../work2" and is
  // outside, while /work/..cache gives "..cache" and is inside. Links are not resolved here.
  return !(first != rel.end() && *first == "..");
}

FoldedFileContext BuildFoldedFileContext(const base::Context& ctx, const fs::path& root,
                                         const std::vector<std::string>& paths, int64_t budget) {
  FoldedFileContext result;
  result.GeneratedAt = base::UnixMilli();
  result.Budget = budget < 1 ? kDefaultFoldedBudget : budget;
  const fs::path abs_root = CleanAbsolute(root);
  result.Root = abs_root.string();

  // A root that can't be opened doesn't end the build: its error goes into the summary of each
  // file.
  const auto beneath = platform::Beneath::Open(abs_root);
  LanguageParser parser;
  std::unordered_set<std::string> seen;
  std::string text;
  for (const std::string& raw : paths) {
    std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.empty()) continue;
    fs::path p(trimmed);
    if (p.is_relative()) p = abs_root / p;
    fs::path abs = CleanAbsolute(p);
    if (abs.empty() || !IsPathInside(abs_root, abs)) continue;
    if (!seen.insert(abs.string()).second) continue;

    protocol::FoldedFileSummary summary;
    summary.Path = abs.lexically_relative(abs_root).string();
    std::string_view ext = PathExtension(summary.Path);
    summary.Language = base::ToLower(ext.empty() ? ext : ext.substr(1));

    // Opened beneath the root by the kernel: a file that has become a link to a file
    // outside is not read.
    auto content = [&]() -> base::Result<std::string> {
      if (!beneath) return base::Fail(beneath.error());
      auto file = beneath->OpenRead(summary.Path);
      if (!file) return base::Fail(file.error());
      // Asked of the opened file rather than of the path, so the check and the read concern the
      // same object.
      if (!file->is_regular()) return base::Fail(base::Errorf("read {}: not a regular file", summary.Path));
      return file->ReadAll();
    }();
    if (!content) {
      summary.Error = content.error().message();
      result.Files.push_back(std::move(summary));
      continue;
    }
    // A view into `content`, which must outlive the parsing below.
    std::string_view body = *content;
    if (body.size() > kFoldedMaxFileBytes) {
      body = base::TruncateUTF8(body, kFoldedMaxFileBytes);
      summary.Truncated = true;
    }

    std::vector<std::string> definitions;
    std::vector<std::string> imports;
    // A parse that succeeds but finds nothing does not lead to the keyword scan; the file is then
    // left out of both text and summaries.
    if (auto analysis = parser.ParseDefinitions(ctx, abs.string(), body)) {
      for (const Definition& d : analysis->Definitions) {
        std::string_view name = base::TrimSpace(d.Name);
        definitions.push_back(fmt::format("{} {} lines {}-{}", DefinitionKindName(d.Type),
                                          name.empty() ? std::string_view("<anonymous>") : name, d.LineStart,
                                          d.LineEnd));
      }
      imports = std::move(analysis->Imports);
    } else {
      definitions = FallbackOutline(body);
    }
    if (definitions.empty() && imports.empty()) continue;

    text += fmt::format("\n<file-outline path={}>\n", base::Quote(summary.Path));
    if (!imports.empty()) {
      text += "imports:\n";
      // The limits of 20 imports and 80 definitions apply to the text only; the summary takes the
      // full lists, which are moved out after rendering.
      for (size_t i = 0; i < imports.size() && i < kMaxImportsShown; ++i) text += fmt::format("- {}\n", imports[i]);
    }
    if (!definitions.empty()) {
      text += "definitions:\n";
      for (size_t i = 0; i < definitions.size() && i < kMaxDefinitionsShown; ++i) {
        text += fmt::format("- {}\n", definitions[i]);
      }
    }
    text += "</file-outline>\n";
    summary.Definitions = std::move(definitions);
    summary.Imports = std::move(imports);
    result.Files.push_back(std::move(summary));

    // Checked after a whole file was added, so the file that passes the budget still has its
    // summary. With a budget of 20000, text going from 19500 to 20700 bytes is cut to at most
    // 20000, the note is added on top, and later paths are not read.
    if (text.size() > static_cast<size_t>(result.Budget)) {
      // The cut never splits a character.
      result.Text = std::string(base::TruncateUTF8(text, static_cast<size_t>(result.Budget)));
      result.Text += kTruncationNote;
      result.Truncated = true;
      return result;
    }
  }
  result.Text = std::string(base::TrimSpace(text));
  return result;
}

}  // namespace quorvane::context
