/*
 * Implements three tools that answer with local or fixed text: a document parser, a report of
 * research sources and a lookup of compressed originals. The parser resolves and checks the path
 * first, opens the file once, and then either sends its bytes through the extraction program or
 * streams it as text. Both routes cut to the caller's limit, repair the encoding and finish in
 * Envelope, so their answers share one JSON shape. The other two tools hold no state of their own:
 * one returns a report built on first use, the other passes its arguments to the context store.
 */
#include "tools/document_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "context/compressor.hpp"
#include "platform/fs.hpp"
#include "tools/args.hpp"
#include "tools/document_text.hpp"
#include "tools/schema_builder.hpp"

namespace quorvane::tools {

namespace {

using base::Json;

// Limits named "chars" are compared with byte sizes throughout, so text with multi-byte characters
// yields fewer characters than the number suggests.
constexpr int64_t kDefaultMaxChars = 12000;
constexpr size_t kReadChunk = size_t{1} << 20;
// Appended after the cut, so a truncated answer is longer than max_chars by the length of this
// marker.
constexpr std::string_view kTruncated = "\n\n[...document_parse truncated by max_chars...]";
// Matched against the lower-cased extension of the resolved path; a file with another extension is
// read as text.
constexpr std::array<std::string_view, 7> kOcrKinds = {".pdf", ".png", ".bmp", ".jpg", ".jpeg", ".tiff", ".webp"};
// What the outside program may print and how long it may take, as for attached files.
constexpr size_t kExtractByteLimit = 524288;
constexpr std::chrono::seconds kExtractTimeout{12};

// The lower-cased extension: from the last "." after the last slash or backslash.
std::string Extension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLower(name.substr(dot));
}

// After a complete read, `head` holds the smaller of `keep` and `size` bytes, while `size` and
// `digest` cover the whole file.
struct Document {
  std::string head;  // the first bytes, up to what the cut needs
  int64_t size = 0;
  std::string digest;  // raw SHA-1 of the whole file
};

// Reads the file once: keeps its first `keep` bytes, digests and counts all of them.
// The document opened for the judged path, its first `keep` bytes kept.
base::Result<Document> ReadBounded(const platform::OpenedFile* file, size_t keep) {
  Document doc;
  base::Sha1Stream sha;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    // doc.size doubles as the read offset, so it must grow by exactly the bytes returned. A short
    // read is therefore harmless: the next one continues where it stopped.
    auto n = file->ReadAt(doc.size, buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    // Only a read of zero bytes ends the loop; an empty file gives an empty head, size 0 and the
    // digest of no data.
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    sha.Update(piece);
    // Takes only what is still lacking. With keep = 1500000 and full chunks, the first adds
    // 1048576 bytes, the second 451424 and later ones nothing.
    if (doc.head.size() < keep) doc.head.append(piece.substr(0, keep - doc.head.size()));
    doc.size += static_cast<int64_t>(*n);
  }
  doc.digest = sha.Finish();
  return doc;
}

// document_parse's answer: one markdown block of `content` and what it came from.
std::string Envelope(const std::string& path, std::string content, int64_t chars, const std::string& hash,
                     const std::string& note, bool truncated, const std::string& type) {
  Json block = Json::object();
  block["content"] = std::move(content);
  block["kind"] = "markdown";
  Json out = Json::object();
  out["blocks"] = Json::array({std::move(block)});
  out["chars"] = chars;
  out["hash"] = hash;
  out["note"] = note;
  // The path shown is the one the caller passed in, not the resolved one, with forward slashes on
  // every platform.
  out["path"] = base::ReplaceAll(path, "\\", "/");
  out["truncated"] = truncated;
  out["type"] = type;
  return base::json::Dump(out, 2);
}

// The envelope of a PDF's or an image's text, read by the outside program from the
// bytes of the judged file.
base::Result<std::string> ParseExtracted(const base::Context& ctx, const std::string& path, const std::string& real,
                                         const platform::OpenedFile& file, int64_t max_chars) {
  // Callers come here only for extensions in kOcrKinds, so whatever is not a PDF is treated as an
  // image.
  const DocumentKind kind = DocumentKindOf(real) == DocumentKind::kPdf ? DocumentKind::kPdf : DocumentKind::kImage;
  // The size is tested before ReadAll because this route, unlike ReadBounded, needs the whole file
  // in memory.
  if (file.size() > static_cast<int64_t>(kMaxDocumentBytes)) {
    return base::Fail(base::Errorf("document_parse cannot read {}: the document is too large ({} bytes; at most {})",
                                   base::ReplaceAll(path, "\\", "/"), file.size(), kMaxDocumentBytes));
  }
  auto bytes = file.ReadAll();
  if (!bytes) return base::Fail(bytes.error());
  auto got = ExtractDocumentText(ctx, std::move(*bytes), kind, kExtractByteLimit, kExtractTimeout);
  if (const auto* f = std::get_if<ExtractFailure>(&got)) {
    return base::Fail(base::Errorf("document_parse cannot read {}: {}", base::ReplaceAll(path, "\\", "/"), f->message));
  }
  const ExtractedText& text = std::get<ExtractedText>(got);
  const auto limit = static_cast<size_t>(max_chars);
  // Two limits can cut the text: the extraction limit of 524288 bytes and the caller's max_chars.
  // Either one sets the flag, so a max_chars of 600000 can still give a truncated answer.
  const bool truncated = text.cut || text.text.size() > limit;
  // Cutting comes before repairing, because a replacement character takes three bytes in UTF-8 and
  // would otherwise shift the cut. The repaired text may therefore exceed the limit slightly.
  std::string content = base::SanitizeUTF8(base::TruncateUTF8(text.text, limit));
  if (truncated) content += kTruncated;
  // The count and the hash describe the extracted text before the max_chars cut, not the file. An
  // extraction of 30000 bytes cut to 12000 still reports 30000.
  return Envelope(path, std::move(content), static_cast<int64_t>(text.text.size()),
                  base::Sha1Hex(text.text).substr(0, 16),
                  fmt::format("Parsed locally with {}. Attach only bounded fragments to model context.",
                              kind == DocumentKind::kPdf ? "pdftotext" : "tesseract OCR"),
                  truncated, kind == DocumentKind::kPdf ? "pdf" : "image");
}

}  // namespace

