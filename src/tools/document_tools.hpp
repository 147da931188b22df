// Tools that bring set-aside or local text into the conversation, each bounded so that
// only a fragment reaches the model's context:
//   - document_parse reads a document inside the workspace and answers it as one
//     bounded block in a JSON envelope; a PDF's text comes from pdftotext and an image's
//     from tesseract OCR on this machine (document_text.hpp), nothing is ever uploaded;
//   - research_doctor answers a fixed report of the research sources the agent may use;
//   - retrieve_context_original gives back the original text that context compression
//     replaced by a hashed fragment, whole or a line range.
// The controller registers them with the executor; the JSON answers list their keys in
// alphabetical order, with two-space indentation.
#pragma once

#include <string>

#include "tools/definition.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::tools {

// Arguments "path" (required) and "max_chars" (0 or less: 12000).
//
// The path is judged as read_file judges it: resolved with links followed (relative to
// the workspace root), refused when it leads outside ("document path must be inside
// workspace"), then the read checks (the ignore file, the project's deny patterns) with
// read_file's texts. The kinds that need a program (".pdf", ".png", ".bmp", ".jpg",
// ".jpeg", ".tiff", ".webp", in any letter case) are read through it, their text bounded
// by `max_chars` as a document's bytes are; a missing program is the error.
//
// The file is read once: its first `max_chars` bytes are kept (the cut backs off to the
// start of a character, bad bytes become U+FFFD) and the rest only runs through the
// SHA-1 digest and the byte count, so memory stays bounded whatever the file's size.
class DocumentParseTool : public DynamicTool {
 public:
  // `root` empty: the process's current folder. `checks` (may be null: none) must
  // outlive the tool; the executor that registers it does.
  DocumentParseTool(std::string root, ReadChecks* checks) : WorkspaceRoot(std::move(root)), checks_(checks) {}
  ToolDefinition Definition() const override;
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;

  const std::string WorkspaceRoot;

 private:
  ReadChecks* checks_;
};

// Always the same report; checks and contacts nothing.
class ResearchDoctorTool : public DynamicTool {
 public:
  ToolDefinition Definition() const override;
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;
};

// Arguments "hash" (required), "start_line" and "end_line" (1-based, inclusive; the whole
// original when neither is above 0). Reads the default store of originals.
class RetrieveContextOriginalTool : public DynamicTool {
 public:
  ToolDefinition Definition() const override;
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) override;
};

}  // namespace quorvane::tools
