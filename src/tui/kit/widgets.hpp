// The widgets of a full-screen program: a multi-line text area, a single-line input
// (optionally masked), a scrolling viewport and a spinner. Each takes the loop's
// messages through Update while it has the focus and draws itself as a block; the
// cursor of the focused input is the terminal's own cursor (CursorPosition), so an idle
// screen writes nothing.
//
//   kit::TextArea ta;
//   ta.SetWidth(40); ta.SetHeight(1); ta.SetPlaceholder("Ask..."); ta.Focus();
//   ta.Update(key);                       // typing, editing keys, pastes
//   kit::Block b = ta.View();             // Height() rows of Width() columns
//
// Values keep what was typed or pasted as it came (control characters included);
// views neutralise it (kit/text.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/kit/block.hpp"
#include "tui/kit/program.hpp"
#include "tui/kit/screen.hpp"
#include "tui/kit/style.hpp"

namespace quorvane::tui::kit {

class TextArea {
 public:
  TextArea();

  void SetWidth(int w);
  int Width() const { return width_; }
  void SetHeight(int h);
  int Height() const { return height_; }
  void SetPlaceholder(std::string p) { placeholder_ = std::move(p); }
  const std::string& Placeholder() const { return placeholder_; }
  void SetPlaceholderLook(const CellStyle& s) { placeholder_look_ = s; }
  void SetTextLook(const CellStyle& s) { text_look_ = s; }
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  std::string Value() const;
  // Replaces the value; the cursor goes to its end.
  void SetValue(std::string_view v);
  void Reset() { SetValue(""); }
  // Inserts at the cursor; line breaks start new lines.
  void InsertString(std::string_view s);
  // The cursor to the end of its line.
  void CursorEnd();
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // Rows the value fills when wrapped at `width` columns.
  int WrappedRows(int width) const;

  // Keys and pastes edit the value while focused; "enter" inserts a line break.
  Cmd Update(const Msg& msg);
  Block View() const;
  // The cursor's place inside View, while focused.
  std::optional<Point> CursorPosition() const;

 private:
  struct DisplayRow {
    int line;
    size_t begin, end;  // byte range in the line
  };
  std::vector<DisplayRow> Layout(int width) const;
  // Display row and column of the cursor in `rows`.
  Point CursorCell(const std::vector<DisplayRow>& rows) const;
  void ScrollToCursor(const std::vector<DisplayRow>& rows);
  void MoveVertical(int delta);

  std::vector<std::string> lines_{""};
  int row_ = 0;
  size_t col_ = 0;  // byte offset in lines_[row_], at a cluster boundary
  int width_ = 40;
  int height_ = 1;
  int scroll_ = 0;
  std::string placeholder_;
  CellStyle placeholder_look_;
  CellStyle text_look_;
  bool focused_ = false;
};

class LineInput {
 public:
  void SetPlaceholder(std::string p) { placeholder_ = std::move(p); }
  void SetPlaceholderLook(const CellStyle& s) { placeholder_look_ = s; }
  // Every character shows as `mask` (e.g. "*"); empty shows the text.
  void SetMask(std::string mask) { mask_ = std::move(mask); }
  void SetWidth(int w) { width_ = w < 0 ? 0 : w; }
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  const std::string& Value() const { return value_; }
  void SetValue(std::string_view v);
  void Reset() { SetValue(""); }
  void CursorStart() { pos_ = 0; }

  Cmd Update(const Msg& msg);
  Block View() const;
  std::optional<Point> CursorPosition() const;

 private:
  std::string Shown(std::string_view part) const;

  std::string value_;
  size_t pos_ = 0;
  std::string placeholder_;
  CellStyle placeholder_look_;
  std::string mask_;
  int width_ = 0;
  bool focused_ = false;
};

// A part of a viewport's content: its height, always known, and its rows, asked for
// only while the piece is in view (a piece may draw them then and forget them later).
class Piece {
 public:
  virtual ~Piece() = default;
  virtual int Height() const = 0;
  // Exactly Height() rows.
  virtual std::shared_ptr<const Block> Rows() const = 0;
};

// A piece that holds its rows.
std::shared_ptr<const Piece> MakePiece(Block rows);

// Scrolls over content made of pieces stacked in order. It keeps the pieces, not a copy
// of their rows, so setting content costs one pointer per piece, and drawing touches
// only the pieces in view.
class Viewport {
 public:
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  // The content as one piece.
  void SetContent(Block content);
  void SetPieces(std::vector<std::shared_ptr<const Piece>> pieces);
  int ContentHeight() const { return starts_.empty() ? 0 : starts_.back(); }
  // Every row of the content, joined (for tests and small contents).
  Block Content() const;
  void GotoBottom();
  void GotoTop() { offset_ = 0; }
  bool AtBottom() const;
  int Offset() const { return offset_; }
  void ScrollBy(int rows);

  // Arrow and page keys, j/k, g/G, and the mouse wheel scroll.
  Cmd Update(const Msg& msg);
  // Exactly Height() rows, each cut at Width().
  Block View() const;

 private:
  int MaxOffset() const;

  std::vector<std::shared_ptr<const Piece>> pieces_;
  std::vector<int> starts_;  // the first row of every piece, then the total
  int width_ = 80;
  int height_ = 20;
  int offset_ = 0;
};

// The message that advances a spinner.
struct SpinnerTick {
  uint64_t id = 0;
  uint64_t tag = 0;
};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval, CellStyle look = {});

  // The next frame after one interval. Ticks of earlier chains are ignored, so asking
  // for a tick more than once never speeds the spinner up.
  Cmd Tick() const;
  // Advances on this spinner's current tick and asks for the next.
  Cmd Update(const Msg& msg);
  const std::string& Frame() const;
  // Ticks carry this id, so several spinners can run at once.
  uint64_t Id() const { return id_; }
  Block View() const { return Text(Frame(), look_); }
  void SetLook(const CellStyle& s) { look_ = s; }
  const CellStyle& Look() const { return look_; }

 private:
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  CellStyle look_;
  uint64_t id_;
  uint64_t tag_ = 0;
  size_t frame_ = 0;
};

}  // namespace quorvane::tui::kit
