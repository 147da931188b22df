/*
 * Holds the working parts of a one-line input, a scrolling window over stacked pieces, and a
 * spinner. The input keeps raw text with a byte offset as cursor, and draws it through Shown, so
 * that View and CursorPosition count the same cells. The viewport records where each piece starts
 * in SetPieces and uses that in View to draw only the pieces in sight. The spinner lives on its
 * own ticks: Tick has to be started once, and each tick that Update accepts returns the next.
 */
#include "tui/kit/widgets.hpp"

#include <algorithm>
#include <atomic>

#include "tui/kit/text.hpp"

namespace quorvane::tui::kit {

// ---------------------------------------------------------------- line input

void LineInput::SetValue(std::string_view v) {
  value_.assign(v);
  pos_ = value_.size();
}

// A mask stands in once for each cluster that fills cells, so the value's own text is not shown.
// With "*" as mask, "a", a tab and "b" show as three stars, while unmasked the tab takes four
// cells.
std::string LineInput::Shown(std::string_view part) const {
  if (mask_.empty()) return Neutralise(part);
  std::string out;
  for (const auto& c : Clusters(part)) {
    if (c.width > 0) out += mask_;
  }
  return out;
}

Cmd LineInput::Update(const Msg& msg) {
  if (!focused_) return {};
  auto insert = [&](std::string_view s) {
    value_.insert(pos_, s);
    pos_ += s.size();
  };
  if (const auto* paste = std::any_cast<Paste>(&msg)) {
    std::string one;
    // Line breaks turn into blanks to keep the value on one line.
    for (char c : paste->text) one += c == '\n' ? ' ' : c;
    insert(one);
    return {};
  }
  const auto* key = std::any_cast<Key>(&msg);
  if (key == nullptr) return {};
  if (key->type == KeyType::kRune && !key->alt) {
    insert(key->text);
    return {};
  }
  // The spans describe the value as it is now, so `prev` and `next` must be called before a branch
  // changes it.
  auto cs = Clusters(value_);
  auto prev = [&] {
    size_t p = 0;
    for (const auto& c : cs) {
      if (c.end >= pos_) return c.end == pos_ ? c.begin : p;
      p = c.end;
    }
    return p;
  };
  auto next = [&] {
    for (const auto& c : cs) {
      if (c.begin >= pos_) return c.end;
    }
    return value_.size();
  };
  const std::string name = key->String();
  if (name == "space") {
    insert(" ");
  } else if (name == "backspace" || name == "ctrl+h") {
    // At the start `prev` gives 0, so nothing is erased; in the same way `next` gives the value's
    // size at the end.
    size_t p = prev();
    value_.erase(p, pos_ - p);
    pos_ = p;
  } else if (name == "delete") {
    value_.erase(pos_, next() - pos_);
  } else if (name == "left" || name == "ctrl+b") {
    pos_ = prev();
  } else if (name == "right" || name == "ctrl+f") {
    pos_ = next();
  } else if (name == "home" || name == "ctrl+a") {
    pos_ = 0;
  } else if (name == "end" || name == "ctrl+e") {
    pos_ = value_.size();
  } else if (name == "ctrl+u") {
    value_.erase(0, pos_);
    pos_ = 0;
  } else if (name == "ctrl+k") {
    value_.erase(pos_);
  }
  return {};
}

Block LineInput::View() const {
  Block b;
  Row r = value_.empty() ? TextRow(Neutralise(placeholder_), placeholder_look_) : TextRow(Shown(value_));
  if (width_ > 0) ClipRow(r, width_);
  b.rows.push_back(std::move(r));
  b.FitWidth();
  // With a set width the block keeps it even when the text is shorter; otherwise it is as wide as
  // its text.
  if (width_ > 0) b.width = width_;
  return b;
}

std::optional<Point> LineInput::CursorPosition() const {
  if (!focused_) return std::nullopt;
  // The part before the cursor is measured as shown, which keeps the column right for tabs and
  // masks.
  int col = StringWidth(Shown(std::string_view(value_).substr(0, pos_)));
  // View cuts the text at the width, so the cursor waits at that edge when it is further along.
  if (width_ > 0) col = std::min(col, width_);
  return Point{0, col};
}

// ---------------------------------------------------------------- viewport

void Viewport::SetSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  // A larger window or shorter content lowers the greatest offset, and the old one must not point
  // past it.
  offset_ = std::min(offset_, MaxOffset());
}

namespace {

// Its rows are fixed once made, so Rows can share the one block instead of copying it.
class HeldPiece : public Piece {
 public:
  explicit HeldPiece(Block rows) : rows_(std::make_shared<const Block>(std::move(rows))) {}
  int Height() const override { return rows_->Height(); }
  std::shared_ptr<const Block> Rows() const override { return rows_; }

 private:
  std::shared_ptr<const Block> rows_;
};

}  // namespace

std::shared_ptr<const Piece> MakePiece(Block rows) { return std::make_shared<HeldPiece>(std::move(rows)); }

