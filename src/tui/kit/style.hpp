// A look for a piece of the screen: colours and attributes, a width, padding, a border
// and an alignment, applied to text or to a block.
//
//   kit::Style box = kit::Style().SetBorder(kit::RoundedBorder(), kit::Color::Parse("#2A2F35"))
//                        .Padding(0, 1, 0, 1);
//   kit::Block b = box.Width(78).Render("hello");       // 80 columns wide with the border
//
// Width rule: the width counts the padding but not the border. Content wider than the
// width's text area (width minus the left and right padding) is wrapped at blanks,
// and a word longer than a line is broken between clusters; narrower content is padded
// to it, placed by the alignment. Without a width the content keeps its own. The look
// fills the content's unset colours and adds its attributes; padding cells take the
// background. The border is drawn in its own colour outside the padding.
#pragma once

#include <string>
#include <string_view>

#include "tui/kit/block.hpp"

namespace quorvane::tui::kit {

struct Border {
  std::string top, bottom, left, right;
  std::string top_left, top_right, bottom_left, bottom_right;
};
// "╭╮╰╯" corners with "─" and "│" edges.
const Border& RoundedBorder();
// "┌┐└┘" corners with "─" and "│" edges.
const Border& SquareBorder();

class Style {
 public:
  Style& Foreground(Color c) { look_.fg = c; return *this; }
  Style& Background(Color c) { look_.bg = c; return *this; }
  Style& Bold(bool on = true) { return Flag(kBold, on); }
  Style& Italic(bool on = true) { return Flag(kItalic, on); }
  Style& Underline(bool on = true) { return Flag(kUnderline, on); }
  Style& Faint(bool on = true) { return Flag(kFaint, on); }
  // 0 (the default) leaves the width to the content.
  Style& Width(int w) { width_ = w < 0 ? 0 : w; return *this; }
  Style& Padding(int top, int right, int bottom, int left);
  Style& Align(HAlign a) { align_ = a; return *this; }
  Style& SetBorder(const Border& b, Color fg = {});
  Style& NoBorder() { has_border_ = false; return *this; }
  Style& BorderForeground(Color fg) { border_fg_ = fg; return *this; }

  const CellStyle& Look() const { return look_; }
  int GetWidth() const { return width_; }
  bool HasBorder() const { return has_border_; }

  // Neutral text (see Text) or text with looks (StyledText), styled.
  Block Render(std::string_view text) const;
  Block RenderStyled(std::string_view text) const;
  Block Render(const Block& content) const;

 private:
  Style& Flag(uint8_t bit, bool on) {
    look_.attrs = on ? (look_.attrs | bit) : (look_.attrs & static_cast<uint8_t>(~bit));
    return *this;
  }

  CellStyle look_;
  int width_ = 0;
  int pad_top_ = 0, pad_right_ = 0, pad_bottom_ = 0, pad_left_ = 0;
  HAlign align_ = HAlign::kLeft;
  bool has_border_ = false;
  Border border_;
  Color border_fg_;
};

// Rows of `b` wrapped to `width` columns: a row is broken at its last blank that keeps
// the line within the width (the blank is dropped), else between clusters. A width
// below 1 counts as 1.
Block Wrap(const Block& b, int width);

}  // namespace quorvane::tui::kit
