// Text as a terminal shows it: user-perceived characters (grapheme clusters) with the
// number of cells each fills, and the neutraliser that turns text from outside (model
// answers, command output, file names) into text that cannot drive the terminal.
//
//   std::string safe = kit::Neutralise(answer);      // no control byte left
//   int cols = kit::StringWidth(safe);               // "日本" is 4, "é" (e + U+0301) is 1
//   kit::ForEachGrapheme(safe, [](const kit::Grapheme& g) { ... });
//
// Widths follow utf8proc per cluster: East Asian wide and emoji clusters fill two cells,
// combining marks ride on their base, a variation selector 16 makes its cluster two
// cells. A cluster that would fill no cell is shown on a dotted circle when it starts
// with a combining mark and dropped otherwise (format characters), so every cluster
// handed out fills one or two cells and no terminal can disagree about where it ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tui::kit {

struct Grapheme {
  std::string_view text;  // the cluster's bytes (may be a replacement, see above)
  int width = 1;          // 1 or 2
};

// Calls `fn` for every cluster of `text`, in order. Ill-formed UTF-8 yields U+FFFD, one
// per bad byte. Control characters are not expected here (Neutralise first); each one
// that reaches this function is handed out as its control picture.
void ForEachGrapheme(std::string_view text, const std::function<void(const Grapheme&)>& fn);

// The clusters of text as it was typed (not neutralised): byte ranges and the cells each
// fills once neutralised (a tab four, a control character one, a format character
// none). For editing: cursors move from one cluster boundary to the next.
struct ClusterSpan {
  size_t begin = 0, end = 0;
  int width = 0;
};
std::vector<ClusterSpan> Clusters(std::string_view text);

// Cells the text fills on one line: the sum of its clusters' widths.
int StringWidth(std::string_view text);

// Text from outside made safe to show: C0 controls but the line break, and DEL, become
// their control pictures (ESC shows as "␛", NUL as "␀"); a tab becomes four blanks; C1
// controls and ill-formed UTF-8 become "�". Everything else is kept.
std::string Neutralise(std::string_view text);

// True when `text` holds no C0 control but the line break, no DEL and no C1 control.
bool IsNeutral(std::string_view text);

}  // namespace quorvane::tui::kit
