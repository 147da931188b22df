/*
 * Turns markdown into wrapped terminal text and answers two questions about a text's blocks: how
 * it opens and what it leaves open at its end. md4c does the parsing and reports blocks, spans and
 * text through callbacks. For rendering, the callbacks gather inline text in para_; at block
 * borders Flush wraps it, and Emit writes each line with the prefixes of the lists and quotes
 * around it. The two questions run the same parser with small hooks that only watch which blocks
 * open and close. All of them get the parser from Md4cParser, which loads it on first use.
 */
#include "tui/markdown.hpp"

#include <md4c.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/shared_library.hpp"
#include "tui/render.hpp"

namespace quorvane::tui {
namespace {

// Each off code ends just its own attribute instead of resetting everything, so a code span inside
// italics leaves the italics on.
constexpr std::string_view kBold = "\x1b[1m", kBoldOff = "\x1b[22m";
constexpr std::string_view kItalic = "\x1b[3m", kItalicOff = "\x1b[23m";
constexpr std::string_view kCode = "\x1b[36m", kCodeOff = "\x1b[39m";
constexpr std::string_view kUnder = "\x1b[4m", kUnderOff = "\x1b[24m";

// Columns a text fills on screen: code points outside escape sequences.
size_t VisibleWidth(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      while (i < s.size() && s[i] != 'm') ++i;
      // The index now stands on the closing 'm', and the loop's own step passes it, so a sequence
      // adds no columns.
      continue;
    }
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: the bullet and its
    // space are four bytes but two columns.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// One level of list item or quote around the text. Prefix picks first or rest by used, so a bullet
// is printed once and later lines are indented under it.
struct Container {
  std::string first;  // prefix of the container's first line
  std::string rest;   // prefix of the lines after it
  bool used = false;
};

struct List {
  bool ordered = false;
  bool tight = false;
  // The number for the next item; it begins at the list's own start, so a list that starts at 3
  // goes on with 4.
  unsigned next = 1;
};

// Keeps the state between md4c's callbacks. Blocks nest strictly, so stack_ and lists_ are pushed
// on entering and popped on leaving, and Flush has to run before either changes: waiting text
// belongs to the containers that were open when it was gathered.
class Renderer {
 public:
  explicit Renderer(const MarkdownOptions& o) : opts_(o) {}

  // Prints what still waits in para_. The result ends in a single line break, or is empty when
  // nothing was printed.
  std::string Finish() {
    Flush();
    while (out_.ends_with("\n\n")) out_.pop_back();
    return out_;
  }

  // Returns 0 throughout, because md4c stops parsing on any other value. What detail points to
  // depends on type, so each cast must match its case.
  int EnterBlock(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: {
        // In a tight list md4c reports an item's text without a paragraph block around it, so that
        // text may still be waiting when a nested list opens.
        Flush();
        List l;
        l.ordered = type == MD_BLOCK_OL;
        if (l.ordered) {
          auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
          l.tight = d->is_tight != 0;
          l.next = d->start;
        } else {
          l.tight = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0;
        }
        if (!lists_.empty()) blank_ = false;  // a nested list follows its item's text
        lists_.push_back(l);
        break;
      }
      case MD_BLOCK_LI: {
        Flush();
        List& l = lists_.back();
        std::string bullet = l.ordered ? fmt::format("{}. ", l.next++) : "\u2022 ";
        // The item before left blank_ set when its text was flushed; clearing it puts tight items
        // on consecutive lines. The first item keeps it, so the list stays apart from the text
        // above.
        if (l.tight && !first_item_) blank_ = false;
        first_item_ = false;
        // The indent is measured in columns, not bytes: "10. " gives four spaces and the bullet
        // two, which lines wrapped text up with the item's first word.
        stack_.push_back({bullet, std::string(VisibleWidth(bullet), ' ')});
        break;
      }
      case MD_BLOCK_QUOTE:
        Flush();
        stack_.push_back({"\u2502 ", "\u2502 "});
        break;
      case MD_BLOCK_H:
        Flush();
        heading_ = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
        // The marks go through para_ like the text, so a level 2 heading wraps as one text
        // beginning with "## ".
        para_ = std::string(heading_, '#') + " ";
        if (opts_.styled) para_ = std::string(kBold) + para_;
        break;
      case MD_BLOCK_CODE:
        Flush();
        in_code_ = true;
        break;
      case MD_BLOCK_HR:
        Flush();
        Emit(std::string(std::min<size_t>(opts_.width, 40), '-'));
        blank_ = true;
        break;
      case MD_BLOCK_TR:
        row_.clear();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        para_.clear();
        break;
      default:
        if (type == MD_BLOCK_P || type == MD_BLOCK_TABLE) Flush();
        break;
    }
    return 0;
  }

