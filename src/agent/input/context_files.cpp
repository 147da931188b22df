/*
 * Turns the files sent with a prompt into one text block of three parts: a manifest, snippets and
 * warnings. BuildContextFileAttachmentContext drives it: it merges the request's list with the
 * mentions parsed from the prompt, then takes each file through fixed checks (place, ignore rules,
 * file type) before a byte of it is read. Reading picks a road by MIME type and extension and
 * yields either ReadText or ToolFailure, and a failure becomes a status and a note instead of an
 * error. No state outlives a call, and both sets of ignore rules are set up anew each time.
 */
#include "agent/input/context_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "base/digest.hpp"
#include "base/glob.hpp"
#include "base/binary_data.hpp"
#include "base/text.hpp"
#include "context/fragments.hpp"
#include "platform/env.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "safeguard/ignore.hpp"
#include "tools/document_text.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::agent::input {

namespace fs = std::filesystem;
using protocol::ContextFileAttachment;

namespace {

// The closing slash matters: without it a sibling such as ".quorvane/attachments-old/x" would pass
// the prefix test.
constexpr std::string_view kStagedPrefix = ".quorvane/attachments/";
constexpr int64_t kSnippetPriority = 90;
// A second limit after kAttachmentByteLimit: the first bounds what is read, this one what the
// fragment shows. Either one marks the snippet as truncated.
constexpr int64_t kSnippetBudget = 1800;

// The part from the last "." on, when no separator follows it; empty otherwise.
std::string_view Extension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A dot in a folder name is no extension: "conf.d/hosts" gives empty. A dot file counts as all
  // extension, so ".svg" gives ".svg".
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return path.substr(dot);
}

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Expects the form NormalizedAttachmentMime returns, lower-case and without parameters, since the
// list is compared exactly. SVG is listed because it is markup and is read as source, not sent
// through OCR.
bool IsTextMime(std::string_view mime) {
  static constexpr std::array<std::string_view, 13> kText = {
      "image/svg+xml",       "application/xml",        "application/json",         "application/toml",
      "application/yaml",    "application/x-yaml",     "application/x-sh",         "application/graphql",
      "application/ld+json", "application/javascript", "application/typescript",   "application/x-javascript",
      "application/x-typescript"};
  return base::StartsWith(mime, "text/") || std::find(kText.begin(), kText.end(), mime) != kText.end();
}

// One manifest line. Both places that add an entry to the list set status and note first. Size 0
// stands for "not known" as well as for an empty file, and FormatEntry leaves it out.
struct Entry {
  std::string path;
  std::string name;
  std::string mime;
  int64_t size = 0;
  std::string status = "sent";
  std::string note = "included in context_files";
};

// Leaves out what is empty or repeats the name. Name "a.txt" with path "src/a.txt" and 12 bytes
// gives "`a.txt`; path: `src/a.txt`; size: 12 bytes; status: included_text; note: text_preview";
// the same file in the root has no path part.
std::string FormatEntry(const Entry& e) {
  std::vector<std::string> parts{"`" + e.name + "`"};
  if (!e.path.empty() && e.path != e.name) parts.push_back("path: `" + e.path + "`");
  if (!e.mime.empty()) parts.push_back("mime: " + e.mime);
  if (e.size > 0) parts.push_back(fmt::format("size: {} bytes", e.size));
  parts.push_back("status: " + e.status);
  if (!e.note.empty()) parts.push_back("note: " + e.note);
  return base::Join(parts, "; ");
}

// Why an outside program gave no text; `missing` when it is not installed.
struct ToolFailure {
  bool missing = false;
  std::string message;
};

struct ReadText {
  std::string text;
  // Becomes the manifest note and the snippet's source line, so it should stay a short word.
  std::string source;
  bool cut = false;
};

// Runs pdftotext or tesseract, the one road of documents that are not text.
std::variant<ReadText, ToolFailure> RunAttachmentTool(const base::Context& ctx, const fs::path& real,
                                                     tools::DocumentKind kind) {
  auto got = tools::ExtractDocumentFile(ctx, real.string(), kind, kAttachmentByteLimit, kAttachmentToolTimeout);
  if (auto* f = std::get_if<tools::ExtractFailure>(&got)) return ToolFailure{.missing = f->missing, .message = f->message};
  auto& text = std::get<tools::ExtractedText>(got);
  return ReadText{.text = std::move(text.text), .source = std::move(text.source), .cut = text.cut};
}

