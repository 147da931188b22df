// The frame writer: what a full-screen program shows, as one grid of cells with a
// cursor and a window title, turned into the bytes that bring the terminal from the
// previous frame to this one. Only cells that changed are written; the first frame,
// and any frame after a size change or Invalidate, is drawn whole on a cleared screen.
//
//   kit::FrameWriter w;
//   auto frame = kit::Frame::FromBlock(view, cols, rows, cursor, title);
//   tty.Write(w.Render(frame));                       // one write per frame
//
// The writer's own sequences are the only ones it sends: cursor moves, erase-line,
// colours and attributes (SGR), cursor show and hide, and the title (OSC 0), whose
// text is neutralised. Cells carry no control characters (kit/block.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tui/kit/block.hpp"

namespace quorvane::tui::kit {

struct Point {
  int row = 0;
  int col = 0;
  bool operator==(const Point&) const = default;
};

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<Cell> cells;      // width * height, row by row
  std::optional<Point> cursor;  // where the terminal's cursor shows; none hides it
  std::string title;            // the window title; empty leaves it as it is

  const Cell& At(int row, int col) const { return cells[static_cast<size_t>(row * width + col)]; }
  // The block placed at the top left, cut at the size. A block taller than the screen
  // shows its last `height` rows (the cursor moves up with them; one that leaves the
  // screen is hidden).
  static Frame FromBlock(const Block& b, int width, int height, std::optional<Point> cursor = std::nullopt,
                         std::string title = {});
};

class FrameWriter {
 public:
  // The bytes that make the terminal show `next`.
  std::string Render(const Frame& next);
  // The next Render clears the screen and draws everything (after a resize, or when
  // something else may have written to the terminal).
  void Invalidate() { have_prev_ = false; }

 private:
  void MoveTo(std::string& out, int row, int col);
  void Pen(std::string& out, const CellStyle& st);
  void Put(std::string& out, const Cell& c, int width);

  Frame prev_;
  bool have_prev_ = false;
  CellStyle pen_;  // the terminal's current look
  bool pen_known_ = false;
  std::optional<Point> at_;  // where the terminal's cursor is, when known
  bool cursor_shown_ = false;
  std::string title_;
};

// The SGR sequence that changes the look `from` into `to` (empty when they are equal).
std::string SgrTransition(const CellStyle& from, const CellStyle& to);

// Terminal modes of a full-screen session.
struct ScreenModes {
  bool alt_screen = true;
  bool bracketed_paste = true;
  bool mouse = false;  // button and drag reporting in the SGR form
};
// Switches the modes on, hides the cursor and saves the window title.
std::string EnterScreen(const ScreenModes& m);
// Switches them off again, resets the look, shows the cursor and restores the title.
std::string LeaveScreen(const ScreenModes& m);
// Mouse reporting on or off on its own.
std::string MouseReporting(bool on);

}  // namespace quorvane::tui::kit
