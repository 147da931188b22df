// Keyboard and mouse input of a terminal in raw mode, decoded into keys with names
// ("enter", "ctrl+c", "alt+m", "shift+tab", "up", "a"), mouse events and pastes.
//
//   kit::KeyDecoder dec;
//   std::vector<kit::InputEvent> evs;
//   dec.Feed(bytes, evs);
//   if (dec.Pending()) { /* wait a moment for the rest; nothing came: */ dec.Flush(evs); }
//
// Understood: printable UTF-8 (one key per character), control keys, ESC-prefixed alt
// keys, CSI and SS3 cursor, editing and function keys with their modifiers, SGR and
// X10 mouse reports (buttons, wheel, motion), and bracketed pastes, which arrive as
// one Paste whatever they hold. A lone ESC is a key only once the caller decides that
// nothing follows (Flush). Sequences the decoder does not know are dropped whole. The
// result never depends on how the bytes were split between Feed calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::tui::kit {

enum class KeyType : uint8_t {
  kRune,  // a printable character, in `text`
  kEnter,
  kTab,
  kBackspace,
  kEsc,
  kSpace,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPgUp,
  kPgDown,
  kInsert,
  kDelete,
  kFn,    // F1..F20, the number in `fn`
  kCtrl,  // ctrl with a character ('a'..'z', '@', '\\', ']', '^', '_'), in `text`
};

struct Key {
  KeyType type = KeyType::kRune;
  std::string text;  // the character of kRune and kCtrl
  int fn = 0;
  bool alt = false;
  bool ctrl = false;   // with a cursor or editing key ("ctrl+up")
  bool shift = false;  // with a cursor or editing key ("shift+tab", "shift+up")

  // The key's name: modifiers first in the order ctrl, alt, shift, then the key
  // ("alt+enter", "ctrl+shift+up", "f5", "a", "alt+m", "space").
  std::string String() const;
  bool operator==(const Key&) const = default;
};

enum class MouseButton : uint8_t { kNone, kLeft, kMiddle, kRight, kWheelUp, kWheelDown, kWheelLeft, kWheelRight };
enum class MouseAction : uint8_t { kPress, kRelease, kMotion };

struct Mouse {
  int col = 0;  // from 0
  int row = 0;  // from 0
  MouseButton button = MouseButton::kNone;
  MouseAction action = MouseAction::kPress;
  bool alt = false, ctrl = false, shift = false;
  bool operator==(const Mouse&) const = default;
};

// A bracketed paste: its text with line ends as "\n", otherwise as sent (controls
// included; whoever shows it neutralises it).
struct Paste {
  std::string text;
  bool operator==(const Paste&) const = default;
};

using InputEvent = std::variant<Key, Mouse, Paste>;

class KeyDecoder {
 public:
  // A paste longer than this keeps its first bytes only.
  static constexpr size_t kMaxPaste = 8 << 20;

  void Feed(std::string_view bytes, std::vector<InputEvent>& out);
  // True while the bytes seen so far may be the start of a longer sequence (a lone
  // ESC, an unfinished escape sequence or character, an open paste).
  bool Pending() const { return !buf_.empty() || in_paste_; }
  // Nothing more is coming for now: a lone ESC becomes "esc", ESC with one more byte
  // its alt key, an unfinished character "�"; an unfinished sequence is dropped. An
  // open paste stays open.
  void Flush(std::vector<InputEvent>& out);

 private:
  // Decodes from the start of buf_; returns the bytes used, 0 when more are needed.
  size_t DecodeOne(std::vector<InputEvent>& out, bool final);
  void FeedPaste(std::vector<InputEvent>& out);

  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace quorvane::tui::kit