// The status and note of a file whose text could not be read.
std::pair<std::string, std::string> ReadFailureStatus(std::string_view rel, const ContextFileAttachment& a,
                                                      const ToolFailure& f) {
  // Tests in the same order as ReadAttachedText, so the status fits the tool that was tried:
  // "scan.pdf" sent as image/png went to the PDF tool and must report needs_pdf_parse, not
  // needs_ocr.
  if (detail::IsPDFAttachment(rel, a)) {
    if (f.missing) return {"needs_pdf_parse", "pdftotext is not installed; PDF text was not included"};
    return {"needs_pdf_parse", "PDF text was not included: " + std::string(base::TrimSpace(f.message))};
  }
  if (detail::IsRasterImageAttachment(rel, a)) {
    if (f.missing) return {"needs_ocr", "tesseract OCR is not installed; image text was not included"};
    return {"needs_ocr", "image OCR text was not included: " + std::string(base::TrimSpace(f.message))};
  }
  // Also reached when a plain file cannot be opened or read, so this status does not prove that
  // the content is binary; the note tells the cause.
  return {"unsupported_binary", std::string(base::TrimSpace(f.message))};
}

// The first bytes of a regular file, at most the smaller of its size and the limit.
std::variant<ReadText, ToolFailure> ReadPreview(const fs::path& real, int64_t size) {
  auto reader = platform::FileReader::Open(real);
  if (!reader) return ToolFailure{.message = reader.error().message()};
  // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
  // count. A file of 600000 bytes gives 524288 here and is later marked as cut; one of 100 bytes
  // gives 100.
  size_t want = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(size, 0)), kAttachmentByteLimit);
  std::string buf(want, '\0');
  size_t got = 0;
  // One read may bring fewer bytes than asked for, so it goes on until the buffer is full. A read
  // of 0 bytes means that the file has become shorter since its size was taken.
  while (got < want) {
    auto n = reader->ReadAt(static_cast<int64_t>(got), buf.data() + got, want - got);
    if (!n) return ToolFailure{.message = n.error().message()};
    if (*n == 0) break;
    got += *n;
  }
  // Drops the unfilled tail, whose zero bytes would otherwise count as content in the binary test
  // and the snippet.
  buf.resize(got);
  if (base::LooksBinary(buf)) return ToolFailure{.message = "binary file context is not readable yet"};
  return ReadText{.text = std::move(buf), .source = "text_preview", .cut = static_cast<int64_t>(got) < size};
}

std::variant<ReadText, ToolFailure> ReadAttachedText(const base::Context& ctx, const fs::path& real,
                                                     std::string_view rel, int64_t size, const ContextFileAttachment& a) {
  if (detail::IsPDFAttachment(rel, a)) return RunAttachmentTool(ctx, real, tools::DocumentKind::kPdf);
  if (detail::IsRasterImageAttachment(rel, a)) return RunAttachmentTool(ctx, real, tools::DocumentKind::kImage);
  std::string mime = detail::NormalizedAttachmentMime(a);
  // Only an attachment is refused by its declared type. A workspace file declared as
  // application/zip, or an attachment without a type, goes on to ReadPreview, where its bytes
  // decide.
  if (detail::IsAttachmentKind(a) && !mime.empty() && !IsTextMime(mime)) {
    return ToolFailure{.message = "binary attachment content is not readable by the model yet"};
  }
  return ReadPreview(real, size);
}

// The workspace-relative "/" form of the path as written, or empty when it leaves the
// workspace by its words.
std::string LexicalRelative(const fs::path& workspace, std::string_view path) {
  // Works on the words alone and never looks at the disk, so a link keeps the name it was written
  // with. "src/../a.txt" gives "a.txt" and "../b" gives empty. Testing for ".." and "../" apart
  // lets a file named "..notes" through.
  fs::path p(path);
  fs::path abs = p.is_absolute() ? p.lexically_normal() : (workspace / p).lexically_normal();
  fs::path rel = abs.lexically_relative(workspace.lexically_normal());
  std::string s = rel.generic_string();
  if (s.empty() || rel.is_absolute() || s == ".." || base::StartsWith(s, "../")) return {};
  return s;
}

}  // namespace

// ---------------------------------------------------------------- small functions

