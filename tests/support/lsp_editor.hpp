// An editor for the agent's language-server requests, backed by a real language
// server (clangd) over LSP. Tests put it behind a stdio host, or behind the sidecar's
// standard input and output, wherever an editor extension would answer.
//
// It answers the five requests with the shapes an editor sends:
//   "get_diagnostics" {path}                 -> [{file, line, message, severity}]
//   "get_definitions" {path, line, character} -> [{file, start_line, end_line}]
//   "get_references", "get_implementations"   -> the same
//   "get_symbols" {path}                      -> [{name, kind, start_line, end_line}] in
//                                                document order, nested ones flattened
// Lines are 1-based both ways (LSP's 0-based positions are converted); the character
// is passed on as given. Severities read "Error", "Warning", "Information", "Hint".
//
//   auto editor = LspEditor::Start(workspace);   // clangd, compile flags from the workspace
//   auto answer = (*editor)->Answer("get_definitions", {{"path", p}, {"line", 11}, {"character", 40}});
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quorvane::test {

// A C++ file for tests of the editor, written as "shapes.cpp" beside a compile_flags.txt
// of "-std=c++17": a base with a pure virtual method (line 3), an override of it (line
// 8), and a call of it (line 11, "s.Area()" at character 40) beside a name that is never
// declared.
inline constexpr std::string_view kShapesSource =
    "struct Shape {\n"
    "  virtual ~Shape() = default;\n"
    "  virtual double Area() const = 0;\n"
    "};\n"
    "\n"
    "struct Square : Shape {\n"
    "  double side = 1;\n"
    "  double Area() const override { return side * side; }\n"
    "};\n"
    "\n"
    "double Total(const Shape& s) { return s.Area() + missing_value; }\n";

class LspEditor {
 public:
  struct Options {
    std::vector<std::string> command = {"clangd", "--background-index=false", "--log=error", "--pch-storage=memory"};
    // The longest wait for one answer of the server.
    std::chrono::milliseconds wait = std::chrono::seconds(60);
  };

  // Starts the server for the workspace and initialises it.
  static base::Result<std::unique_ptr<LspEditor>> Start(const std::filesystem::path& root, Options options);
  static base::Result<std::unique_ptr<LspEditor>> Start(const std::filesystem::path& root) {
    return Start(root, Options{});
  }
  // Shuts the server down (shutdown, exit, then a kill if it lingers).
  ~LspEditor();
  LspEditor(const LspEditor&) = delete;
  LspEditor& operator=(const LspEditor&) = delete;

  // The payload of the editor's answer to one of the agent's requests.
  base::Result<base::Json> Answer(std::string_view method, const base::Json& payload);

  struct Impl;

 private:
  explicit LspEditor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::test