  int LeaveBlock(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        Flush();
        lists_.pop_back();
        first_item_ = true;
        blank_ = true;
        break;
      case MD_BLOCK_LI:
        Flush();
        stack_.pop_back();
        break;
      case MD_BLOCK_QUOTE:
        Flush();
        stack_.pop_back();
        blank_ = true;
        break;
      case MD_BLOCK_H:
        // Has to come before Flush, which prints para_ and clears it; added later, the code would
        // land in the next text and this heading would stay bold.
        if (opts_.styled) para_ += kBoldOff;
        Flush();
        heading_ = 0;
        break;
      case MD_BLOCK_CODE: {
        in_code_ = false;
        // Code goes to Emit line by line without WrapLine, so its indentation, inner spaces and
        // long lines stay. One final line break is dropped first, since it would otherwise give an
        // extra empty line: "a\nb\n" prints two lines.
        std::string_view code = code_;
        if (code.ends_with('\n')) code.remove_suffix(1);
        size_t start = 0;
        while (start <= code.size()) {
          size_t nl = code.find('\n', start);
          std::string_view line = code.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
          Emit(opts_.styled ? fmt::format("    {}{}{}", kCode, line, kCodeOff) : fmt::format("    {}", line));
          if (nl == std::string_view::npos) break;
          start = nl + 1;
        }
        code_.clear();
        blank_ = true;
        break;
      }
      case MD_BLOCK_P:
        Flush();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        // Cells borrow para_ but are never flushed: each moves into row_, and the end of the row
        // prints them on one line as "| a | b |", unwrapped whatever the width.
        row_.push_back(para_);
        para_.clear();
        break;
      case MD_BLOCK_TR:
        Emit(fmt::format("| {} |", fmt::join(row_, " | ")));
        row_.clear();
        break;
      case MD_BLOCK_TABLE:
        blank_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  int EnterSpan(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM:
        if (opts_.styled) para_ += kItalic;
        break;
      case MD_SPAN_STRONG:
        if (opts_.styled) para_ += kBold;
        break;
      case MD_SPAN_CODE:
        para_ += opts_.styled ? std::string(kCode) : "`";
        break;
      case MD_SPAN_A: {
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        links_.emplace_back(d->href.text, d->href.size);
        // Marks where the link's text begins, so that LeaveSpan can look for the address in it.
        // One offset is enough, as markdown links do not nest.
        link_start_ = para_.size();
        if (opts_.styled) para_ += kUnder;
        break;
      }
      default:
        break;
    }
    return 0;
  }

  int LeaveSpan(MD_SPANTYPE type, void*) {
    switch (type) {
      case MD_SPAN_EM:
        if (opts_.styled) para_ += kItalicOff;
        break;
      case MD_SPAN_STRONG:
        if (opts_.styled) para_ += kBoldOff;
        break;
      case MD_SPAN_CODE:
        para_ += opts_.styled ? std::string(kCodeOff) : "`";
        break;
      case MD_SPAN_A: {
        if (opts_.styled) para_ += kUnderOff;
        std::string href = links_.empty() ? "" : links_.back();
        if (!links_.empty()) links_.pop_back();
        // The address is text like any other: its control characters are shown, never
        // obeyed.
        if (opts_.styled) href = VisibleControls(href);
        std::string shown = para_.substr(std::min(link_start_, para_.size()));
        // The address is added only when the link's text does not already show it: the text
        // "guide" for guide.html becomes "guide (guide.html)", while an address written out as its
        // own text is not repeated. Both went through VisibleControls when styled, so they compare
        // alike.
        if (!href.empty() && shown.find(href) == std::string::npos) para_ += fmt::format(" ({})", href);
        break;
      }
      default:
        break;
    }
    return 0;
  }

