/*
 * Turns timeline entries into styled terminal rows. RenderTimeline stacks the blocks of its
 * entries, and RenderTimelineItem picks the command or the event form by the entry's Kind; both
 * forms draw captured output through RenderTimelineOutput. An entry is only read here, so its
 * Status, Expanded and Truncated fields must be up to date before the call. Headings, details and
 * commands are flattened to one line and cut by display columns, while output lines are capped by
 * code points. A width of zero or less leaves the heading row uncut.
 */
#include "tui/timeline_view.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "tui/kit/text.hpp"
#include "tui/lines.hpp"
#include "tui/style.hpp"

namespace quorvane::tui {

namespace {

std::string JoinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The output without its trailing line breaks.
std::string_view OutputText(const TimelineItem& item) {
  // The view points into the entry's Output and holds only while that string is unchanged.
  std::string_view out = item.Output;
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return out;
}

// A piece cut to `n` columns in its middle ("cwd=/home/…/project"), so its start and
// its end both stay.
std::string ShortenMiddle(std::string_view text, size_t n) {
  const auto clusters = kit::Clusters(text);
  // One column is set aside for the ellipsis: n = 12 gives 6 columns for the head and 5 for the
  // tail, so "abcdefghijklmnopqrst" becomes "abcdef…pqrst".
  const size_t head_room = n / 2, tail_room = n > head_room + 1 ? n - head_room - 1 : 0;
  size_t head_end = 0, used = 0;
  for (const kit::ClusterSpan& c : clusters) {
    size_t w = static_cast<size_t>(kit::StringWidth(text.substr(c.begin, c.end - c.begin)));
    // A wide cluster that does not fit is left out whole, so the result may be a column short but
    // never too wide.
    if (used + w > head_room) break;
    used += w;
    head_end = c.end;
  }
  size_t tail_begin = text.size();
  used = 0;
  // Stopping at head_end keeps the tail from repeating clusters the head already took.
  for (auto it = clusters.rbegin(); it != clusters.rend() && it->begin >= head_end; ++it) {
    size_t w = static_cast<size_t>(kit::StringWidth(text.substr(it->begin, it->end - it->begin)));
    if (used + w > tail_room) break;
    used += w;
    tail_begin = it->begin;
  }
  return std::string(text.substr(0, head_end)) + "…" + std::string(text.substr(tail_begin));
}

// Wide enough for any text: CutToWidth then only puts the text on one line.
constexpr int kWhole = std::numeric_limits<int>::max();
// The mark of a command that ran in the sandbox, before its line.
constexpr std::string_view kSandboxMark = "[sandbox] ";

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as part of a word, so a name
// with accented letters is not split at them.
bool PathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// `piece` stands in `text` as a whole: not as part of a longer word or path ("/x/y" in
// "ls /x/y", not "a" in "Read").
bool HoldsWhole(std::string_view text, std::string_view piece) {
  if (piece.empty()) return false;
  // Each occurrence is tried, since the first may sit inside a longer word while a later one
  // stands alone.
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
    const size_t end = at + piece.size();
    // An edge is clean at the end of the text, or when either of the two characters meeting there
    // is not a path character. "src/a" is not held by "src/ab": the "a" at its end meets a "b".
    const bool open = at == 0 || !PathChar(text[at - 1]) || !PathChar(piece.front());
    const bool close = end == text.size() || !PathChar(text[end]) || !PathChar(piece.back());
    if (open && close) return true;
  }
  return false;
}

}  // namespace

// Flattens, neutralises, measures and only then cuts, so the width is that of the text really
// drawn. "abcdef" in 4 cells gives "abc…".
std::string CutToWidth(std::string_view text, int cells) {
  std::string flat(text);
  for (size_t at = flat.find('\n'); at != std::string::npos; at = flat.find('\n', at)) {
    // A line break, with the carriage return before it, reads as one blank.
    size_t from = at > 0 && flat[at - 1] == '\r' ? at - 1 : at;
    // "\r\n" shrinks to a single blank, so the search has to resume from the replacement and not
    // from the old offset.
    flat.replace(from, at + 1 - from, " ");
    at = from + 1;
  }
  std::string line = kit::Neutralise(flat);
  // The clamp lets an empty text pass through unchanged even when the caller's arithmetic gave a
  // negative width.
  if (kit::StringWidth(line) <= std::max(cells, 0)) return line;
  if (cells <= 0) return "";
  const int room = cells - 1;  // the ellipsis fills one cell
  int used = 0;
  size_t end = 0;
  for (const kit::ClusterSpan& c : kit::Clusters(line)) {
    // Cuts only between clusters, so neither a wide character nor a letter with combining marks is
    // split.
    if (used + c.width > room) break;
    used += c.width;
    end = c.end;
  }
  return line.substr(0, end) + "…";
}