void Viewport::SetContent(Block content) { SetPieces({MakePiece(std::move(content))}); }

void Viewport::SetPieces(std::vector<std::shared_ptr<const Piece>> pieces) {
  pieces_ = std::move(pieces);
  // Holds running sums with one entry more than there are pieces: heights 2, 0 and 3 give 0, 2, 2,
  // 5. The heights are read here, so a piece whose height changes needs a new SetPieces call.
  starts_.assign(1, 0);
  starts_.reserve(pieces_.size() + 1);
  for (const auto& p : pieces_) starts_.push_back(starts_.back() + p->Height());
  offset_ = std::min(offset_, MaxOffset());
}

Block Viewport::Content() const {
  Block b;
  for (const auto& p : pieces_) {
    if (p->Height() == 0) continue;
    auto rows = p->Rows();
    // A piece with fewer rows than its height is filled up with empty ones, so row numbers here
    // match the offsets.
    for (int r = 0; r < p->Height(); ++r) b.rows.push_back(r < rows->Height() ? rows->rows[static_cast<size_t>(r)] : Row());
    b.width = std::max(b.width, rows->width);
  }
  return b;
}

int Viewport::MaxOffset() const { return std::max(0, ContentHeight() - height_); }

void Viewport::GotoBottom() { offset_ = MaxOffset(); }

// Also true when everything fits. Rows added below leave the offset alone, so ask before SetPieces
// whether the end was in view.
bool Viewport::AtBottom() const { return offset_ >= MaxOffset(); }

void Viewport::ScrollBy(int rows) { offset_ = std::clamp(offset_ + rows, 0, MaxOffset()); }

Cmd Viewport::Update(const Msg& msg) {
  if (const auto* m = std::any_cast<Mouse>(&msg)) {
    if (m->button == MouseButton::kWheelUp) ScrollBy(-3);
    if (m->button == MouseButton::kWheelDown) ScrollBy(3);
    return {};
  }
  const auto* key = std::any_cast<Key>(&msg);
  if (key == nullptr) return {};
  const std::string name = key->String();
  // At least one row, so the page keys still ask for a move when the height is 0.
  const int page = std::max(1, height_);
  if (name == "up" || name == "k") ScrollBy(-1);
  else if (name == "down" || name == "j") ScrollBy(1);
  else if (name == "pgup" || name == "b") ScrollBy(-page);
  else if (name == "pgdown" || name == "f" || name == "space") ScrollBy(page);
  else if (name == "home" || name == "g") GotoTop();
  else if (name == "end" || name == "G") GotoBottom();
  return {};
}

Block Viewport::View() const {
  Block b;
  b.width = width_;
  b.rows.reserve(static_cast<size_t>(height_));
  // The first piece in view: the last one starting at or above the offset.
  size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset_) - starts_.begin());
  i = i == 0 ? 0 : i - 1;
  for (; b.Height() < height_ && i < pieces_.size(); ++i) {
    const int h = pieces_[i]->Height();
    if (h == 0) continue;
    auto rows = pieces_[i]->Rows();
    // Only the first piece can begin above the window; for later ones the difference is not
    // positive and drawing starts at row 0.
    for (int r = std::max(0, offset_ - starts_[i]); r < h && b.Height() < height_; ++r) {
      // A piece that draws fewer rows than it said keeps its place with blank rows.
      Row copy = r < rows->Height() ? rows->rows[static_cast<size_t>(r)] : Row();
      // The cut changes the row, so it is made on a copy; the piece's own rows are shared and
      // const.
      ClipRow(copy, width_);
      b.rows.push_back(std::move(copy));
    }
  }
  while (b.Height() < height_) b.rows.emplace_back();
  return b;
}

// ---------------------------------------------------------------- spinner

namespace {
// Every spinner built takes its own number, also across threads, so ticks of one do not move
// another.
std::atomic<uint64_t> g_spinner_ids{1};
}  // namespace

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval, CellStyle look)
    : frames_(std::move(frames)), interval_(interval), look_(look), id_(g_spinner_ids.fetch_add(1)) {
  // One blank frame keeps the modulo in Update and Frame from dividing by zero.
  if (frames_.empty()) frames_.push_back(" ");
}

Cmd Spinner::Tick() const {
  // The id and tag are captured by value, so the pending tick does not depend on the spinner
  // object.
  return Cmd::Tick(interval_, [id = id_, tag = tag_](base::Clock::time_point) { return Msg(SpinnerTick{id, tag}); });
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* t = std::any_cast<SpinnerTick>(&msg);
  if (t == nullptr || t->id != id_ || t->tag != tag_) return {};
  // Raising the tag lets one tick through per step. If Tick was started twice with tag 0, the
  // first arrival makes it 1 and the second is ignored, so the spinner does not run at double
  // speed.
  ++tag_;
  frame_ = (frame_ + 1) % frames_.size();
  return Tick();
}

const std::string& Spinner::Frame() const { return frames_[frame_ % frames_.size()]; }

}  // namespace quorvane::tui::kit
