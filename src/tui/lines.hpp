// Builds a block the way a styled text is written: piece after piece, each in its own
// look, a line break ending the row. Every piece is neutralised on the way in, so text
// from outside (commands, output, file names, errors) can never drive the terminal.
//
//   Lines out;
//   out.Add("✓", S.SuccessStyle).Add(" ").Add(title, S.UserStyle).Add("\n");
//   kit::Block b = out.Take();
#pragma once

#include <string_view>

#include "tui/kit/block.hpp"
#include "tui/kit/style.hpp"

namespace quorvane::tui {

class Lines {
 public:
  Lines& Add(std::string_view text, const kit::CellStyle& look = {});
  Lines& Add(std::string_view text, const kit::Style& style) { return Add(text, style.Look()); }
  // A block beside what the current row holds so far (top-aligned); the rows after it
  // start on a new row.
  Lines& AddBlock(const kit::Block& b);
  // The rows written; a last row without its line break counts when it holds anything.
  kit::Block Take();

 private:
  kit::Block out_;
  kit::Row row_;
};

}  // namespace quorvane::tui
