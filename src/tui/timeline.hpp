// The timeline under the conversation: one entry per shell command the agent ran, one
// per tool call and one per notice (context fill, checkpoints, queue, usage, errors).
// The events of one command or tool call arrive several times (started, output,
// finished); the model folds them into one entry by its key (Model::ApplyCommandEvent,
// Model::ApplyToolLifecycleEvent), keeping the most useful value of every field. This
// header holds the entry and the pure helpers of that folding; the rendering is in
// timeline_view.hpp.
//
//   TimelineItem& e = *model.CommandItems.at("call-1");
//   e.Output;      // everything the command printed, at most kOutputKeep bytes of it
//   e.Revision;    // bumped by every change, so renderings know when they are stale
//
// Entries are never removed; a long session stays bounded because a command entry keeps
// at most kOutputKeep bytes of output (its first lines and its newest) and sets
// Truncated when it cuts; the command's log file keeps everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/events.hpp"

namespace quorvane::tui {

struct PieceSlot;

struct TimelineItem {
  std::string Kind;       // "command", or "event" for tool entries and notices
  std::string ID;         // merge key, or the notice's id
  std::string ToolUseID;  // as first received
  std::string Section;
  std::string Title;
  std::string Detail;
  std::string Status;
  std::string Command;  // a tool entry's argument summary
  std::string Cwd;
  std::string Shell;
  std::string Path;
  std::string LineRange;  // "L<n>-L<m>"
  std::string Output;
  std::string Error;
  int64_t ExitCode = 0;
  std::string Stream;
  int64_t Sequence = 0;
  std::string Source;
  bool Background = false;
  int64_t ProcessID = 0;
  std::string TerminalID;
  std::string LogFile;
  std::string StdoutPreview;
  std::string StderrPreview;
  std::string ExitSignal;
  int64_t DurationMs = 0;
  int64_t StartedAt = 0;
  int64_t CompletedAt = 0;
  bool Truncated = false;
  bool Sandboxed = false;  // a command that ran in the sandbox
  bool Expanded = false;
  std::vector<std::string> AffectedFiles;

  // Bytes at the start of Output that are its first lines, kept once the output had to
  // be cut (0 until then).
  size_t OutputHead = 0;
  uint64_t Revision = 0;
  // The entry's rendering in the scrollback.
  std::shared_ptr<PieceSlot> Slot;
};

using TimelineItemRef = std::shared_ptr<TimelineItem>;

// What a command entry keeps of its output: the first lines (up to kOutputHeadKeep
// bytes) and the newest, kOutputKeep bytes in all.
inline constexpr size_t kOutputKeep = 256 * 1024;
inline constexpr size_t kOutputHeadKeep = 64 * 1024;

// Appends to a command entry's output, cutting its middle once it grows past
// kOutputKeep (whole lines where there are line breaks, never inside a code point).
void AppendCommandOutput(TimelineItem& item, std::string_view text);

// The first text that is not blank once trimmed, returned untrimmed; empty with none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// An output chunk as it is appended to its entry: on "stderr", every line that is not
// blank gets the prefix "[stderr] ".
std::string FormatCommandOutputChunk(const protocol::CommandEvent& ev);

struct ToolHeading {
  std::string Section, Title, Detail;
};
// The heading of a tool entry, from the tool's name and argument summary; `entry` holds
// the entry's values before this event.
ToolHeading ClassifyToolLifecycleEvent(const TimelineItem& entry, const protocol::ToolLifecycleEvent& ev);

// The entry shows an output block that ctrl+r can expand: a command with output, or a
// failed tool entry with output.
bool ShowsOutputBlock(const TimelineItem& item);

// True when any needle occurs in the text (case-sensitive).
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles);
// "L<a>-L<b>" from the first line range ("L10:L20", "l3 - 7"); empty when there is none.
std::string NormalizeLineRange(std::string_view text);
// A file path in a tool's argument summary or output ("path=src/app.go", "open
// README.md, then"); empty when there is none or the text is raw system text.
std::string ExtractPath(std::string_view text);
// Internal planning or task-boundary chatter, or raw JSON.
bool LooksRawSystemText(std::string_view text);
// A progress record the history does not show: its event, task name, status or summary
// looks raw.
bool ShouldHideTaskProgress(const protocol::TaskProgress& p);

// The first worker id ("agent-" and hexadecimal digits) in a text, or "".
std::string WorkerIDIn(std::string_view text);

}  // namespace quorvane::tui
