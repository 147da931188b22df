// The text of a document that is not plain text, read on this machine by an outside
// program: a PDF through `pdftotext -layout`, a raster image through `tesseract` OCR
// (one thread). Nothing is uploaded. Both the tools (document_parse) and the files a
// prompt attaches read documents this one way.
//
// The program is looked up on the search path, else (unless the environment sets
// QUORVANE_DISABLE_ATTACHMENT_TOOL_FALLBACK to "1") in the usual folders of programs.
// It runs without a shell and never opens a file itself: it is given the document's
// bytes on its standard input, as the caller read them (through the handle it judged),
// and runs until it ends, the limit passes or the context ends; its output is trimmed
// and cut at a character to `byte_limit`. A document over kMaxDocumentBytes is not read.
//
//   auto got = tools::ExtractDocumentText(ctx, pdf_bytes, tools::DocumentKind::kPdf, 512 * 1024, 12s);
//   if (auto* text = std::get_if<tools::ExtractedText>(&got)) use(text->text);
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.hpp"

namespace quorvane::tools {

enum class DocumentKind { kOther, kPdf, kImage };

// By the name's extension, in any letter case: ".pdf"; ".png", ".bmp", ".jpg", ".jpeg",
// ".tiff", ".tif", ".webp", ".gif".
DocumentKind DocumentKindOf(std::string_view path);

struct ExtractedText {
  std::string text;
  std::string source;  // "pdftotext" or "tesseract_ocr"
  bool cut = false;    // longer than the limit
};

// Why no text came; `missing` when the program is not installed.
struct ExtractFailure {
  bool missing = false;
  std::string message;  // "pdftotext is not installed", "tesseract OCR produced no text", ...
};

inline constexpr size_t kMaxDocumentBytes = 64u << 20;

// The text of the document `bytes`; kOther is a failure ("not a PDF or an image").
std::variant<ExtractedText, ExtractFailure> ExtractDocumentText(const base::Context& ctx, std::string bytes,
                                                               DocumentKind kind, size_t byte_limit,
                                                               std::chrono::seconds limit);
// The same for the file at `path`, opened here by its name: for the files the user
// named, never for a path the agent gave.
std::variant<ExtractedText, ExtractFailure> ExtractDocumentFile(const base::Context& ctx, const std::string& path,
                                                               DocumentKind kind, size_t byte_limit,
                                                               std::chrono::seconds limit);

// Where an outside program is, as above; nullopt when it is not found.
std::optional<std::string> LookLocalTextTool(std::string_view name);

}  // namespace quorvane::tools
