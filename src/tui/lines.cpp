/*
 * Gathers styled text and ready blocks into one block. Finished rows move into out_, which widens
 * to the widest of them, while the row still being written waits in row_ until a line break, a
 * block or Take closes it.
 */
#include "tui/lines.hpp"

#include <algorithm>

#include "tui/kit/text.hpp"

namespace quorvane::tui {

Lines& Lines::Add(std::string_view text, const kit::CellStyle& look) {
  const std::string safe = kit::Neutralise(text);
  std::string_view rest = safe;
  // Adding "a\nb" finishes the row with a and leaves b open in row_, so the next Add goes on
  // beside it.
  for (;;) {
    size_t nl = rest.find('\n');
    kit::Row piece = kit::TextRow(rest.substr(0, nl), look);
    row_.insert(row_.end(), std::make_move_iterator(piece.begin()), std::make_move_iterator(piece.end()));
    if (nl == std::string_view::npos) break;
    out_.width = std::max(out_.width, kit::RowWidth(row_));
    out_.rows.push_back(std::move(row_));
    row_.clear();
    rest.remove_prefix(nl + 1);
  }
  return *this;
}

Lines& Lines::AddBlock(const kit::Block& b) {
  kit::Block head;
  if (!row_.empty()) {
    head.rows.push_back(std::move(row_));
    head.FitWidth();
    row_.clear();
  }
  kit::Block joined = kit::JoinHorizontal(kit::VAlign::kTop, {&head, &b});
  for (auto& r : joined.rows) out_.rows.push_back(std::move(r));
  out_.width = std::max(out_.width, joined.width);
  return *this;
}

kit::Block Lines::Take() {
  if (!row_.empty()) {
    out_.width = std::max(out_.width, kit::RowWidth(row_));
    out_.rows.push_back(std::move(row_));
    row_.clear();
  }
  return std::move(out_);
}

}  // namespace quorvane::tui