  int Text(MD_TEXTTYPE type, std::string_view raw) {
    // On a terminal the text's own control characters are shown, never obeyed.
    std::string safe = opts_.styled ? VisibleControls(raw) : std::string(raw);
    std::string_view text = safe;
    // Code is kept apart from para_ until its block ends, so neither wrapping nor the break and
    // entity rules below touch it.
    if (in_code_) {
      code_ += text;
      return 0;
    }
    switch (type) {
      case MD_TEXT_SOFTBR:
        // A line break put into para_ is a hard one: Flush splits there before it wraps.
        para_ += opts_.line_breaks ? '\n' : ' ';
        break;
      case MD_TEXT_BR:
        para_ += '\n';
        break;
      case MD_TEXT_NULLCHAR:
        para_ += "\uFFFD";
        break;
      // These five become their characters; any other entity, such as &copy;, stays as written.
      case MD_TEXT_ENTITY:
        if (text == "&amp;") para_ += '&';
        else if (text == "&lt;") para_ += '<';
        else if (text == "&gt;") para_ += '>';
        else if (text == "&quot;") para_ += '"';
        else if (text == "&nbsp;") para_ += ' ';
        else para_ += text;
        break;
      default:
        para_ += text;
        break;
    }
    return 0;
  }

 private:
  // Marks the containers as used, so it must run exactly once for each printed line. An item
  // inside a quote gets "│ • " on its first line and "│   " on the next.
  std::string Prefix() {
    std::string p;
    for (auto& c : stack_) {
      p += c.used ? c.rest : c.first;
      c.used = true;
    }
    return p;
  }

  void Emit(const std::string& line) {
    // A blank line is owed through blank_ and written only when another line follows. That lets a
    // later block cancel it and keeps the output from starting with one. Two paragraphs in a quote
    // print "│ one", "│", "│ two"; a quote that has printed nothing yet puts no bar on the line
    // above it.
    if (blank_ && !out_.empty()) {
      std::string p;
      for (const auto& c : stack_) {
        if (c.first == "\u2502 " && c.used) p += c.rest;  // a quote keeps its bar inside
      }
      while (p.ends_with(' ')) p.pop_back();
      out_ += p + "\n";
    }
    blank_ = false;
    std::string line_out = Prefix() + line;
    while (line_out.ends_with(' ')) line_out.pop_back();
    out_ += line_out + "\n";
  }

  // Wraps the gathered inline text into lines that fit, at spaces.
  void Flush() {
    // With nothing to show it returns before blank_ is set, so the many calls at block borders add
    // no blank lines of their own.
    if (para_.empty() || (heading_ == 0 && VisibleWidth(para_) == 0 && para_.find('\n') == std::string::npos)) {
      para_.clear();
      return;
    }
    size_t indent = 0;
    for (const auto& c : stack_) indent += VisibleWidth(c.rest);
    // Wrapped text gets at least 20 columns, even past the width: width 100 inside one quote
    // leaves 98, but width 30 with an indent of 12 gives 20 and not 18.
    size_t room = opts_.width > indent + 20 ? opts_.width - indent : 20;
    size_t start = 0;
    while (start <= para_.size()) {
      size_t nl = para_.find('\n', start);
      std::string_view hard =
          std::string_view(para_).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      WrapLine(hard, room);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    para_.clear();
    blank_ = true;
  }

  // Fills lines greedily; runs of spaces shrink to one, and a word wider than room stands unbroken
  // on its own line. With room 20, words of 12 and 7 columns share a line (12 + 1 + 7 = 20), and a
  // third of 3 starts the next.
  void WrapLine(std::string_view text, size_t room) {
    std::string line;
    size_t width = 0;
    size_t i = 0;
    bool any = false;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') ++i;
      size_t s = i;
      while (i < text.size() && text[i] != ' ') ++i;
      std::string_view word = text.substr(s, i - s);
      if (word.empty()) break;
      size_t w = VisibleWidth(word);
      if (width > 0 && width + 1 + w > room) {
        Emit(line);
        line.clear();
        width = 0;
      }
      if (width > 0) {
        line += ' ';
        ++width;
      }
      line += word;
      width += w;
      any = true;
    }
    // A text without words still prints a line, so two hard breaks in a row leave an empty one
    // between their neighbours.
    if (any || line.empty()) Emit(line);
  }

