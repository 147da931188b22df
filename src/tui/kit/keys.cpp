/*
 * Decodes raw terminal bytes into key, mouse and paste events. Feed adds bytes to a buffer, and
 * both it and Flush take events off the front: DecodeOne reports how many bytes it used, and the
 * caller erases them. A count of 0 means that more bytes are needed, so Feed keeps them for its
 * next call, while Flush passes `final` to force a decision. The paste start marker sets
 * in_paste_, which sends the following bytes to FeedPaste until the end marker arrives. Mouse
 * codes from both report forms end in DecodeMouse.
 */
#include "tui/kit/keys.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/core.h>

namespace quorvane::tui::kit {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// Counts from the ESC. The limit stops endless parameters from keeping the decoder waiting.
constexpr size_t kMaxSequence = 64;

Key Named(KeyType t) { return Key{.type = t}; }

// Modifiers of a CSI parameter (1 = none, 2 = shift, 3 = alt, 5 = ctrl, ...).
void ApplyModifier(Key& k, int m) {
  if (m < 2) return;
  // The value is a set of bits plus one: 6 gives 5, which is shift (1) and ctrl (4). Bit 8 counts
  // as alt as well.
  int bits = m - 1;
  if (bits & 1) k.shift = true;
  if (bits & (2 | 8)) k.alt = true;
  if (bits & 4) k.ctrl = true;
}

// An empty parameter becomes 0, and one that is not a number or overflows int becomes -1 for the
// caller to refuse: "1;;3" gives 1, 0, 3. An empty string gives a single 0, so the result always
// has a first entry, which CsiEvent relies on when it reads p[0].
std::vector<int> Params(std::string_view p) {
  std::vector<int> out;
  size_t i = 0;
  while (true) {
    size_t j = p.find(';', i);
    std::string_view part = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    int v = 0;
    if (!part.empty()) {
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (ec != std::errc() || ptr != part.data() + part.size()) v = -1;
    }
    out.push_back(v);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The key of a single byte below 0x80 (not ESC).
Key AsciiKey(unsigned char c) {
  switch (c) {
    case '\r': return Named(KeyType::kEnter);
    case '\t': return Named(KeyType::kTab);
    case 0x7F: return Named(KeyType::kBackspace);
    case ' ': return Named(KeyType::kSpace);
    case 0x00: return Key{.type = KeyType::kCtrl, .text = "@"};
    case 0x1C: return Key{.type = KeyType::kCtrl, .text = "\\"};
    case 0x1D: return Key{.type = KeyType::kCtrl, .text = "]"};
    case 0x1E: return Key{.type = KeyType::kCtrl, .text = "^"};
    case 0x1F: return Key{.type = KeyType::kCtrl, .text = "_"};
    default: break;
  }
  // Control bytes map back to letters: 0x03 gives 'a' + 3 - 1 = 'c'. ESC would come out as '{', so
  // callers must handle it first.
  if (c < 0x20) return Key{.type = KeyType::kCtrl, .text = std::string(1, static_cast<char>('a' + c - 1))};
  return Key{.type = KeyType::kRune, .text = std::string(1, static_cast<char>(c))};
}

// Length of the UTF-8 character starting with `c`; 0 for a byte that starts none.
size_t Utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms, and bytes above 0xF4
  // would lead past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether `s` (of the length Utf8Length gave) is one well-formed character.
bool WellFormed(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  switch (s.size()) {
    case 2: return cont(1);
    case 3:
      if (!cont(1) || !cont(2)) return false;
      // Some lead bytes narrow the range of the second byte. Lower values after 0xE0 and 0xF0 are
      // overlong forms, higher ones after 0xED are surrogates, and higher ones after 0xF4 lie past
      // U+10FFFF.
      if (b(0) == 0xE0 && b(1) < 0xA0) return false;
      if (b(0) == 0xED && b(1) > 0x9F) return false;
      return true;
    case 4:
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if (b(0) == 0xF0 && b(1) < 0x90) return false;
      if (b(0) == 0xF4 && b(1) > 0x8F) return false;
      return true;
    default: return false;
  }
}

std::optional<Mouse> DecodeMouse(int code, int col, int row, bool release) {
  Mouse m;
  m.col = col;
  m.row = row;
  m.shift = (code & 4) != 0;
  m.alt = (code & 8) != 0;
  m.ctrl = (code & 16) != 0;
  bool motion = (code & 32) != 0;
  int base = code & 3;
  // The wheel is tested first because its low two bits name a direction, and a 3 there must not be
  // read as a release. Code 81 = 64 + 16 + 1 is wheel down with ctrl.
  if ((code & 64) != 0) {
    static constexpr MouseButton kWheel[] = {MouseButton::kWheelUp, MouseButton::kWheelDown, MouseButton::kWheelLeft,
                                             MouseButton::kWheelRight};
    m.button = kWheel[base];
    m.action = MouseAction::kPress;
    return m;
  }
  if ((code & 128) != 0) return std::nullopt;  // extra buttons
  static constexpr MouseButton kButtons[] = {MouseButton::kLeft, MouseButton::kMiddle, MouseButton::kRight,
                                             MouseButton::kNone};
  m.button = kButtons[base];
  // Motion wins over release: code 35 = 32 + 3 is a move with no button. A plain 3 is a release
  // that does not say which button, so the button is kNone.
  if (motion) {
    m.action = MouseAction::kMotion;
  } else if (release || base == 3) {
    m.action = MouseAction::kRelease;
  } else {
    m.action = MouseAction::kPress;
  }
  return m;
}

// The key of a CSI sequence with `params`, `final`; nullopt for one we drop.
std::optional<InputEvent> CsiEvent(std::string_view params, char final) {
  if (!params.empty() && params[0] == '<' && (final == 'M' || final == 'm')) {
    auto p = Params(params.substr(1));
    // Positions in the report count from 1, so 0 is refused before the shift to counting from 0:
    // "<0;5;3" with final M is a left press at column 4, row 2.
    if (p.size() != 3 || p[0] < 0 || p[1] < 1 || p[2] < 1) return std::nullopt;
    auto m = DecodeMouse(p[0], p[1] - 1, p[2] - 1, final == 'm');
    if (!m) return std::nullopt;
    return *m;
  }
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return std::nullopt;  // private replies
  auto p = Params(params);
  for (int v : p) {
    if (v < 0) return std::nullopt;
  }
  // The modifier comes second in the cursor key form and in the 27 form alike: "1;5" with A is
  // ctrl+up, "27;5;13" with ~ is ctrl+enter.
  int mod = p.size() >= 2 ? p[1] : 1;
  Key k;
  switch (final) {
    case 'A': k.type = KeyType::kUp; break;
    case 'B': k.type = KeyType::kDown; break;
    case 'C': k.type = KeyType::kRight; break;
    case 'D': k.type = KeyType::kLeft; break;
    case 'H': k.type = KeyType::kHome; break;
    case 'F': k.type = KeyType::kEnd; break;
    case 'P': k.type = KeyType::kFn; k.fn = 1; break;
    case 'Q': k.type = KeyType::kFn; k.fn = 2; break;
    case 'R': k.type = KeyType::kFn; k.fn = 3; break;
    case 'S': k.type = KeyType::kFn; k.fn = 4; break;
    case 'Z': k.type = KeyType::kTab; k.shift = true; return k;
    case '~': {
      int n = p[0];
      if (n == 27 && p.size() >= 3) {  // modified keys: 27;mod;code~
        int code = p[2];
        if (code == 13) k.type = KeyType::kEnter;
        else if (code == 9) k.type = KeyType::kTab;
        else if (code == 27) k.type = KeyType::kEsc;
        else if (code == 127 || code == 8) k.type = KeyType::kBackspace;
        else if (code == 32) k.type = KeyType::kSpace;
        else if (code > 32 && code < 127) k = Key{.type = KeyType::kRune, .text = std::string(1, static_cast<char>(code))};
        else return std::nullopt;
        // Must follow the branches above, since the one for printable characters replaces the
        // whole key.
        ApplyModifier(k, mod);
        return k;
      }
      switch (n) {
        case 1: case 7: k.type = KeyType::kHome; break;
        case 4: case 8: k.type = KeyType::kEnd; break;
        case 2: k.type = KeyType::kInsert; break;
        case 3: k.type = KeyType::kDelete; break;
        case 5: k.type = KeyType::kPgUp; break;
        case 6: k.type = KeyType::kPgDown; break;
        default: {
          // The codes have gaps, such as 16 and 22, so they are looked up and not computed. A code
          // outside the table leaves fn at 0 and the sequence is dropped.
          static constexpr std::pair<int, int> kFns[] = {{11, 1},  {12, 2},  {13, 3},  {14, 4},  {15, 5},
                                                         {17, 6},  {18, 7},  {19, 8},  {20, 9},  {21, 10},
                                                         {23, 11}, {24, 12}, {25, 13}, {26, 14}, {28, 15},
                                                         {29, 16}, {31, 17}, {32, 18}, {33, 19}, {34, 20}};
          int fn = 0;
          for (auto [code, f] : kFns) {
            if (code == n) fn = f;
          }
          if (fn == 0) return std::nullopt;
          k.type = KeyType::kFn;
          k.fn = fn;
        }
      }
      break;
    }
    default: return std::nullopt;
  }
  ApplyModifier(k, mod);
  return k;
}

}  // namespace

std::string Key::String() const {
  std::string name;
  switch (type) {
    case KeyType::kRune: name = text; break;
    case KeyType::kEnter: name = "enter"; break;
    case KeyType::kTab: name = "tab"; break;
    case KeyType::kBackspace: name = "backspace"; break;
    case KeyType::kEsc: name = "esc"; break;
    case KeyType::kSpace: name = "space"; break;
    case KeyType::kUp: name = "up"; break;
    case KeyType::kDown: name = "down"; break;
    case KeyType::kLeft: name = "left"; break;
    case KeyType::kRight: name = "right"; break;
    case KeyType::kHome: name = "home"; break;
    case KeyType::kEnd: name = "end"; break;
    case KeyType::kPgUp: name = "pgup"; break;
    case KeyType::kPgDown: name = "pgdown"; break;
    case KeyType::kInsert: name = "insert"; break;
    case KeyType::kDelete: name = "delete"; break;
    case KeyType::kFn: name = fmt::format("f{}", fn); break;
    case KeyType::kCtrl: name = "ctrl+" + text; break;
  }
  std::string prefix;
  // The name of a kCtrl key already holds "ctrl+", so the flag must not add it again.
  if (ctrl && type != KeyType::kCtrl) prefix += "ctrl+";
  if (alt) prefix += "alt+";
  if (shift) prefix += "shift+";
  return prefix + name;
}

// buf_ must not be empty, because b[0] is read at once, and must not change in here, because b is
// a view of it. With `final` set the result is at least 1.
size_t KeyDecoder::DecodeOne(std::vector<InputEvent>& out, bool final) {
  const std::string_view b = buf_;
  auto c0 = static_cast<unsigned char>(b[0]);
  if (c0 == 0x1B) {
    if (b.size() == 1) {
      if (!final) return 0;
      out.push_back(Named(KeyType::kEsc));
      return 1;
    }
    auto c1 = static_cast<unsigned char>(b[1]);
    if (c1 == '[') {
      // Tested before the general scan, which would take the M as a final byte and leave the three
      // raw bytes to be read as keys.
      if (b.size() >= 3 && b[2] == 'M') {  // X10 mouse: three raw bytes follow
        if (b.size() < 6) return final ? b.size() : 0;
        // The raw bytes carry an offset of 32 and positions also count from 1, so a column byte of
        // 33 is column 0. A report with values below range still uses up its 6 bytes.
        int code = static_cast<unsigned char>(b[3]) - 32;
        int col = static_cast<unsigned char>(b[4]) - 33;
        int row = static_cast<unsigned char>(b[5]) - 33;
        if (code >= 0 && col >= 0 && row >= 0) {
          if (auto m = DecodeMouse(code, col, row, false)) out.push_back(*m);
        }
        return 6;
      }
      size_t i = 2;
      const size_t scan = std::min(b.size(), kMaxSequence);
      while (i < scan && static_cast<unsigned char>(b[i]) >= 0x30 && static_cast<unsigned char>(b[i]) <= 0x3F) ++i;
      size_t params_end = i;
      while (i < scan && static_cast<unsigned char>(b[i]) >= 0x20 && static_cast<unsigned char>(b[i]) <= 0x2F) ++i;
      // Comes before the size test so that exactly 64 buffered bytes are treated the same as a
      // longer buffer.
      if (i >= kMaxSequence) return kMaxSequence;  // runaway: its first bytes are dropped
      if (i >= b.size()) {
        if (!final) return 0;
        if (b.size() == 2) {
          out.push_back(Key{.type = KeyType::kRune, .text = "[", .alt = true});
          return 2;
        }
        return b.size();  // unfinished: dropped
      }
      auto fin = static_cast<unsigned char>(b[i]);
      // The stray byte stays in the buffer because it may begin something new: ESC [ 1 ESC [ A
      // loses its first three bytes and then yields the up key.
      if (fin < 0x40 || fin > 0x7E) return i;  // broken: dropped up to the stray byte
      std::string_view params = b.substr(2, params_end - 2);
      if (params_end != i) return i + 1;  // intermediates: nothing of ours
      if (fin == '~' && params == "200") {
        // No event is added yet. The caller erases the marker, sees in_paste_ and passes what
        // follows to FeedPaste.
        in_paste_ = true;
        paste_.clear();
        return i + 1;
      }
      if (auto ev = CsiEvent(params, static_cast<char>(fin))) out.push_back(*ev);
      return i + 1;
    }
    if (c1 == 'O') {
      if (b.size() < 3) {
        if (!final) return 0;
        out.push_back(Key{.type = KeyType::kRune, .text = "O", .alt = true});
        return 2;
      }
      switch (b[2]) {
        case 'A': out.push_back(Named(KeyType::kUp)); break;
        case 'B': out.push_back(Named(KeyType::kDown)); break;
        case 'C': out.push_back(Named(KeyType::kRight)); break;
        case 'D': out.push_back(Named(KeyType::kLeft)); break;
        case 'H': out.push_back(Named(KeyType::kHome)); break;
        case 'F': out.push_back(Named(KeyType::kEnd)); break;
        case 'P': out.push_back(Key{.type = KeyType::kFn, .fn = 1}); break;
        case 'Q': out.push_back(Key{.type = KeyType::kFn, .fn = 2}); break;
        case 'R': out.push_back(Key{.type = KeyType::kFn, .fn = 3}); break;
        case 'S': out.push_back(Key{.type = KeyType::kFn, .fn = 4}); break;
        case 'M': out.push_back(Named(KeyType::kEnter)); break;
        default: break;
      }
      return 3;
    }
    if (c1 == 0x1B) {
      // Only the first ESC is used up, as the second may open a sequence: ESC ESC [ A gives esc
      // and then up.
      out.push_back(Named(KeyType::kEsc));
      return 1;
    }
    // ESC before a key: that key with alt.
    size_t len = Utf8Length(c1);
    if (c1 < 0x80) {
      Key k = AsciiKey(c1);
      k.alt = true;
      out.push_back(k);
      return 2;
    }
    if (len == 0) {
      out.push_back(Named(KeyType::kEsc));
      return 1;  // the stray byte is decoded on its own next
    }
    if (b.size() < 1 + len) {
      if (!final) return 0;
      out.push_back(Named(KeyType::kEsc));
      return 1;
    }
    std::string_view ch = b.substr(1, len);
    // A C1 control gets no alt key: ESC is reported alone, and the next pass drops the control.
    if (!WellFormed(ch) || (len == 2 && c1 == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0)) {
      out.push_back(Named(KeyType::kEsc));
      return 1;
    }
    out.push_back(Key{.type = KeyType::kRune, .text = std::string(ch), .alt = true});
    return 1 + len;
  }
  if (c0 < 0x80) {
    out.push_back(AsciiKey(c0));
    return 1;
  }
  size_t len = Utf8Length(c0);
  if (len == 0) {
    out.push_back(Key{.type = KeyType::kRune, .text = "\xEF\xBF\xBD"});
    return 1;
  }
  if (b.size() < len) {
    // More may come, unless a byte already seen cannot continue the character.
    bool can_continue = true;
    // A byte that cannot continue the character settles the matter without waiting. Only the lead
    // byte is used up, so 0xE2 followed by '(' gives the replacement character and then '('.
    for (size_t i = 1; i < b.size(); ++i) {
      if ((static_cast<unsigned char>(b[i]) & 0xC0) != 0x80) can_continue = false;
    }
    if (can_continue && !final) return 0;
    out.push_back(Key{.type = KeyType::kRune, .text = "\xEF\xBF\xBD"});
    return 1;
  }
  std::string_view ch = b.substr(0, len);
  if (!WellFormed(ch)) {
    out.push_back(Key{.type = KeyType::kRune, .text = "\xEF\xBF\xBD"});
    return 1;
  }
  if (len == 2 && c0 == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) return 2;  // C1 controls: dropped
  out.push_back(Key{.type = KeyType::kRune, .text = std::string(ch)});
  return len;
}

void KeyDecoder::FeedPaste(std::vector<InputEvent>& out) {
  size_t end = buf_.find(kPasteEnd);
  size_t take = end;
  // The marker has 6 bytes, so the last 5 are held back: of 20 buffered bytes 15 are taken and 5
  // wait, and a marker split between two calls is still found.
  if (end == std::string::npos) {
    // Keep what could be the start of the end marker for the next bytes.
    take = buf_.size() >= kPasteEnd.size() - 1 ? buf_.size() - (kPasteEnd.size() - 1) : 0;
    size_t esc = buf_.rfind('\x1b');
    if (esc != std::string::npos && esc < take && buf_.size() - esc < kPasteEnd.size()) take = esc;
  }
  // Bytes past the cap are not stored but are still erased below, so an oversized paste is
  // consumed up to its end marker.
  if (paste_.size() < kMaxPaste) paste_.append(buf_, 0, std::min(take, kMaxPaste - paste_.size()));
  if (end == std::string::npos) {
    buf_.erase(0, take);
    return;
  }
  buf_.erase(0, end + kPasteEnd.size());
  std::string text;
  text.reserve(paste_.size());
  // Line ends are converted only when the paste is whole, so a CR LF pair split between two calls
  // still becomes one line feed. CR CR LF becomes two.
  for (size_t i = 0; i < paste_.size(); ++i) {
    if (paste_[i] == '\r') {
      text += '\n';
      if (i + 1 < paste_.size() && paste_[i + 1] == '\n') ++i;
    } else {
      text += paste_[i];
    }
  }
  paste_.clear();
  in_paste_ = false;
  out.push_back(Paste{std::move(text)});
}

void KeyDecoder::Feed(std::string_view bytes, std::vector<InputEvent>& out) {
  buf_.append(bytes);
  while (true) {
    if (in_paste_) {
      FeedPaste(out);
      // Once the end marker has been found, the loop goes on to decode the bytes that came after
      // it.
      if (in_paste_) return;
    }
    if (buf_.empty()) return;
    size_t n = DecodeOne(out, false);
    if (n == 0) return;
    buf_.erase(0, n);
  }
}

void KeyDecoder::Flush(std::vector<InputEvent>& out) {
  while (true) {
    if (in_paste_) {
      FeedPaste(out);
      if (in_paste_) return;
    }
    if (buf_.empty()) return;
    size_t n = DecodeOne(out, true);
    // Each pass removes at least one byte, which is what makes this loop end.
    buf_.erase(0, n == 0 ? 1 : n);
  }
}

}  // namespace quorvane::tui::kit
