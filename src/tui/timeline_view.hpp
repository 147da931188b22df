// The timeline's rendering under the conversation: one heading line per tool entry or
// notice, a heading and a metadata line per command, and a framed output block that
// shows long output collapsed to five lines until ctrl+r expands it.
//
//   kit::Block b = RenderTimeline(model.Timeline, model.TerminalWidth - 4);
//
// Every field passes the neutraliser (tui/lines.hpp). Cuts count code points but never
// end inside a grapheme cluster. Rows are never wrapped here: a row wider than the
// screen is clipped by the scrollback.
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
// A tool entry or notice.
kit::Block RenderEventTimelineItem(const TimelineItem& item);
// A command entry; its command is cut to width - 18 characters when the width is above 40.
kit::Block RenderCommandTimelineItem(const TimelineItem& item, int width);
// The framed output block, or empty.
kit::Block RenderTimelineOutput(const TimelineItem& item);

// More than n code points become the first n-1 and "…", cut at a grapheme cluster's
// end (so a cluster is never split; the result may then hold fewer).
std::string TruncateRunes(std::string_view text, size_t n);
// The word a command's status shows as ("Ran", "Timed out", ...).
std::string StatusLabel(std::string_view status);

}  // namespace quorvane::tui
