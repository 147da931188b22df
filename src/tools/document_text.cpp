/*
 * Turns the bytes of a PDF or an image into bounded text by running a local program over them.
 * ExtractDocumentFile opens and reads a file, then hands its bytes to ExtractDocumentText, which
 * picks the program by kind, finds it with LookLocalTextTool and feeds it through standard input.
 * Each way of failing comes back as an ExtractFailure with a message fit to show, and only a
 * program that cannot be found sets `missing`.
 */
#include "tools/document_text.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "base/text.hpp"
#include "platform/beneath.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::tools {

DocumentKind DocumentKindOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The dot is searched for in the last path component only, so "scans.pdf/readme" is kOther while
  // "scans/A.PDF" is a PDF.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return DocumentKind::kOther;
  const std::string ext = base::ToLower(name.substr(dot));
  if (ext == ".pdf") return DocumentKind::kPdf;
  for (std::string_view image : {".png", ".bmp", ".jpg", ".jpeg", ".tiff", ".tif", ".webp", ".gif"}) {
    if (ext == image) return DocumentKind::kImage;
  }
  return DocumentKind::kOther;
}

std::optional<std::string> LookLocalTextTool(std::string_view name) {
  if (auto found = platform::LookPath(name)) return *found;
  // The switch is read after the search path lookup, so it turns off only the fixed folders below;
  // a tool on the path is still found.
  if (platform::env::Get("QUORVANE_DISABLE_ATTACHMENT_TOOL_FALLBACK") == "1") return std::nullopt;
  for (std::string_view dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    auto st = platform::StatFile(p);
    // Directories are skipped explicitly because they usually carry execute bits and would pass
    // the mode test below.
    if (!st || st->is_dir) continue;
    auto mode = platform::FileMode(p);
    // One execute bit, for owner, group or others, is enough; a plain data file with the tool's
    // name is passed over.
    if (mode && (*mode & 0111) != 0) return p.string();
  }
  return std::nullopt;
}

std::variant<ExtractedText, ExtractFailure> ExtractDocumentText(const base::Context& ctx, std::string bytes,
                                                               DocumentKind kind, size_t byte_limit,
                                                               std::chrono::seconds limit) {
  if (bytes.size() > kMaxDocumentBytes) {
    return ExtractFailure{.message = fmt::format("the document is too large ({} bytes; at most {})", bytes.size(),
                                                 kMaxDocumentBytes)};
  }
  // `program` is what gets looked up, `label` is the name used in messages and `source` is what
  // the result reports; for a PDF all three are the same.
  std::string_view program, label, source;
  std::vector<std::string> args, env;
  if (kind == DocumentKind::kPdf) {
    program = label = source = "pdftotext";
    args = {"-layout", "-q", "-", "-"};
  } else if (kind == DocumentKind::kImage) {
    program = "tesseract";
    label = "tesseract OCR";
    source = "tesseract_ocr";
    args = {"stdin", "stdout", "--psm", "6"};
    // One thread: OCR of one small image is quick alone, while tesseract's thread pool
    // spins for seconds on a busy machine and runs into the time limit.
    env = {"OMP_THREAD_LIMIT=1"};
  } else {
    return ExtractFailure{.message = "not a PDF or an image"};
  }
  auto found = LookLocalTextTool(program);
  if (!found) return ExtractFailure{.missing = true, .message = fmt::format("{} is not installed", label)};
  platform::ProcessOptions o;
  o.args = {*found};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.timeout = limit;
  // More is collected than will be returned, since trimming happens afterwards: a limit of 524288
  // collects up to 2097152 bytes. Output beyond that shows up in stdout_dropped.
  o.collect_limit = byte_limit * 4;
  o.extra_env = std::move(env);
  o.stdin_mode = platform::StdinMode::kData;
  o.stdin_data = std::move(bytes);
  auto r = platform::RunProcess(ctx, std::move(o));
  if (!r) return ExtractFailure{.message = fmt::format("{} failed: {}", label, r.error().message())};
  // The timeout is tested before the exit status, so that a stopped program is reported as timed
  // out and not as a generic failure.
  if (r->stop_reason == platform::StopReason::kTimeout) return ExtractFailure{.message = fmt::format("{} timed out", label)};
  if (auto st = r->Check(); !st) {
    // The program's own error output explains more than its exit status, which serves only when
    // that output is blank.
    std::string why(base::TrimSpace(r->stderr_text));
    if (why.empty()) why = st.error().message();
    return ExtractFailure{.message = fmt::format("{} failed: {}", label, why)};
  }
  // `text` is a view into the process result, so `r` must stay alive and unchanged until the copy
  // into out.text.
  std::string_view text = base::TrimSpace(r->stdout_text);
  if (text.empty()) return ExtractFailure{.message = fmt::format("{} produced no text", label)};
  ExtractedText out{.source = std::string(source)};
  // Dropped output marks the text as cut even if what remains after trimming fits the limit.
  if (text.size() > byte_limit || r->stdout_dropped > 0) {
    text = base::TruncateUTF8(text, byte_limit);
    out.cut = true;
  }
  out.text = std::string(text);
  return out;
}

std::variant<ExtractedText, ExtractFailure> ExtractDocumentFile(const base::Context& ctx, const std::string& path,
                                                               DocumentKind kind, size_t byte_limit,
                                                               std::chrono::seconds limit) {
  auto file = platform::OpenReadAnywhere(path);
  if (!file) return ExtractFailure{.message = file.error().message()};
  if (!file->is_regular()) return ExtractFailure{.message = "not a regular file"};
  // Refusing by size before ReadAll avoids loading a huge file. ExtractDocumentText repeats the
  // test on the bytes really read; exactly 67108864 bytes is still accepted.
  if (file->size() > static_cast<int64_t>(kMaxDocumentBytes)) {
    return ExtractFailure{.message = fmt::format("the document is too large ({} bytes; at most {})", file->size(),
                                                 kMaxDocumentBytes)};
  }
  auto bytes = file->ReadAll();
  if (!bytes) return ExtractFailure{.message = bytes.error().message()};
  return ExtractDocumentText(ctx, std::move(*bytes), kind, byte_limit, limit);
}

}  // namespace quorvane::tools