  MarkdownOptions opts_;
  std::string out_;
  // Inline text gathered so far, escapes included, with '\n' for hard breaks.
  std::string para_;
  std::string code_;
  std::vector<std::string> row_;
  std::vector<Container> stack_;
  std::vector<List> lists_;
  std::vector<std::string> links_;
  size_t link_start_ = 0;
  unsigned heading_ = 0;
  bool in_code_ = false;
  // Whether a blank line is owed before the next printed line.
  bool blank_ = false;
  bool first_item_ = true;
};

// md4c's parser, loaded on the first rendering: most commands render no markdown, and
// a library loaded at start-up costs every run its mapping and relocations.
using ParseFn = int (*)(const MD_CHAR*, MD_SIZE, const MD_PARSER*, void*);
constexpr const char* kMd4cLibrary = "libmd4c.so.0";

base::Result<ParseFn> Md4cParser() {
  // Set once, on the first call, and a failure is kept too: later calls return the same error
  // without trying to load again.
  static const base::Result<ParseFn> parse = []() -> base::Result<ParseFn> {
    auto lib = platform::SharedLibrary::Open(kMd4cLibrary);
    if (!lib) return base::Fail(fmt::format("markdown: {}", lib.error().message()));
    void* fn = lib->Symbol("md_parse");
    if (!fn) return base::Fail(fmt::format("markdown: {} has no md_parse", kMd4cLibrary));
    return reinterpret_cast<ParseFn>(fn);
  }();
  return parse;
}

// Runs md4c over the text with the given callbacks on `user`; false when the parser
// cannot be loaded or refuses the text.
struct ParseHooks {
  // The defaults do nothing, so a caller sets only the hooks it needs. They are plain function
  // pointers and cannot capture, which is why state travels through user.
  int (*enter_block)(MD_BLOCKTYPE, void*, void*) = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  int (*leave_block)(MD_BLOCKTYPE, void*, void*) = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  int (*text)(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) = [](MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) {
    return 0;
  };
};

bool ParseBlocks(std::string_view markdown, const ParseHooks& hooks, void* user) {
  MD_PARSER parser{};
  // Keep these flags equal to those in RenderMarkdown, or the probes would see other blocks than
  // the ones drawn.
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_NOHTML;
  parser.enter_block = hooks.enter_block;
  parser.leave_block = hooks.leave_block;
  parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  parser.text = hooks.text;
  auto parse = Md4cParser();
  return parse && (*parse)(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, user) == 0;
}

// Where a line added after a text lands: the blocks around it, inside out.
struct TailProbe {
  static constexpr std::string_view kMark = "qvtailmark7f3c";
  // A stack with the outermost block first; at_mark is its copy from the moment the mark's text
  // arrived, since open is empty again once parsing ends.
  std::vector<MD_BLOCKTYPE> open;
  std::vector<MD_BLOCKTYPE> at_mark;
  // Zero for an indented code block, which has no fence to close.
  char fence = 0;       // the fence character of the innermost code block
  char mark_fence = 0;  // ... when the mark was seen
  bool seen = false;
};

}  // namespace

