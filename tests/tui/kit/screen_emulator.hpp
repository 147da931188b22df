// A small terminal for tests: it applies the sequences the frame writer sends (cursor
// moves, erase, looks, cursor show and hide, the title) to a grid of cells, so a test
// can check that a stream of frames leaves the screen it meant. Any other sequence or
// control byte is recorded as an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/kit/block.hpp"
#include "tui/kit/screen.hpp"

namespace quorvane::test {

class ScreenEmulator {
 public:
  ScreenEmulator(int width, int height);
  void Feed(std::string_view bytes);

  const tui::kit::Cell& At(int row, int col) const { return cells_[static_cast<size_t>(row * width_ + col)]; }
  std::string RowText(int row) const;
  // Empty when the screen shows the frame (cells, looks, cursor), else what differs.
  std::string Diff(const tui::kit::Frame& f) const;

  std::string error;  // the first thing it did not understand
  tui::kit::Point cursor;
  bool cursor_visible = true;
  std::string title;
  int full_clears = 0;

 private:
  void Put(std::string_view cluster, int width);
  void Csi(std::string_view params, char final);

  int width_, height_;
  std::vector<tui::kit::Cell> cells_;
  tui::kit::CellStyle pen_;
  bool wrap_pending_ = false;
};

}  // namespace quorvane::test
