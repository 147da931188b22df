/*
 * Scans a command line from left to right and sorts its bytes into parts, words and redirection
 * targets. Run loops over the input and hands each position to Step, or to Comment once a comment
 * has begun, and each handler moves i_ past what it consumed. Bytes gather in word_, EndWord files
 * the finished word in part_, and EndPart files the finished part in out_. Trouble is recorded by
 * clearing out_.certain, which nothing sets back to true, and scanning still runs to the end of
 * the line.
 */
#include "safeguard/shell_syntax.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/text.hpp"

namespace quorvane::safeguard::shell {

bool Word::HasUnsure() const {
  // Pattern and expansion marks both count; an empty word has no marks and gives false.
  return std::any_of(unsure.begin(), unsure.end(), [](unsigned char u) { return u != kSure; });
}

namespace {

// Line breaks are left out because Separator treats them as control operators, not as gaps between
// words.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only with a byte that passed IsHex; anything else falls through to the last return and
// gives a meaningless number.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Good for one Run only, since Run moves the result out. It holds a view, so the caller's text
// must stay alive until Run returns.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  CommandLine Run() {
    if (s_.size() > kMaxCommandBytes) out_.certain = false;
    // A NUL byte anywhere, including inside a substitution or a quoted string.
    if (s_.find('\0') != std::string_view::npos) out_.certain = false;
    while (i_ < s_.size()) {
      if (comment_) {
        Comment();
      } else {
        Step();
      }
    }
    // The end of input acts as a separator of length zero, so the last word and part are filed
    // like the others.
    EndPart(s_.size(), 0);
    // A line such as ";" leaves only empty parts, which EndPart drops. The result is then one part
    // with the text ";" and no words.
    if (out_.parts.empty()) {
      Part whole;
      whole.text = std::string(base::TrimSpace(s_));
      out_.parts.push_back(std::move(whole));
    }
    if (out_.parts.size() > kMaxCommandParts) out_.certain = false;
    return std::move(out_);
  }