namespace detail {

// Either field is enough. The answer decides which rules apply: an attachment must lie in the
// staging folder, and any other file must pass the ignore rules.
bool IsAttachmentKind(const ContextFileAttachment& a) {
  return base::EqualFold(a.Kind, "attachment") || base::EqualFold(a.Source, "attachment");
}

bool IsStagedContextAttachment(std::string_view relative, const ContextFileAttachment& a) {
  if (!IsAttachmentKind(a)) return false;
  std::string rel(relative);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // Normalised before the prefix test, so that ".quorvane/attachments/../../x" counts as "x" and
  // is refused. The separators are turned first because "\" is an ordinary character to a POSIX
  // path.
  rel = fs::path(rel).lexically_normal().generic_string();
  return base::StartsWith(rel, kStagedPrefix);
}

std::string AttachedFileDisplayName(std::string_view path, const ContextFileAttachment& a) {
  std::string_view name = base::TrimSpace(a.Name);
  if (!name.empty()) return std::string(name);
  return BaseName(base::TrimSpace(path));
}

std::string NormalizedAttachmentMime(const ContextFileAttachment& a) {
  std::string_view m = a.Mime;
  // Without a ";" the search gives npos and the whole string stays. "Text/Plain; charset=utf-8"
  // becomes "text/plain".
  m = m.substr(0, m.find(';'));
  return base::ToLower(base::TrimSpace(m));
}

bool IsPDFAttachment(std::string_view path, const ContextFileAttachment& a) {
  // Type or extension alone suffices, so a ".pdf" sent as application/octet-stream still reaches
  // the PDF tool.
  return NormalizedAttachmentMime(a) == "application/pdf" || base::EqualFold(Extension(path), ".pdf");
}

bool IsRasterImageAttachment(std::string_view path, const ContextFileAttachment& a) {
  std::string mime = NormalizedAttachmentMime(a);
  std::string ext = base::ToLower(Extension(path));
  // Must come before the "image/" test, which SVG's own type would pass. The extension also wins
  // over the type: "logo.svg" sent as image/png is read as text.
  if (mime == "image/svg+xml" || ext == ".svg") return false;
  if (base::StartsWith(mime, "image/")) return true;
  static constexpr std::array<std::string_view, 9> kImages = {".png",  ".jpg",  ".jpeg", ".gif", ".bmp",
                                                              ".webp", ".heic", ".heif", ".avif"};
  return std::find(kImages.begin(), kImages.end(), ext) != kImages.end();
}

std::string LanguageFenceForPath(std::string_view path) {
  std::string ext = base::ToLower(Extension(path));
  if (ext == ".go") return "go";
  if (ext == ".py") return "python";
  if (ext == ".rs") return "rust";
  if (ext == ".js" || ext == ".jsx") return "javascript";
  if (ext == ".ts" || ext == ".tsx") return "tsx";
  if (ext == ".md" || ext == ".mdx") return "markdown";
  if (ext == ".json") return "json";
  if (ext == ".toml") return "toml";
  if (ext == ".yaml" || ext == ".yml") return "yaml";
  // An empty tag leaves a bare fence in the snippet.
  return {};
}

RootGitIgnore RootGitIgnore::Load(const fs::path& workspace) {
  auto text = platform::ReadFileBeneath(workspace, ".gitignore", platform::kSettingsFileMaxBytes);
  // A missing or unreadable file gives an empty list, with which Match blocks nothing.
  if (!text) return {};
  return FromText(*text);
}

RootGitIgnore RootGitIgnore::FromText(std::string_view text) {
  RootGitIgnore out;
  for (auto line : base::SplitLines(text)) {
    std::string_view t = base::TrimSpace(line);
    // Negated lines are dropped, not applied: after "*.log" and "!keep.log", "keep.log" still
    // matches "*.log".
    if (t.empty() || t.front() == '#' || t.front() == '!') continue;
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    // Slashes were trimmed before this step, so a line ending in "\" is stored with a "/" at its
    // end, and a line of slashes alone is stored empty. Match handles both.
    std::string p(t);
    std::replace(p.begin(), p.end(), '\\', '/');
    out.patterns_.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> RootGitIgnore::Match(std::string_view relative) const {
  std::string rel(relative);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (base::StartsWith(rel, "./")) rel.erase(0, 2);
  // "*" and "?" also cross "/" here: the glob runs with "/" as an ordinary character.
  auto plain = [](std::string s) {
    std::replace(s.begin(), s.end(), '/', '\x01');
    return s;
  };
  const std::string base_name = BaseName(rel);
  for (const auto& pattern : patterns_) {
    std::string p = pattern;
    if (!p.empty() && p.back() == '/') p.pop_back();
    // An empty pattern would make the folder test look for a leading "/", so it is passed over.
    if (p.empty()) continue;
    if (rel == p || base::StartsWith(rel, p + "/") || base::GlobMatch(plain(p), plain(base_name)) ||
        base::GlobMatch(plain(p), plain(rel))) {
      return pattern;
    }
  }
  return std::nullopt;
}

std::optional<std::string> LookLocalAttachmentTool(std::string_view name) { return tools::LookLocalTextTool(name); }

}  // namespace detail

// ---------------------------------------------------------------- the block

std::vector<ContextFileAttachment> ParseLegacyContextFileMentions(std::string_view prompt) {
  // A heading, with or without ":", opens a section; blank lines keep it open and any other line
  // without "@" closes it. From "Context Files:", "@a.cc", "", "@b.cc", "Fix this", "@c.cc" come
  // a.cc and b.cc, but not c.cc.
  std::vector<ContextFileAttachment> out;
  bool in_section = false;
  for (const auto& raw : base::Split(prompt, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    std::string_view heading = line;
    if (!heading.empty() && heading.back() == ':') heading.remove_suffix(1);
    if (base::EqualFold(heading, "Context Files")) {
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    if (line.empty()) continue;
    if (line.front() != '@') {
      in_section = false;
      continue;
    }
    std::string_view path = base::TrimSpace(line.substr(1));
    if (path.empty()) continue;
    // The kind "file" puts a mention under the ignore rules, not the staging rule.
    out.push_back(ContextFileAttachment{.Path = std::string(path), .Name = BaseName(path), .Kind = "file"});
  }
  return out;
}

std::vector<ContextFileAttachment> MergeContextFileAttachments(const std::vector<ContextFileAttachment>& first,
                                                               const std::vector<ContextFileAttachment>& second) {
  std::vector<ContextFileAttachment> out;
  std::vector<std::string> taken;
  auto take = [&](const ContextFileAttachment& a) {
    std::string path(base::TrimSpace(a.Path));
    if (!path.empty() && path.front() == '@') path.erase(0, 1);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Repeats are found by spelling after the clean-up: "@src\a.cc" and "src/a.cc" are one entry,
    // while "./src/a.cc" stays a second one. The first record wins with its name, type and kind.
    if (path.empty() || std::find(taken.begin(), taken.end(), path) != taken.end()) return;
    taken.push_back(path);
    ContextFileAttachment kept = a;
    kept.Path = path;
    if (kept.Name.empty()) kept.Name = BaseName(path);
    if (kept.Kind.empty()) kept.Kind = "file";
    out.push_back(std::move(kept));
  };
  for (const auto& a : first) take(a);
  for (const auto& a : second) take(a);
  return out;
}

std::vector<std::string> ContextFileAttachmentPaths(const std::vector<ContextFileAttachment>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    // Blankness is judged on the trimmed text, but the path is returned as it was sent, with its
    // spaces or "@"; repeats stay too.
    if (!base::TrimSpace(f.Path).empty()) out.push_back(f.Path);
    if (!base::TrimSpace(f.StagedPath).empty()) out.push_back(f.StagedPath);
  }
  return out;
}

std::string BuildContextFileAttachmentContext(const base::Context& ctx, const fs::path& workspace,
                                              std::string_view prompt, const std::vector<ContextFileAttachment>& files) {
  // The request's records go first, so their name and type survive when the prompt mentions the
  // same path.
  auto merged = MergeContextFileAttachments(files, ParseLegacyContextFileMentions(prompt));
  if (merged.empty()) return {};
  safeguard::IgnoreMatcher ignore(workspace);
  const auto gitignore = detail::RootGitIgnore::Load(workspace);

  std::vector<Entry> entries;
  std::vector<std::string> snippets;
  std::vector<std::string> warnings;
  for (const auto& a : merged) {
    std::string trimmed(base::TrimSpace(a.Path));
    if (trimmed.empty()) continue;
    Entry e{.path = trimmed, .name = detail::AttachedFileDisplayName(trimmed, a), .mime = a.Mime};
    // Records a file that ends here in both the manifest and the warnings; the caller must then
    // continue with the next one. It uses e.path as it stands: the sent path before step 2, the
    // workspace path after. `error` gives the warning the bare cause where the note has "not
    // readable: " before it.
    auto skip = [&](std::string status, std::string note, std::optional<std::string> error = std::nullopt) {
      e.status = std::move(status);
      e.note = std::move(note);
      warnings.push_back(fmt::format("{} skipped: {}", e.path, error ? *error : e.note));
      entries.push_back(e);
    };

    // 1. Inside the workspace, as the tools see it.
    std::string path = trimmed;
    if (!path.empty() && path.front() == '@') path.erase(0, 1);
    // Starts as a failure for a path with nothing left after its "@": "@@" comes out of the merge
    // as "@" and is empty here.
    base::Result<tools::ResolvedPath> where = base::Fail("empty path");
    if (!path.empty()) where = tools::ResolveWorkspacePath(workspace.string(), path);
    // An outside path can come back as a success with a flag, so it is turned into a failure to
    // share the branch below.
    if (where && where->outside) where = base::Fail("path must be inside workspace");
    if (!where) {
      skip("sent", "not readable: " + where.error().message(), where.error().message());
      continue;
    }
    // 2. Shown by its path from the workspace.
    std::string rel = LexicalRelative(workspace, path);
    // An absolute path can spell the workspace in another way, for instance through a link, and
    // still resolve inside it; the resolver's form is shown then.
    if (rel.empty()) rel = where->relative;
    e.path = rel;
    e.name = detail::AttachedFileDisplayName(rel, a);
    // 3, 4. Staged uploads, the ignore file and the root .gitignore.
    if (detail::IsAttachmentKind(a)) {
      if (!detail::IsStagedContextAttachment(rel, a)) {
        skip("sent", "staged attachments must be under .quorvane/attachments");
        continue;
      }
    } else {
      std::optional<std::string> blocked;
      // Both the written and the resolver's path are tested, and a hit on either blocks, so
      // another spelling of a file does not get round a pattern.
      for (const std::string& candidate : {rel, where->relative}) {
        if (auto [hit, pattern] = ignore.IsIgnored(candidate); hit) {
          blocked = fmt::format("blocked by .quorvaneignore pattern {}", base::Quote(pattern));
          break;
        }
      }
      // The root .gitignore is asked only when the first rules let the file pass, so the note
      // names a single pattern.
      if (!blocked) {
        for (const std::string& candidate : {rel, where->relative}) {
          if (auto pattern = gitignore.Match(candidate)) {
            blocked = fmt::format("blocked by .gitignore pattern {}", base::Quote(*pattern));
            break;
          }
        }
      }
      if (blocked) {
        skip("sent", *blocked);
        continue;
      }
    }
    // 5, 6. The file itself: regular files only.
    auto st = platform::StatFile(where->real);
    if (!st) {
      skip("sent", "not readable: " + st.error().message(), st.error().message());
      continue;
    }
    // Known only from here on, so files refused by the earlier steps are listed without a size.
    e.size = st->size;
    if (st->is_dir) {
      e.size = 0;
      skip("unsupported_binary", "directory attachments are not supported yet");
      continue;
    }
    // Stops pipes and devices before the read: opening a pipe without a writer could block the
    // run.
    if (!st->is_regular) {
      e.size = 0;
      skip("unsupported_binary", "not a regular file");
      continue;
    }
    // 7, 8. Its text.
    auto read = ReadAttachedText(ctx, where->real, rel, st->size, a);
    if (const auto* failure = std::get_if<ToolFailure>(&read)) {
      auto [status, note] = ReadFailureStatus(rel, a, *failure);
      skip(std::move(status), std::move(note));
      continue;
    }
    auto& text = std::get<ReadText>(read);
    e.status = "included_text";
    e.note = text.source;
    entries.push_back(e);
    auto fragment = context::NewContextFragment("attached:" + rel, "file", rel, text.text, kSnippetPriority,
                                                kSnippetBudget);
    // Joins the two cuts: a 600000-byte file is cut at reading, while a smaller one may be read
    // whole and cut only by the fragment's budget.
    const bool truncated = text.cut || fragment.Truncated;
    // The hash is the first 16 hex digits over all the text that was read, not just the part
    // shown, so it can change while the visible snippet stays the same.
    std::string snippet = fmt::format(
        "#### {}\n- size: {} bytes\n- status: included_text\n- source: {}\n- preview_hash: {}\n- truncated: {}\n\n```{}\n{}\n```",
        rel, st->size, text.source, base::Sha1Hex(text.text).substr(0, 16), truncated ? "true" : "false",
        detail::LanguageFenceForPath(rel), fragment.Content);
    if (truncated) snippet += "\nRead exact line ranges with read_file before relying on omitted content.";
    snippets.push_back(std::move(snippet));
  }
  if (entries.empty()) return {};

  std::string out =
      "\n\n### Attached Files\nThe user attached these files for this turn. The manifest lists every sent file; "
      "only `included_text` files have readable snippets below.\n\n";
  // The manifest holds skipped files too, so each of those appears here and again among the
  // warnings.
  for (const auto& e : entries) out += "- " + FormatEntry(e) + "\n";
  out += "\n";
  for (const auto& s : snippets) out += s + "\n\n";
  if (!warnings.empty()) {
    out += "### Attached File Warnings\n";
    for (const auto& w : warnings) out += "- " + w + "\n";
  }
  return out;
}

}  // namespace quorvane::agent::input
