#include "tui/pieces.hpp"

namespace quorvane::tui {

namespace {

size_t CellsOf(const kit::Block& b) {
  size_t n = 0;
  for (const auto& r : b.rows) n += r.size();
  return n;
}

class SlotPiece : public kit::Piece {
 public:
  SlotPiece(std::shared_ptr<PieceSlot> slot, std::shared_ptr<PieceCache> cache)
      : slot_(std::move(slot)), cache_(std::move(cache)) {}
  int Height() const override { return slot_->height; }
  std::shared_ptr<const kit::Block> Rows() const override { return cache_->Rows(slot_); }

 private:
  std::shared_ptr<PieceSlot> slot_;
  std::shared_ptr<PieceCache> cache_;
};

}  // namespace

std::shared_ptr<const kit::Piece> PieceCache::Get(std::shared_ptr<PieceSlot>& slot, PieceStamp stamp,
                                                  std::function<kit::Block()> draw) {
  if (!slot) slot = std::make_shared<PieceSlot>();
  if (!slot->drawn || !(slot->stamp == stamp)) {
    slot->drawn = true;
    slot->stamp = std::move(stamp);
    slot->draw = std::move(draw);
    slot->rows = std::make_shared<const kit::Block>(slot->draw());
    slot->height = slot->rows->Height();
    Keep(slot, true);
  }
  return std::make_shared<SlotPiece>(slot, shared_from_this());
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
