#include "tui/pieces.hpp"

namespace quorvane::tui {

namespace {

size_t CellsOf(const kit::Block& b) {
  size_t n = 0;
  for (const auto& r : b.rows) n += r.size();
  return n;
}

}  // namespace

void PieceCache::Redraw(const std::shared_ptr<PieceSlot>& slot, const PieceStamp& stamp,
                        std::function<kit::Block()> draw) {
  slot->drawn = true;
  slot->stamp = stamp;
  slot->draw = std::move(draw);
  slot->cache = weak_from_this();
  slot->rows = std::make_shared<const kit::Block>(slot->draw());
  slot->height = slot->rows->Height();
  Keep(slot, true);
}

std::shared_ptr<const kit::Block> PieceSlot::Piece::Rows() const {
  if (auto c = slot_.cache.lock()) return c->Rows(slot_.shared_from_this());
  // Without its cache (the model is gone) the slot still draws.
  if (slot_.rows) return slot_.rows;
  return std::make_shared<const kit::Block>(slot_.draw ? slot_.draw() : kit::Block{});
}

std::shared_ptr<const kit::Block> PieceCache::Rows(const std::shared_ptr<PieceSlot>& slot) {
  const bool redrawn = !slot->rows;
  if (redrawn) slot->rows = std::make_shared<const kit::Block>(slot->draw ? slot->draw() : kit::Block{});
  auto rows = slot->rows;  // the caller's, even when keeping it forgets it at once
  Keep(slot, redrawn);
  return rows;
}

void PieceCache::Keep(const std::shared_ptr<PieceSlot>& slot, bool redrawn) {
  if (slot->listed && !redrawn) {
    order_.splice(order_.begin(), order_, slot->place);
    return;
  }
  if (slot->listed) {
    cells_ -= slot->place->second;
    order_.erase(slot->place);
  }
  const size_t cells = CellsOf(*slot->rows);
  order_.emplace_front(slot, cells);
  slot->place = order_.begin();
  slot->listed = true;
  cells_ += cells;
  // The newest stays whatever its size; older rows go until the rest fits.
  while (cells_ > budget_ && order_.size() > 1) {
    auto& [weak, n] = order_.back();
    if (auto s = weak.lock()) {
      s->rows.reset();
      s->listed = false;
    }
    cells_ -= n;
    order_.pop_back();
  }
}

}  // namespace quorvane::tui