 private:
  // Gives NUL past the end so that lookahead needs no bounds check. A real NUL in the input looks
  // the same, so code that must tell them apart compares the index as well.
  char At(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  // --- words ---------------------------------------------------------------------
  void Begin() {
    // Quote handlers rely on this being called before any byte is added: '' then still produces a
    // word, though an empty one.
    if (!in_word_) {
      in_word_ = true;
      word_start_ = i_;
    }
  }
  // text and unsure must grow together, one mark for each byte, because the brace code indexes
  // both with the same position.
  void Append(char c, Unsure unsure = kSure) {
    Begin();
    word_.text += c;
    word_.unsure.push_back(unsure);
  }
  // The byte is marked kSure, so a quoted or escaped "*" is plain text and not a pattern.
  void AppendQuoted(char c) {
    Append(c);
    word_.quoted = true;
  }
  // Keeps the source text in place of the unknown value: $HOME adds five bytes, each marked
  // kExpansion.
  void AppendUnsure(std::string_view text) {
    Begin();
    for (char c : text) {
      word_.text += c;
      word_.unsure.push_back(kExpansion);
    }
  }

  void EndWord(size_t end) {
    // Outside a word this does nothing, so in "> out" the blank leaves redirect_pending_ set and
    // "out" still becomes the target.
    if (!in_word_) return;
    // Must be set before the word is filed, because both branches below hand over word_ as it is.
    word_.raw = std::string(s_.substr(word_start_, end - word_start_));
    if (redirect_pending_) {
      ClassifyRedirection();
      redirect_pending_ = false;
    } else {
      part_.words.push_back(std::move(word_));
    }
    word_ = Word{};
    in_word_ = false;
    brace_open_.reset();
    brace_list_ = false;
  }

  // --- parts -----------------------------------------------------------------------
  void EndPart(size_t sep, size_t sep_len) {
    // Has to come before the test below: a word that ends here may be the awaited target, and
    // EndWord then clears redirect_pending_.
    EndWord(sep);
    if (redirect_pending_) {
      // A redirection without its target: the shell refuses it; we do not judge it.
      part_.file_redirection = true;
      // Left set, it would turn the first word of the next part into a redirection target.
      redirect_pending_ = false;
    }
    std::string_view raw = base::TrimSpace(s_.substr(part_begin_, sep - part_begin_));
    if (!raw.empty()) {
      part_.text = std::string(raw);
      // A part that merely holds these texts is treated as substituting, whatever
      // quotes or comments surround them.
      for (std::string_view t : {"$(", "`", "<(", ">("}) {
        if (base::Contains(raw, t)) part_.substitution = true;
      }
      out_.parts.push_back(std::move(part_));
    }
    part_ = Part{};
    // For "a && b" the separator is at 2 with length 2, so this part's text is "a" and the next
    // part begins at 4.
    part_begin_ = sep + sep_len;
  }

  // Control operators; true when one was consumed.
  bool Separator() {
    char c = s_[i_];
    size_t len = 0;
    if (c == '\n' || c == '\r' || c == ';') {
      len = 1;
    } else if (c == '&') {
      len = At(i_ + 1) == '&' ? 2 : 1;
    } else if (c == '|') {
      len = (At(i_ + 1) == '|' || At(i_ + 1) == '&') ? 2 : 1;
    } else {
      return false;
    }
    // Only "\n" ends a comment. After ";" or "|" the reader stays in comment mode, so the next
    // part gets its text but no words until the line breaks.
    if (c == '\n') comment_ = false;
    EndPart(i_, len);
    i_ += len;
    return true;
  }

  // Inside a comment every byte is plain text: quotes open nothing and a backslash
  // escapes nothing. The control operators still end the part, so a line is never
  // split into fewer parts than a reader without comments would see.
  void Comment() {
    if (s_[i_] == '\0') out_.certain = false;
    if (Separator()) return;
    ++i_;
  }

  // Every branch must move i_ forward, or the loop in Run would never end.
  void Step() {
    char c = s_[i_];
    if (c == '\0') {
      out_.certain = false;
      ++i_;
      return;
    }
    if (IsBlank(c)) {
      EndWord(i_);
      ++i_;
      return;
    }
    if (Separator()) return;
    switch (c) {
      case '(':
      case ')':
        EndWord(i_);
        // The bracket goes into no word but stays in the part's text. Separators inside still
        // split: "(a; b)" gives "(a" and "b)", both with grouping set.
        part_.grouping = true;
        ++i_;
        return;
      case '<':
      case '>':
        Redirection();
        return;
      case '#':
        // Inside a word "#" is an ordinary byte, so "a#b" is one word.
        if (!in_word_) {
          comment_ = true;
          part_.comment = true;
          ++i_;
          return;
        }
        Append(c);
        ++i_;
        return;
      case '\\':
        if (i_ + 1 >= s_.size()) {
          Append(c);
          ++i_;
        } else if (s_[i_ + 1] == '\n') {
          // Neither starts nor ends a word: "ec", a backslash, a line break and "ho" read as
          // "echo", while raw keeps the two skipped bytes.
          i_ += 2;  // line continuation
        } else {
          Begin();
          // Taking the next byte here keeps it from its special meaning: "\;" becomes the word ";"
          // and does not end the part.
          AppendQuoted(s_[i_ + 1]);
          i_ += 2;
        }
        return;
      case '\'':
        Begin();
        SingleQuoted();
        return;
      case '"':
        // Comes before the step over the quote so that word_start_, and with it raw, includes the
        // opening quote.
        Begin();
        ++i_;
        DoubleQuoted();
        return;
      case '`':
        Begin();
        Backquoted();
        return;
      case '$':
        Begin();
        Dollar(/*in_double=*/false);
        return;
      case '*':
      case '?':
      case '[':
        part_.pattern = true;
        Append(c, kPattern);
        ++i_;
        return;
      case '{':
        Append(c);
        // An index into the word's text, not into the line, as the two drift apart once quotes are
        // removed. Only the first open brace is remembered, so with nested braces the marks start
        // at the outer one.
        if (!brace_open_) brace_open_ = word_.text.size() - 1;
        ++i_;
        return;
      case ',':
        Append(c);
        if (brace_open_) brace_list_ = true;
        ++i_;
        return;
      case '.':
        Append(c);
        // Two dots are needed: "{1..3}" is a list, "{a.b}" is not.
        if (brace_open_ && At(i_ + 1) == '.') brace_list_ = true;
        ++i_;
        return;
      case '}':
        Append(c);
        // Braces without a list, such as "{}", stay plain text and keep their kSure marks.
        if (brace_open_ && brace_list_) {
          // {a,b} or {1..3}: the shell makes several words of it.
          for (size_t k = *brace_open_; k < word_.unsure.size(); ++k) {
            // Expansion marks are kept, as they are the wider doubt: in "{$x,b}" the bytes of $x
            // stay kExpansion and the other four become kPattern.
            if (word_.unsure[k] == kSure) word_.unsure[k] = kPattern;
          }
          part_.pattern = true;
          brace_open_.reset();
          brace_list_ = false;
        }
        ++i_;
        return;
      default:
        Append(c);
        ++i_;
        return;
    }
  }

  // '...': every byte up to the next single quote is literal, backslashes included.
  void SingleQuoted() {
    // Set here because an empty pair of quotes never reaches AppendQuoted.
    word_.quoted = true;
    size_t close = s_.find('\'', i_ + 1);
    size_t end = close == std::string_view::npos ? s_.size() : close;
    for (size_t k = i_ + 1; k < end; ++k) {
      if (s_[k] == '\0') out_.certain = false;
      AppendQuoted(s_[k]);
    }
    if (close == std::string_view::npos) {
      out_.certain = false;
      // Without a closing quote the rest of the line becomes literal text of this word, and Run's
      // loop ends.
      i_ = s_.size();
    } else {
      i_ = close + 1;
    }
  }

  // "...": a backslash escapes $, `, ", \ and a line break; $ and ` keep working.
  // Called with i_ just past the opening quote.
  void DoubleQuoted() {
    word_.quoted = true;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        char d = At(i_ + 1);
        // Tests the index, since d is NUL both at the end of input and for a real NUL byte.
        if (i_ + 1 >= s_.size()) {
          AppendQuoted(c);
          ++i_;
        } else if (d == '$' || d == '`' || d == '"' || d == '\\') {
          AppendQuoted(d);
          i_ += 2;
        } else if (d == '\n') {
          i_ += 2;
        } else {
          // Before any other byte the backslash is itself text: "\n" in double quotes adds two
          // bytes, a backslash and an n.
          AppendQuoted(c);
          if (d == '\0') out_.certain = false;
          AppendQuoted(d);
          i_ += 2;
        }
        continue;
      }
      if (c == '$') {
        Dollar(/*in_double=*/true);
        continue;
      }
      if (c == '`') {
        Backquoted();
        continue;
      }
      if (c == '\0') out_.certain = false;
      AppendQuoted(c);
      ++i_;
    }
    out_.certain = false;  // no closing quote
  }

  // $'...': the shell decodes backslash escapes; a backslash may escape the quote.
  void AnsiQuoted() {
    word_.quoted = true;
    i_ += 2;  // $'
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\'') {
        ++i_;
        return;
      }
      if (c != '\\') {
        if (c == '\0') out_.certain = false;
        AppendQuoted(c);
        ++i_;
        continue;
      }
      // A lone backslash at the end leaves the string unclosed, so it joins that case below the
      // loop.
      if (i_ + 1 >= s_.size()) break;
      char e = s_[i_ + 1];
      i_ += 2;
      std::string decoded;
      switch (e) {
        case 'a':
          decoded = "\a";
          break;
        case 'b':
          decoded = "\b";
          break;
        case 'e':
        case 'E':
          decoded = "\x1b";
          break;
        case 'f':
          decoded = "\f";
          break;
        case 'n':
          decoded = "\n";
          break;
        case 'r':
          decoded = "\r";
          break;
        case 't':
          decoded = "\t";
          break;
        case 'v':
          decoded = "\v";
          break;
        case '\\':
          decoded = "\\";
          break;
        case '\'':
          decoded = "'";
          break;
        case '"':
          decoded = "\"";
          break;
        case '?':
          decoded = "?";
          break;
        case 'c':
          if (i_ < s_.size()) {
            // Keeps the low five bits: \cA is 0x41 & 0x1F = 1. \c@ gives 0, which the loop below
            // treats as a decoded NUL.
            decoded = std::string(1, static_cast<char>(s_[i_] & 0x1F));
            ++i_;
          }
          break;
        case 'x': {
          int v = 0, n = 0;
          while (n < 2 && IsHex(At(i_))) v = v * 16 + HexValue(s_[i_++]), ++n;
          // \x41 gives 4 * 16 + 1 = 65, "A". With no hex digit after it, "\x" stays as written.
          decoded = n ? std::string(1, static_cast<char>(v)) : std::string("\\x");
          break;
        }
        case 'u':
        case 'U': {
          uint32_t v = 0;
          // Eight hex digits are the most that v can hold, so the sum cannot overflow.
          int n = 0, max = e == 'u' ? 4 : 8;
          while (n < max && IsHex(At(i_))) v = v * 16 + static_cast<uint32_t>(HexValue(s_[i_++])), ++n;
          if (n) {
            base::AppendUTF8(decoded, v);
          } else {
            decoded = std::string("\\") + e;
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0', n = 1;
            while (n < 3 && At(i_) >= '0' && At(i_) <= '7') v = v * 8 + (s_[i_++] - '0'), ++n;
            // \101 gives 65, "A". Three octal digits can reach 511, so the value is cut to one
            // byte: \400 becomes 0 and makes the line uncertain.
            decoded = std::string(1, static_cast<char>(v & 0xFF));
          } else {
            decoded = std::string("\\") + e;
          }
      }
      for (char d : decoded) {
        // The shell cuts the string at a decoded NUL; we do not guess how.
        if (d == '\0') out_.certain = false;
        AppendQuoted(d);
      }
    }
    out_.certain = false;  // no closing quote
    i_ = s_.size();
  }

  // `...`: a command substitution.
  void Backquoted() {
    part_.substitution = true;
    size_t k = i_ + 1;
    std::string body;
    while (k < s_.size() && s_[k] != '`') {
      if (s_[k] == '\\' && k + 1 < s_.size()) {
        // One level of backslashes is removed, so inner backquotes written as \` appear in the
        // body as plain backquotes.
        body += s_[k + 1];
        k += 2;
        continue;
      }
      body += s_[k++];
    }
    if (k >= s_.size()) {
      out_.certain = false;
      AppendUnsure(s_.substr(i_));
      i_ = s_.size();
      return;
    }
    part_.substitutions.push_back(body);
    AppendUnsure(s_.substr(i_, k + 1 - i_));
    i_ = k + 1;
  }

  // Index just past the bracket that closes the one at `open` ("(" or "{"), skipping
  // quoted text and nested substitutions; npos when it never closes. Shells disagree on
  // what a single quote means inside "${...}", so there it makes the end unknown.
  size_t Closing(size_t open, bool in_double = false) const {
    const char o = s_[open], c = o == '(' ? ')' : '}';
    int depth = 0;
    size_t k = open;
    while (k < s_.size()) {
      char ch = s_[k];
      if (ch == '\\') {
        // May step past the end after a trailing backslash; the loop then stops and the result is
        // npos.
        k += 2;
        continue;
      }
      if (ch == '\'') {
        if (in_double && o == '{') return std::string_view::npos;
        size_t q = s_.find('\'', k + 1);
        if (q == std::string_view::npos) return q;
        k = q + 1;
        continue;
      }
      if (ch == '"') {
        ++k;
        while (k < s_.size() && s_[k] != '"') {
          if (s_[k] == '\\') ++k;
          ++k;
        }
        if (k >= s_.size()) return std::string_view::npos;
        ++k;
        continue;
      }
      if (ch == '`') {
        size_t q = k + 1;
        while (q < s_.size() && s_[q] != '`') q += s_[q] == '\\' ? 2 : 1;
        if (q >= s_.size()) return std::string_view::npos;
        k = q + 1;
        continue;
      }
      if (ch == o) ++depth;
      if (ch == c && --depth == 0) return k + 1;
      ++k;
    }
    return std::string_view::npos;
  }

  // Called with i_ on the "$". The result is marked kExpansion even inside double quotes, since
  // quoting does not make the value known.
  void Dollar(bool in_double) {
    char n = At(i_ + 1);
    if (n == '(' || n == '{') {
      size_t end = Closing(i_ + 1, in_double);
      // The flags are set before the end is checked, so an unclosed construct still shows up in
      // them.
      if (n == '(') {
        part_.substitution = true;
      } else {
        part_.expansion = true;
      }
      if (end == std::string_view::npos) {
        out_.certain = false;
        AppendUnsure(s_.substr(i_));
        i_ = s_.size();
        return;
      }
      // For "$(ls)" at 0, end is 5 and the length is 5 - 1 - 2 = 2, "ls". Arithmetic comes this
      // way too: "$((1+2))" stores the body "(1+2)".
      if (n == '(') part_.substitutions.emplace_back(s_.substr(i_ + 2, end - 1 - (i_ + 2)));
      AppendUnsure(s_.substr(i_, end - i_));
      i_ = end;
      return;
    }
    if (IsNameStart(n)) {
      size_t k = i_ + 1;
      while (k < s_.size() && IsNameChar(s_[k])) ++k;
      part_.expansion = true;
      // Only the name is unsure: in $HOME/bin the bytes of "/bin" are read afterwards and stay
      // kSure.
      AppendUnsure(s_.substr(i_, k - i_));
      i_ = k;
      return;
    }
    if (IsDigit(n) || (n != '\0' && std::string_view("@*#?-$!").find(n) != std::string_view::npos)) {
      part_.expansion = true;
      // Takes a single digit, as the shell does: $10 is $1 followed by a literal 0.
      AppendUnsure(s_.substr(i_, 2));
      i_ += 2;
      return;
    }
    if (!in_double && n == '\'') {
      AnsiQuoted();
      return;
    }
    if (!in_double && n == '"') {
      // $"...": a translated string, read as a double-quoted one.
      i_ += 2;
      DoubleQuoted();
      return;
    }
    if (in_double) {
      // A "$" that starts nothing is literal. The quoted form also sets word_.quoted, which the
      // descriptor tests look at.
      AppendQuoted('$');
    } else {
      Append('$');
    }
    ++i_;
  }

  void Redirection() {
    // Digits written right before the operator name the descriptor.
    if (in_word_ && !word_.quoted && !word_.text.empty() &&
        std::all_of(word_.text.begin(), word_.text.end(), IsDigit) && !word_.HasUnsure()) {
      // In "2>err" the 2 is dropped from the words but remains in the part's text. In "a2>err" or
      // '2'>err it belongs to an argument, which is ended normally.
      word_ = Word{};
      in_word_ = false;
      brace_open_.reset();
      brace_list_ = false;
    } else {
      EndWord(i_);
    }
    char c = s_[i_];
    if (At(i_ + 1) == '(') {
      // <(...) or >(...): process substitution, read as a file name that runs a command.
      part_.substitution = true;
      size_t end = Closing(i_ + 1);
      // The word starts at the operator and is filed by EndWord as usual: an argument in "cat
      // <(ls)", a redirection target in "> >(tee x)".
      Begin();
      if (end == std::string_view::npos) {
        out_.certain = false;
        AppendUnsure(s_.substr(i_));
        i_ = s_.size();
        return;
      }
      part_.substitutions.emplace_back(s_.substr(i_ + 2, end - 1 - (i_ + 2)));
      AppendUnsure(s_.substr(i_, end - i_));
      i_ = end;
      return;
    }
    if (redirect_pending_) part_.file_redirection = true;  // two operators in a row
    std::string op(1, c);
    char n = At(i_ + 1);
    if (c == '>') {
      if (n == '>' || n == '|' || n == '&') op += n;
    } else if (n == '<') {
      op += n;
      // For "<<" and "<<-" the delimiter word becomes the target. The lines of the here-document
      // are not set apart; they are read on as ordinary parts.
      if (At(i_ + 2) == '<' || At(i_ + 2) == '-') op += At(i_ + 2);
    } else if (n == '>') {
      op += n;
    }
    i_ += op.size();
    // Kept until EndWord has the whole target, because the verdict depends on operator and target
    // together.
    redirect_op_ = op;
    redirect_pending_ = true;
  }

  void ClassifyRedirection() {
    // A copy, made for descriptors and /dev/null as well, so `target` below still refers to an
    // intact word_.
    part_.redirect_targets.push_back(word_);
    const Word& target = word_;
    const bool plain = !target.HasUnsure();
    if (redirect_op_ == ">&" || redirect_op_ == "<&") {
      bool descriptor = !target.quoted && !target.text.empty() &&
                        (std::all_of(target.text.begin(), target.text.end(), IsDigit) || target.text == "-");
      // "2>&1" and ">&-" only copy or close a descriptor. ">&out" names a file and goes on to the
      // checks below.
      if (descriptor) return;
    }
    // Compares the text after quote removal, so a quoted "/dev/null" matches too; a target with
    // unsure bytes never does.
    if (plain && target.text == "/dev/null" &&
        (redirect_op_ == ">" || redirect_op_ == ">>" || redirect_op_ == ">|" || redirect_op_ == "<" ||
         redirect_op_ == "<>" || redirect_op_ == ">&")) {
      return;
    }
    part_.file_redirection = true;
  }

  std::string_view s_;
  size_t i_ = 0;
  CommandLine out_;
  Part part_;
  // Index just past the last separator, where the text of the current part starts.
  size_t part_begin_ = 0;
  Word word_;
  bool in_word_ = false;
  // Meaningful only while in_word_ is true.
  size_t word_start_ = 0;
  std::optional<size_t> brace_open_;
  bool brace_list_ = false;
  bool redirect_pending_ = false;
  std::string redirect_op_;
  bool comment_ = false;
};

}  // namespace

// The result owns its strings, so `line` may go away afterwards. Substitution bodies come back as
// plain text, not parsed; a caller who needs their parts has to parse each body in turn.
CommandLine ParseCommandLine(std::string_view line) { return Reader(line).Run(); }

}  // namespace quorvane::safeguard::shell
