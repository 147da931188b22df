// Prompt injections: material a person pulls into a prompt by writing it. "@path"
// inserts a file's content, "!{program args}" a program's output, and a prompt that
// speaks of deploying gets the project's deployment notes. The expanded text is the
// prompt followed by the file blocks, then the command blocks, then the deployment
// block; each insertion adds a short note for the user. Material inserted is never
// expanded again.
//
// Only text a person typed goes through here: a snippet runs without the approval gate
// and a mention may read any file the user can. Text typed on a remote messenger gets
// the remote policy: mentions stay inside the workspace and snippets are not run.
//
// Bounds: a mention reads regular files only ("not a regular file" otherwise), at most
// 512 KiB, cut on a character boundary and marked "\n... (truncated)"; a snippet's
// program runs in the workspace without a shell, until it ends, the run ends or 30 s
// pass, its output (standard output and error as one stream) kept up to 512 KiB the same
// way. Ill-formed UTF-8 is replaced.
//
//   input::InjectionProcessor p(workspace);
//   auto out = p.ProcessIgnoringPaths(ctx, "look at @main.go and !{git status}", {});
//   // out.text: the prompt and two blocks; out.notes: "📎 Injected file content: @main.go", ...
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::agent::input {

inline constexpr size_t kInjectionByteLimit = 512 * 1024;
inline constexpr std::chrono::seconds kSnippetTimeout{30};

// Where typed text comes from.
enum class TextOrigin { kLocal, kRemote };

struct Expansion {
  std::string text;
  std::vector<std::string> notes;
};

// The injections written in a text, in order of appearance.
struct InjectionMarks {
  std::vector<std::string> mentions;  // the paths behind "@" (letters, digits, ".", "/", "-", "_")
  std::vector<std::string> commands;  // the texts between "!{" and the next "}" (not empty)
};
InjectionMarks FindInjections(std::string_view text);

// Trims white space and drops one leading "@".
std::string NormalizeInjectionPath(std::string_view path);

class InjectionProcessor {
 public:
  // `cwd`: the folder snippet commands run in and relative mentions are read from.
  explicit InjectionProcessor(std::filesystem::path cwd, std::chrono::milliseconds snippet_timeout = kSnippetTimeout)
      : cwd_(std::move(cwd)), snippet_timeout_(snippet_timeout) {}

  const std::filesystem::path& Cwd() const { return cwd_; }

  Expansion Process(const base::Context& ctx, std::string_view text) const {
    return ProcessIgnoringPaths(ctx, text, {});
  }
  // Mentions of the paths in `ignore` (normalised) are left alone.
  Expansion ProcessIgnoringPaths(const base::Context& ctx, std::string_view text, const std::vector<std::string>& ignore,
                                 TextOrigin origin = TextOrigin::kLocal) const;

 private:
  std::filesystem::path cwd_;
  std::chrono::milliseconds snippet_timeout_;
};

// A regular file's text for insertion: at most `limit` bytes, cut on a character
// boundary and marked, ill-formed UTF-8 replaced. Fails with "not a regular file" for
// anything else, or the read's error.
[[nodiscard]] base::Result<std::string> ReadInsertableFile(const std::filesystem::path& path,
                                                           size_t limit = kInjectionByteLimit);

}  // namespace quorvane::agent::input
