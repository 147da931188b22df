// Fuzz target: the source-file parsers that read every file of a workspace. The first
// byte picks the file kind, the rest is the file's text. Any text must parse or fail
// with an error, never crash or hang, and the parser serves the next file after any
// text (line directives may renumber lines at will, so line numbers are not checked).
#include <string>

#include "base/context.hpp"
#include "context/language_parser.hpp"
#include "context/parser/go_parser.hpp"
#include "fuzz_check.hpp"

namespace ctx = quorvane::context;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPaths[] = {"a.go", "a.js", "a.ts", "a.tsx", "a.mjs", "a.jsx"};
  const char* path = kPaths[data[0] % 6];
  std::string_view text = quorvane::fuzz::AsText(data + 1, size - 1);
  if (data[0] % 6 == 0) {
    if (auto defs = ctx::parser::ParseGo(text)) {
      for (const auto& d : *defs) QV_FUZZ_CHECK(!d.Name.empty());
    }
  }
  static ctx::LanguageParser parser;
  (void)parser.ParseDefinitions(quorvane::base::Context::Background(), path, text);
  // Whatever came before, a small good file still parses.
  auto after = parser.ParseDefinitions(quorvane::base::Context::Background(), "b.js", "function f() {}\n");
  QV_FUZZ_CHECK(after.has_value());
  return 0;
}
