/*
 * Expands a typed prompt by scanning it once for marks and then appending fenced blocks to a copy
 * of it. The scan is purely textual; paths are resolved and programs run only afterwards, in
 * ProcessIgnoringPaths. Mentions go either to the document extractor or to the plain reader, and
 * both pass their text through the same bounding helper. Failures are reported as notes or in a
 * block's status rather than returned, so one bad mention or snippet does not stop the rest.
 */
#include "agent/input/injections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include "base/binary_data.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tools/document_text.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::agent::input {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTruncated = "\n... (truncated)";
// How long pdftotext or tesseract may take for one mention, as for an attached file.
constexpr std::chrono::seconds kDocumentTextTimeout{12};
// Order matters: the search stops at the first of these that exists.
constexpr std::string_view kDeployDocs[] = {"docs/deploy.md", "DEPLOY.md", "deployment.md"};

// Tests single bytes against ASCII ranges, so a space, a colon or any byte of a non-ASCII
// character ends a mention.
bool MentionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
         c == '-' || c == '_';
}

// `text` kept up to `limit` bytes on a character boundary, marked when cut, with
// ill-formed UTF-8 replaced.
std::string Bounded(std::string_view text, bool cut, size_t limit) {
  // `cut` may arrive true when the caller already lost bytes, so text within the limit can still
  // get the marker.
  if (text.size() > limit) {
    text = base::TruncateUTF8(text, limit);
    cut = true;
  }
  // Sanitizing and marking come after the cut, so `limit` bounds the text taken in; the returned
  // string can be longer.
  std::string out = base::SanitizeUTF8(text);
  if (cut) out += kTruncated;
  return out;
}

// The text of a PDF or an image through its local program; `source` names the program.
base::Result<std::string> ReadDocumentText(const base::Context& ctx, const fs::path& path, tools::DocumentKind kind,
                                           std::string& source) {
  // Checked before extraction so that a folder or a pipe is refused without handing it to a
  // program.
  auto st = platform::StatFile(path);
  if (!st) return base::Fail(st.error());
  if (!st->is_regular) return base::Fail("not a regular file");
  auto got = tools::ExtractDocumentFile(ctx, path.string(), kind, kInjectionByteLimit, kDocumentTextTimeout);
  if (const auto* f = std::get_if<tools::ExtractFailure>(&got)) return base::Fail(f->message);
  const auto& text = std::get<tools::ExtractedText>(got);
  source = text.source;
  return Bounded(text.text, text.cut, kInjectionByteLimit);
}

}  // namespace

InjectionMarks FindInjections(std::string_view text) {
  InjectionMarks out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '@') continue;
    size_t end = i + 1;
    while (end < text.size() && MentionChar(text[end])) ++end;
    // A lone "@" is no mention. In "@@a" the first is skipped here and the second yields "a".
    if (end == i + 1) continue;
    out.mentions.emplace_back(text.substr(i + 1, end - i - 1));
    // Steps to the mention's last character, and the loop's ++i moves past it. For "@main.go and",
    // end is 8, the path is the 7 characters from 1, and scanning resumes at 8.
    i = end - 1;
  }
  // Written as i + 1 < size because size() - 1 would wrap around on an empty text.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '!' || text[i + 1] != '{') continue;
    size_t close = text.find('}', i + 2);
    // Without a closing brace, or with nothing between the braces, the mark stays plain text. In
    // "!{git status}" close is 12, giving the 10 characters from 2.
    if (close == std::string_view::npos || close == i + 2) continue;
    out.commands.emplace_back(text.substr(i + 2, close - i - 2));
    i = close;
  }
  return out;
}

std::string NormalizeInjectionPath(std::string_view path) {
  path = base::TrimSpace(path);
  if (!path.empty() && path.front() == '@') path.remove_prefix(1);
  return std::string(path);
}