bool OpensWithParagraph(std::string_view markdown) {
  struct First {
    // No block type is negative, so -1 means none seen yet. The document block is skipped below
    // because it surrounds every text.
    int type = -1;
  } first;
  ParseHooks hooks;
  hooks.enter_block = [](MD_BLOCKTYPE t, void*, void* u) {
    auto* f = static_cast<First*>(u);
    if (t != MD_BLOCK_DOC && f->type == -1) f->type = t;
    return 0;
  };
  if (!ParseBlocks(markdown, hooks, &first)) return true;
  return first.type == -1 || first.type == MD_BLOCK_P;
}

// Adds a marker line to a copy of the text and lets the parser say where it lands. After "> a" the
// marker continues the quote's paragraph, so at_mark holds the quote and the paragraph and the
// answer is a line break; after a heading it is a paragraph of its own and nothing is needed.
std::string MarkdownCloser(std::string_view markdown) {
  TailProbe probe;
  std::string text(markdown);
  text += '\n';
  text += TailProbe::kMark;
  ParseHooks hooks;
  hooks.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    auto* p = static_cast<TailProbe*>(u);
    if (t == MD_BLOCK_DOC) return 0;
    p->open.push_back(t);
    if (t == MD_BLOCK_CODE) p->fence = static_cast<MD_BLOCK_CODE_DETAIL*>(d)->fence_char;
    return 0;
  };
  hooks.leave_block = [](MD_BLOCKTYPE t, void*, void* u) {
    auto* p = static_cast<TailProbe*>(u);
    if (t != MD_BLOCK_DOC && !p->open.empty()) p->open.pop_back();
    return 0;
  };
  hooks.text = [](MD_TEXTTYPE, const MD_CHAR* s, MD_SIZE n, void* u) {
    auto* p = static_cast<TailProbe*>(u);
    if (std::string_view(s, n).find(TailProbe::kMark) != std::string_view::npos) {
      p->at_mark = p->open;
      p->mark_fence = p->fence;
      p->seen = true;
    }
    return 0;
  };
  if (!ParseBlocks(text, hooks, &probe) || !probe.seen) return "";
  const auto& at = probe.at_mark;
  if (std::find(at.begin(), at.end(), MD_BLOCK_CODE) != at.end() && probe.mark_fence != 0) {
    // A closing fence at least as long as the opening one: the longest run of its
    // character in the text.
    size_t longest = 3, run = 0;
    for (char c : markdown) {
      run = c == probe.mark_fence ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // The fence must start on a line of its own, hence the line break when the text lacks one. If
    // four backticks open the block and three stand inside it, longest is 4; three would be read
    // as more code.
    return fmt::format("{}{}\n", markdown.ends_with('\n') ? "" : "\n", std::string(longest, probe.mark_fence));
  }
  // Only a paragraph outside any container passes; one inside a list or quote has further entries
  // in at and gets the line break.
  if (at.size() == 1 && at[0] == MD_BLOCK_P) return "";
  return at.empty() ? "" : "\n";
}

base::Result<std::string> RenderMarkdown(std::string_view markdown, const MarkdownOptions& opts) {
  Renderer r(opts);
  MD_PARSER parser{};
  // md4c refuses a parser whose abi_version is not 0.
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_NOHTML;
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->EnterBlock(t, d); };
  parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->LeaveBlock(t, d); };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->EnterSpan(t, d); };
  parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->LeaveSpan(t, d); };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* text, MD_SIZE size, void* u) {
    return static_cast<Renderer*>(u)->Text(t, std::string_view(text, size));
  };
  auto parse = Md4cParser();
  if (!parse) return base::Fail(parse.error());
  // The callbacks run during this call and write into r, so Finish may be called only after it;
  // when parsing fails, what was drawn so far is dropped with r.
  if ((*parse)(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &r) != 0) {
    return base::Fail("markdown: cannot parse the text");
  }
  return r.Finish();
}

}  // namespace quorvane::tui