// The schema is a function-local static, built on the first call and shared by the definitions
// returned afterwards.
ToolDefinition DocumentParseTool::Definition() const {
  static const Schema kSchema = schema::Make(
      {{"path", schema::Prop("string", "Local document path relative to workspace or absolute inside workspace")},
       {"max_chars", schema::Prop("integer", "Maximum characters to return (default 12000)")}},
      {"path"});
  return {"document_parse",
          "Parse a local text/markdown/json document into bounded markdown/context blocks. PDF text is read with "
          "pdftotext and image text with tesseract OCR on this machine; nothing is uploaded.",
          kSchema};
}

base::Result<std::string> DocumentParseTool::Execute(const base::Context& ctx, const base::RawJson& args) {
  std::string path;
  int64_t max_chars = 0;
  if (auto st = DecodeArgs(args, {{"path", &path}, {"max_chars", &max_chars}}); !st) return base::Fail(st.error());
  // Zero and negative values both select the default, so the later casts to size_t see a positive
  // number.
  if (max_chars <= 0) max_chars = kDefaultMaxChars;

  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail("path is required");
  auto where = ResolveWorkspacePath(WorkspaceRoot.empty() ? "." : WorkspaceRoot, trimmed);
  if (!where) return base::Fail(where.error());
  // This refusal comes before the read checks and before the file is opened, so nothing outside
  // the workspace is read.
  if (where->outside) return base::Fail("document path must be inside workspace");

  // The extension comes from the resolved path: a link "notes.txt" that leads to "scan.pdf" is
  // parsed as a PDF.
  const std::string ext = Extension(where->real);
  if (checks_) {
    if (auto st = checks_->CheckReadAccess(trimmed, *where); !st) return base::Fail(st.error());
  }
  // A PDF or an image is read here as the files a prompt attaches are: through
  // pdftotext or tesseract on this machine, never uploaded.
  const std::string workspace = WorkspaceRoot.empty() ? "." : WorkspaceRoot;
  // Both routes below read through this handle and do not open the path again, so the content
  // comes from the file opened here.
  auto opened = OpenJudged(workspace, *where);
  if (!opened) return base::Fail(opened.error());
  if (std::find(kOcrKinds.begin(), kOcrKinds.end(), ext) != kOcrKinds.end()) {
    return ParseExtracted(ctx, path, where->real, opened->file, max_chars);
  }

  // Three bytes past the limit show whether the cut falls inside a character.
  const auto limit = static_cast<size_t>(std::min<int64_t>(max_chars, std::numeric_limits<int64_t>::max() - 3));
  // For the default limit up to 12003 bytes are kept. The clamp above leaves room for adding 3
  // without passing the largest int64_t.
  auto doc = ReadBounded(&opened->file, limit + 3);
  if (!doc) return base::Fail(doc.error());
  // Compares the full size and not the kept head: a file of exactly max_chars bytes is whole, one
  // byte more is truncated.
  const bool truncated = doc->size > max_chars;
  // When nothing is truncated the head already holds the entire file, since more than max_chars
  // bytes were allowed for.
  std::string content = base::SanitizeUTF8(truncated ? base::TruncateUTF8(doc->head, limit) : doc->head);
  if (truncated) content += kTruncated;
  // Eight raw digest bytes become 16 hex digits, the same length as the hash of extracted text.
  // The digest covers the whole file, so a change beyond the cut still alters it.
  return Envelope(path, std::move(content), doc->size, base::HexEncode(std::string_view(doc->digest).substr(0, 8)),
                  "Parsed locally. Attach only bounded fragments to model context.", truncated, "text");
}