// Counts code points, not columns. The ellipsis is one of the `n`: with n = 12 a longer text keeps
// at most 11 code points, fewer if the next cluster would not fit whole.
std::string TruncateRunes(std::string_view text, size_t n) {
  if (base::RuneCount(text) <= n) return std::string(text);
  const size_t room = n > 0 ? n - 1 : 0;
  size_t runes = 0, end = 0;
  for (const kit::ClusterSpan& c : kit::Clusters(text)) {
    size_t r = base::RuneCount(text.substr(c.begin, c.end - c.begin));
    if (runes + r > room) break;
    runes += r;
    end = c.end;
  }
  return std::string(text.substr(0, end)) + "…";
}

std::string StatusLabel(std::string_view status) {
  if (status == "failed") return "Failed";
  if (status == "killed") return "Killed";
  if (status == "aborted") return "Aborted";
  if (status == "running") return "Running";
  if (status == "timeout") return "Timed out";
  if (status == "completed" || status == "succeeded") return "Ran";
  if (status == "waiting_input") return "Waiting";
  // A status without a label of its own is shown as it came.
  return std::string(status);
}

kit::Block RenderTimelineOutput(const TimelineItem& item) {
  const auto& S = style::Styles();
  Lines out;
  std::string_view text = OutputText(item);
  if (text.empty()) {
    // Only a successful end states that there was no output. In other states the block stays
    // empty, which the callers test before adding it.
    if (item.Status == "succeeded" || item.Status == "completed") out.Add("  ").Add("(no output)", S.DetailStyle).Add("\n");
    return out.Take();
  }
  // Only the lines shown are cut out of the text: a collapsed block of a long output
  // never splits all of it.
  std::vector<std::string_view> shown;
  // Trailing line breaks are already gone, so breaks plus one is the true number of lines.
  size_t count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  size_t hidden = 0;
  // `k` must not exceed `count`; past the last line it would add empty rows.
  auto first = [&](size_t k) {
    std::string_view rest = text;
    for (size_t i = 0; i < k; ++i) {
      size_t nl = rest.find('\n');
      shown.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  };
  if (!item.Expanded && count >= 6) {
    hidden = count - 5;
    if (count > 10) {
      first(3);
      // More than ten lines means both line breaks exist, so neither search can fail and `cut - 1`
      // cannot wrap.
      size_t cut = text.rfind('\n');
      size_t before = text.rfind('\n', cut - 1);
      shown.push_back(text.substr(before + 1, cut - before - 1));
      shown.push_back(text.substr(cut + 1));
    } else {
      first(5);
    }
  } else {
    first(count);
  }
  const bool failed = item.Status == "failed" || item.Status == "killed" || item.Status == "timeout";
  const kit::CellStyle body = failed ? kit::CellStyle{.fg = style::Colors().ColorError} : S.TimelineMutedStyle.Look();
  out.Add("  ┌ output", S.GutterStyle).Add("\n");
  // The cap of 500 code points keeps one enormous line from flooding the block, expanded or not.
  for (std::string_view line : shown) out.Add("  │ ", S.GutterStyle).Add(TruncateRunes(line, 500), body).Add("\n");
  if (hidden > 0 || item.Truncated) {
    out.Add("  │ ", S.GutterStyle)
        .Add(fmt::format("+{} lines hidden, ctrl+r to expand{}", hidden, item.Truncated ? ", truncated" : ""),
             S.DetailStyle)
        .Add("\n");
  }
  out.Add("  └", S.GutterStyle).Add("\n");
  return out.Take();
}

kit::Block RenderEventTimelineItem(const TimelineItem& item, int width) {
  const auto& S = style::Styles();
  const std::string& st = item.Status;
  std::string_view mark = "•";
  const kit::Style* look = &S.TimelineMutedStyle;
  if (st == "failed" || st == "aborted") {
    mark = "x";
    look = &S.TimelineErrorStyle;
  } else if (st == "completed" || st == "succeeded") {
    mark = "✓";
    look = &S.SuccessStyle;
  } else if (st == "running") {
    look = &S.RunningStyle;
  }
  const std::string title = FirstNonEmpty({item.Title, item.Section, "Event"});
  std::string heading = CutToWidth(title, kWhole);

  // Each piece names something the heading and the pieces before it do not: a command's
  // summary often holds the path it works on, the detail of an unclassified tool is its
  // summary, and the summary of a tool called without arguments is its name.
  std::vector<std::string> details;
  // Compares with the uncut title, because the heading may still be shortened further down. Pieces
  // added earlier win, so the order of the calls below decides which duplicate is dropped.
  auto add_detail = [&details, &title](std::string piece) {
    if (base::TrimSpace(piece) == base::TrimSpace(title)) return;
    for (const std::string& kept : details) {
      if (HoldsWhole(kept, piece)) return;
    }
    details.push_back(std::move(piece));
  };
  if (!item.Detail.empty()) add_detail(item.Detail);
  if (!item.Path.empty()) {
    add_detail(item.LineRange.empty() ? item.Path : item.Path + " " + item.LineRange);
  } else if (!item.LineRange.empty()) {
    add_detail(item.LineRange);
  }
  // The argument summary stands in only when no path is known, and raw JSON or planning text is
  // kept out of the row.
  if (item.Path.empty() && !item.Command.empty() && !LooksRawSystemText(item.Command)) add_detail(item.Command);
  std::string detail = CutToWidth(JoinWith(details, " "), kWhole);

  std::vector<std::string> figures;
  if (item.DurationMs > 0) figures.push_back(base::FormatTimelineDuration(item.DurationMs));
  if (!item.AffectedFiles.empty()) figures.push_back(fmt::format("{} files", item.AffectedFiles.size()));
  const std::string figure = JoinWith(figures, " • ");

  // The row fits the width: the detail gives way first, then the heading; the figures
  // stay whole.
  if (width > 0) {
    // The 1 is the blank after the mark; the figures likewise cost one blank more than their
    // width.
    int room = width - kit::StringWidth(mark) - 1;
    if (!figure.empty()) room -= 1 + kit::StringWidth(figure);
    const int heading_cells = kit::StringWidth(heading);
    // The 2 is a blank plus at least one cell of detail. At width 40 with "2 files" the room is 40
    // - 2 - 8 = 30; the heading "Explored" takes 8 and the detail gets 30 - 8 - 1 = 21.
    if (detail.empty() ? heading_cells <= room : heading_cells + 2 <= room) {
      detail = CutToWidth(detail, room - heading_cells - 1);
    } else {
      detail.clear();
      // At least one cell is asked for even when the figures use up the row, so a heading never
      // vanishes entirely.
      heading = CutToWidth(heading, std::max(1, room));
    }
  }

  Lines out;
  out.Add(mark, *look).Add(" ").Add(heading, S.UserStyle);
  if (!detail.empty()) out.Add(" ").Add(detail, S.DetailStyle);
  if (!figure.empty()) out.Add(" ").Add(figure, S.DetailStyle);

  if (!item.Error.empty()) out.Add("\n  ").Add(item.Error, S.TimelineErrorStyle);
  // The same condition as in ShowsOutputBlock, so a tool entry draws its output exactly when it
  // can be expanded.
  if (item.Status == "failed") {
    kit::Block block = RenderTimelineOutput(item);
    if (!block.Empty()) {
      out.Add("\n");
      out.AddBlock(block);
      // The output block ends its own last row. Without one, the row above still needs the line
      // break added below.
      return out.Take();
    }
  }
  out.Add("\n");
  return out.Take();
}

kit::Block RenderCommandTimelineItem(const TimelineItem& item, int width) {
  const auto& S = style::Styles();
  // An entry that has no status yet is drawn as running.
  const std::string status = FirstNonEmpty({item.Status, "running"});
  std::string_view mark = "•";
  const kit::Style* look = &S.RunningStyle;
  if (status == "failed" || status == "killed" || status == "timeout") {
    mark = "x";
    look = &S.TimelineErrorStyle;
  } else if (status == "aborted") {
    mark = "!";
    look = &S.WarningStyle;
  } else if (status == "completed" || status == "succeeded") {
    mark = "✓";
    look = &S.SuccessStyle;
  }
  const std::string label = StatusLabel(status);
  // A command that ran in the sandbox says so before its line.
  const std::string_view sandbox = item.Sandboxed ? kSandboxMark : std::string_view();
  std::string command(base::TrimSpace(item.Command));
  if (command.empty()) command = "(command)";
  // The 2 covers the blanks after the mark and the label; the sandbox mark brings its own. At
  // width 40 a "✓ Ran" row leaves 40 - 1 - 3 - 2 = 34 columns for the command, or 24 with the
  // mark.
  const int command_cells = width - kit::StringWidth(mark) - kit::StringWidth(label) - kit::StringWidth(sandbox) - 2;
  command = CutToWidth(command, width > 0 ? std::max(1, command_cells) : kWhole);

  Lines out;
  out.Add(mark, *look).Add(" ").Add(label, S.TimelineCommandStyle).Add(" ");
  if (!sandbox.empty()) out.Add(sandbox, S.DetailStyle);
  out.Add(command, S.UserStyle);
  out.Add("\n");

  std::vector<std::string> meta;
  if (!item.Cwd.empty()) meta.push_back("cwd=" + item.Cwd);
  if (!item.Shell.empty()) meta.push_back("shell=" + item.Shell);
  if (!item.Source.empty()) meta.push_back("source=" + item.Source);
  if (!item.Stream.empty() && item.Stream != "stdout") meta.push_back("stream=" + item.Stream);
  if (item.ProcessID > 0) meta.push_back(fmt::format("pid={}", item.ProcessID));
  if (!item.TerminalID.empty()) meta.push_back("terminal=" + TruncateRunes(item.TerminalID, 12));
  if (item.DurationMs > 0) meta.push_back(base::FormatTimelineDuration(item.DurationMs));
  // A code is shown only once the command has completed, and zero is left out because the status
  // already tells of success.
  if (item.CompletedAt > 0 && item.ExitCode != 0) meta.push_back(fmt::format("exit={}", item.ExitCode));
  if (!item.ExitSignal.empty()) meta.push_back("signal=" + item.ExitSignal);
  if (!item.LogFile.empty()) meta.push_back("log=" + item.LogFile);
  // The pieces fill as many rows as they need, so the last ones (the exit code, the
  // signal) are never pushed off the right edge by a long folder.
  const size_t room = static_cast<size_t>(std::max(12, width - 2));
  std::string row;
  for (std::string& piece : meta) {
    // Has to come before the row test: once no piece is wider than a row, starting a new row is
    // always enough to make it fit.
    if (static_cast<size_t>(kit::StringWidth(piece)) > room) piece = ShortenMiddle(piece, room);
    // The 3 is the width of " • ". With room for 38 columns, a row of 20 and a piece of 16 would
    // need 39, so the piece starts the next row.
    if (!row.empty() && static_cast<size_t>(kit::StringWidth(row)) + 3 + kit::StringWidth(piece) > room) {
      out.Add("  ").Add(row, S.DetailStyle).Add("\n");
      row.clear();
    }
    if (!row.empty()) row += " • ";
    row += piece;
  }
  // The loop writes a row only when the next piece overflows it, so the last one is still pending
  // here.
  if (!row.empty()) out.Add("  ").Add(row, S.DetailStyle).Add("\n");

  if (!item.Error.empty()) out.Add("  ").Add(item.Error, S.TimelineErrorStyle).Add("\n");
  kit::Block block = RenderTimelineOutput(item);
  if (!block.Empty()) out.AddBlock(block);
  return out.Take();
}

kit::Block RenderTimelineItem(const TimelineItem& item, int width) {
  if (item.Kind == "command") return RenderCommandTimelineItem(item, width);
  if (item.Kind == "event") return RenderEventTimelineItem(item, width);
  // An entry of another kind draws nothing.
  return {};
}

kit::Block RenderTimeline(const std::vector<TimelineItemRef>& items, int width) {
  kit::Block out;
  for (const auto& item : items) {
    // Every reference in the list must be set, as it is used without a check.
    kit::Block b = RenderTimelineItem(*item, width);
    for (auto& r : b.rows) out.rows.push_back(std::move(r));
    // The rows are moved in directly, so the block's width has to be kept by hand as the widest
    // one seen.
    out.width = std::max(out.width, b.width);
  }
  return out;
}

}  // namespace quorvane::tui