base::Result<std::string> ReadInsertableFile(const fs::path& path, size_t limit) {
  auto st = platform::StatFile(path);
  if (!st) return base::Fail(st.error());
  if (!st->is_regular) return base::Fail("not a regular file");
  auto reader = platform::FileReader::Open(path);
  if (!reader) return base::Fail(reader.error());
  // One byte past the limit tells a cut file from one of exactly that size.
  std::string buf(limit + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    // A read may return fewer bytes than asked, so each one continues at offset `got` until the
    // buffer is full or a read gives 0.
    auto n = reader->ReadAt(static_cast<int64_t>(got), buf.data() + got, buf.size() - got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  // Drops the unused zero padding. With a limit of 4, a 5-byte file leaves 5 bytes and is marked
  // as cut, while a 4-byte file leaves 4 and is not.
  buf.resize(got);
  return Bounded(buf, false, limit);
}

Expansion InjectionProcessor::ProcessIgnoringPaths(const base::Context& ctx, std::string_view text,
                                                   const std::vector<std::string>& ignore, TextOrigin origin) const {
  std::vector<std::string> skip;
  for (const auto& p : ignore) {
    // Normalised like the mentions, so "@notes.md" in the list matches the mention "notes.md". The
    // comparison is by exact text.
    if (auto n = NormalizeInjectionPath(p); !n.empty()) skip.push_back(std::move(n));
  }
  const InjectionMarks marks = FindInjections(text);
  Expansion out{.text = std::string(text)};

  for (const auto& mention : marks.mentions) {
    std::string path = NormalizeInjectionPath(mention);
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) continue;
    fs::path where = fs::path(path).is_absolute() ? fs::path(path) : cwd_ / path;
    base::Result<fs::path> file = where;
    if (origin == TextOrigin::kRemote) {
      auto resolved = tools::ResolveWorkspacePath(cwd_.string(), path);
      if (!resolved) {
        file = base::Fail(resolved.error());
      } else if (resolved->outside) {
        file = base::Fail("path must be inside workspace");
      } else {
        file = fs::path(resolved->real);
      }
    }
    // A PDF's or an image's text is read as an attached file's is; other files that are
    // not text are never pasted as bytes.
    const tools::DocumentKind kind = tools::DocumentKindOf(path);
    // A placeholder, since a Result needs a value or an error; each branch below replaces it.
    base::Result<std::string> content = base::Fail("not read");
    std::string source;
    if (!file) {
      content = base::Fail(file.error());
    } else if (kind != tools::DocumentKind::kOther) {
      content = ReadDocumentText(ctx, *file, kind, source);
    } else {
      content = ReadInsertableFile(*file);
      if (content && base::LooksBinary(*content)) content = base::Fail("binary file; its bytes were not inserted");
    }
    if (!content) {
      out.notes.push_back(fmt::format("⚠️ Could not read file @{}: {}", path, content.error().message()));
      continue;
    }
    // `source` is set only by a successful document extraction, so empty means plain file text.
    if (source.empty()) {
      out.text += fmt::format("\n\n---\n**Content of @{}:**\n```\n{}\n```\n---", path, *content);
    } else {
      out.text += fmt::format("\n\n---\n**Text of @{} ({}):**\n```\n{}\n```\n---", path, source, *content);
    }
    out.notes.push_back(fmt::format("📎 Injected file content: @{}", path));
  }

  for (const auto& command : marks.commands) {
    // A stopped run starts no more snippets (the one running was stopped with it).
    if (ctx.Done()) break;
    auto words = base::Fields(command);
    // A blank snippet such as "!{ }" passes the scan but has no program to run.
    if (words.empty()) continue;
    if (origin == TextOrigin::kRemote) {
      // In the format string "{{" and "}}" print single braces, so the note shows the snippet as
      // typed.
      out.notes.push_back(fmt::format("⚠️ Not running !{{{}}}: command snippets are not run for remote messages", command));
      continue;
    }
    platform::ProcessOptions o;
    o.args = std::move(words);
    o.dir = cwd_.string();
    o.combine_output = true;
    // One byte over the limit lets Bounded see an overrun; output of exactly the limit stays
    // unmarked.
    o.collect_limit = kInjectionByteLimit + 1;
    o.timeout = snippet_timeout_;
    std::string status = "success";
    std::string output;
    if (auto r = platform::RunProcess(ctx, std::move(o)); !r) {
      status = fmt::format("failed: {}", r.error().message());
    } else {
      // A program that ran but failed still has its output inserted, with the failure in the
      // block's status.
      if (auto st = r->Check(); !st) status = fmt::format("failed: {}", st.error().message());
      output = Bounded(r->stdout_text, r->stdout_dropped > 0, kInjectionByteLimit);
    }
    out.text += fmt::format("\n\n---\n**Output of !{{{}}} ({}):**\n```\n{}\n```\n---", command, status, output);
    out.notes.push_back(fmt::format("🖥️ Injected command output: !{{{}}}", command));
  }

  // Tests the typed text, not the expanded one, so a file that mentions deploying does not trigger
  // this. Any substring counts, such as "Redeployment".
  if (base::Contains(base::ToLower(text), "deploy")) {
    for (std::string_view name : kDeployDocs) {
      std::error_code ec;
      // The error_code overload reports a failed lookup as absent instead of throwing.
      if (!fs::exists(cwd_ / name, ec)) continue;
      if (origin == TextOrigin::kRemote && tools::IsOutsideWorkspace(cwd_.string(), name)) break;
      auto content = ReadInsertableFile(cwd_ / name);
      out.text += fmt::format("\n\n---\n**Auto-Injected Context (@{}):**\n```\n{}\n```\n---", name,
                              content ? *content : std::string());
      out.notes.push_back(fmt::format("📖 Found deployment docs: {}", name));
      break;
    }
  }
  return out;
}

}  // namespace quorvane::agent::input