ToolDefinition ResearchDoctorTool::Definition() const {
  return {"research_doctor",
          "Report which external research adapters are available. This does not scrape or open external platforms; "
          "use it before invoking research workflows.",
          schema::Make({})};
}

base::Result<std::string> ResearchDoctorTool::Execute(const base::Context&, const base::RawJson&) {
  // The lambda runs once, on the first call, and initialization of a local static is thread-safe;
  // later calls copy the finished string. Context and arguments play no part.
  static const std::string kReport = [] {
    auto source = [](std::string_view available_permission, std::string_view name) {
      Json s = Json::object();
      s["available"] = true;
      s["permission"] = available_permission;
      s["source"] = name;
      s["tool"] = "web_search";
      return s;
    };
    // Entries for disabled sources give a reason and carry no "available" key, so a reader tells
    // the two kinds apart by the list they are in.
    auto disabled = [](std::string_view reason, std::string_view name) {
      Json s = Json::object();
      s["reason"] = reason;
      s["source"] = name;
      return s;
    };
    Json out = Json::object();
    out["available_sources"] =
        Json::array({source("explicit tool call", "web"), source("explicit query/citation", "github")});
    out["disabled_sources"] = Json::array({
        disabled("adapter not configured; requires explicit connector or approved web workflow", "reddit"),
        disabled("adapter not configured; requires explicit connector or approved parser", "youtube_transcripts"),
        disabled("cookie/API scraping is opt-in only and not enabled", "x"),
    });
    out["policy"] =
        "Quorvane research is opt-in. Do not use cookies, logged-in sessions, or paid APIs without explicit user "
        "configuration.";
    out["status"] = "ok";
    return base::json::Dump(out, 2);
  }();
  return kReport;
}

ToolDefinition RetrieveContextOriginalTool::Definition() const {
  static const Schema kSchema =
      schema::Make({{"hash", schema::Prop("string", "Hash shown in the compressed fragment")},
                    {"start_line", schema::Prop("integer", "Optional 1-based start line")},
                    {"end_line", schema::Prop("integer", "Optional 1-based end line")}},
                   {"hash"});
  return {"retrieve_context_original",
          "Retrieve locally stored original content for a Quorvane-compressed context fragment by hash, optionally "
          "limited to a line range.",
          kSchema};
}

base::Result<std::string> RetrieveContextOriginalTool::Execute(const base::Context&, const base::RawJson& args) {
  std::string hash;
  int64_t start_line = 0, end_line = 0;
  if (auto st = DecodeArgs(args, {{"hash", &hash}, {"start_line", &start_line}, {"end_line", &end_line}}); !st) {
    return base::Fail(st.error());
  }
  // Both line numbers go on as decoded, without a range check here; a failure comes back wrapped
  // with the tool's own message.
  auto text = context::RetrieveContextOriginal("", hash, start_line, end_line);
  if (!text) return base::Fail(base::Error::Wrap("failed to retrieve compressed original", text.error()));
  // `*text` is an lvalue inside the result, so the explicit move is what avoids copying a possibly
  // large original.
  return std::move(*text);
}

}  // namespace quorvane::tools
