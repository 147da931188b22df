// The timeline's rendering under the conversation: one heading line per tool entry or
// notice, a heading and a metadata line per command, and a framed output block that
// shows long output collapsed to five lines until ctrl+r expands it.
//
//   kit::Block b = RenderTimeline(model.Timeline, model.TerminalWidth - 4);
//
// Every field passes the neutraliser (tui/lines.hpp). A heading row is one row at most
// `width` cells wide: its text is cut by cells, at a grapheme cluster's end, with "…",
// while its figures (the duration, the number of files) always stay whole at its end.
// The other rows are never wrapped here: a row wider than the screen (an output line)
// is clipped by the scrollback.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui/kit/block.hpp"
#include "tui/timeline.hpp"

namespace quorvane::tui {

// Every entry in order; empty for no entries.
kit::Block RenderTimeline(const std::vector<TimelineItemRef>& items, int width);
// One entry, by its kind.
kit::Block RenderTimelineItem(const TimelineItem& item, int width);
// A tool entry or notice; its heading row fits `width` cells (no cut at 0 or less). The
// row names its target once: a path or argument summary that the detail already holds
// is not repeated.
kit::Block RenderEventTimelineItem(const TimelineItem& item, int width);
// A command entry; its heading row fits `width` cells (no cut at 0 or less).
kit::Block RenderCommandTimelineItem(const TimelineItem& item, int width);
// The framed output block, or empty.
kit::Block RenderTimelineOutput(const TimelineItem& item);

// More than n code points become the first n-1 and "…", cut at a grapheme cluster's
// end (so a cluster is never split; the result may then hold fewer).
std::string TruncateRunes(std::string_view text, size_t n);
// The text in at most `cells` cells, on one line: line breaks read as blanks, and a
// longer text becomes its first whole clusters and "…" (only "…" at one cell, nothing
// at none). Measured as the neutraliser shows it (a tab fills four cells).
std::string CutToWidth(std::string_view text, int cells);
// The word a command's status shows as ("Ran", "Timed out", ...).
std::string StatusLabel(std::string_view status);

}  // namespace quorvane::tui
