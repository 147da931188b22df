// The scrollback's pieces and what they keep. Every history block and timeline entry has
// a slot holding the height and rows it rendered for one stamp (its revision or content
// digest, the width, the theme, and whatever else it draws with); it renders again only
// when the stamp changes, so a message costs the pieces it changed, not the session.
// Rows of pieces out of view are forgotten once the rows kept pass a budget of cells
// (least recently drawn first): a long session keeps only the heights of most of its
// pieces, and draws a forgotten piece again when it scrolls back into view.
//
//   auto cache = std::make_shared<PieceCache>(200'000);
//   pieces.push_back(cache->Get(item.Slot, {item.Revision, width, style::Generation()},
//                               [=] { return RenderCommandTimelineItem(*item, width); }));
//   viewport.SetPieces(std::move(pieces));
//
// Everything here runs on the UI's loop; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "tui/kit/block.hpp"
#include "tui/kit/widgets.hpp"

namespace quorvane::tui {

// What a piece's rows were drawn for.
struct PieceStamp {
  uint64_t revision = 0;
  int width = 0;
  unsigned theme = 0;
  std::string extra;  // e.g. the spinner's frame of a piece that shows it
  bool operator==(const PieceStamp&) const = default;
};

class PieceCache;

struct PieceSlot : std::enable_shared_from_this<PieceSlot> {
  bool drawn = false;
  PieceStamp stamp;
  int height = 0;
  std::shared_ptr<const kit::Block> rows;  // null once forgotten
  std::function<kit::Block()> draw;        // draws the same rows again
  // Its place among the rows kept (valid while `listed`).
  std::list<std::pair<std::weak_ptr<PieceSlot>, size_t>>::iterator place;
  bool listed = false;

  // The slot as the viewport sees it; handed out as a pointer that owns the slot, so a
  // frame costs no allocation per piece.
  class Piece : public kit::Piece {
   public:
    explicit Piece(PieceSlot& slot) : slot_(slot) {}
    int Height() const override { return slot_.height; }
    std::shared_ptr<const kit::Block> Rows() const override;

   private:
    PieceSlot& slot_;
  };
  Piece piece{*this};
  std::weak_ptr<PieceCache> cache;
};

class PieceCache : public std::enable_shared_from_this<PieceCache> {
 public:
  explicit PieceCache(size_t cell_budget) : budget_(cell_budget) {}

  // The slot's piece (the slot is made when null). Draws now when the stamp differs
  // from the one the slot holds; otherwise the piece keeps the height it had and draws
  // its rows again only if they were forgotten.
  template <typename Draw>
  std::shared_ptr<const kit::Piece> Get(std::shared_ptr<PieceSlot>& slot, const PieceStamp& stamp, Draw&& draw) {
    if (!slot) slot = std::make_shared<PieceSlot>();
    if (!slot->drawn || !(slot->stamp == stamp)) Redraw(slot, stamp, std::forward<Draw>(draw));
    return std::shared_ptr<const kit::Piece>(slot, &slot->piece);
  }

  // Cells of the rows kept now.
  size_t CellsKept() const { return cells_; }

  // The slot's rows, drawn again when forgotten; marks them the most recently used.
  std::shared_ptr<const kit::Block> Rows(const std::shared_ptr<PieceSlot>& slot);

 private:
  void Redraw(const std::shared_ptr<PieceSlot>& slot, const PieceStamp& stamp, std::function<kit::Block()> draw);
  void Keep(const std::shared_ptr<PieceSlot>& slot, bool redrawn);

  size_t budget_;
  size_t cells_ = 0;
  // Most recently used first.
  std::list<std::pair<std::weak_ptr<PieceSlot>, size_t>> order_;
};

}  // namespace quorvane::tui
