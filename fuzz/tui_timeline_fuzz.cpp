// Fuzz target: agent events on their way into the UI's timeline. The input's pieces
// (split at NUL bytes) become a command's text and output chunks, a tool call's name,
// argument summary and output, and a notice; whatever they hold, the folded entries
// render at any width into neutral cells, cuts end on code points, a line range reads
// "L<n>-L<m>", and a command keeps at most its bound of output.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "tui/kit/text.hpp"
#include "tui/model.hpp"
#include "tui/timeline.hpp"
#include "tui/timeline_view.hpp"

namespace {

namespace tui = quorvane::tui;
namespace kit = quorvane::tui::kit;

void CheckNeutral(const kit::Block& b) {
  for (const auto& row : b.rows) {
    for (const auto& cell : row) {
      QV_FUZZ_CHECK(kit::IsNeutral(cell.text));
      QV_FUZZ_CHECK(cell.text.find('\n') == std::string::npos);
    }
  }
}

bool IsLineRange(const std::string& r) {
  if (r.empty()) return true;
  size_t dash = r.find("-L");
  if (r[0] != 'L' || dash == std::string::npos || dash == 1 || dash + 2 >= r.size()) return false;
  for (size_t i = 1; i < r.size(); ++i) {
    if (i == dash || i == dash + 1) continue;
    if (r[i] < '0' || r[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = quorvane::fuzz::AsText(data, size);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    parts.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string(); };

  tui::Model m;
  quorvane::protocol::CommandEvent c;
  c.ToolUseID = part(0);
  c.Command = part(1);
  c.Event = "command_started";
  m.ApplyCommandEvent({c});
  for (size_t i = 2; i < parts.size(); ++i) {
    c.Event = "command_output";
    c.Stream = i % 2 == 0 ? "stderr" : "stdout";
    c.OutputChunk = parts[i];
    m.ApplyCommandEvent({c});
  }
  c.Event = size % 2 == 0 ? "command_failed" : "command_succeeded";
  c.ResultPreview = part(2);
  c.TerminalID = part(3);
  c.Error = part(4);
  m.ApplyCommandEvent({c});

  quorvane::protocol::ToolLifecycleEvent t;
  t.ToolName = part(1);
  t.ArgsSummary = part(2);
  t.OutputPreview = part(3);
  t.AffectedFiles = {part(4)};
  t.Status = "failed";
  m.ApplyToolLifecycleEvent({t});
  m.ApplyTimelineNotice(part(0), part(1), part(2), part(3), part(4), part(5), part(6), part(7), 5, 9);

  for (const auto& item : m.Timeline) {
    QV_FUZZ_CHECK(item->Output.size() <= tui::kOutputKeep);
    QV_FUZZ_CHECK(IsLineRange(item->LineRange));
    for (bool expanded : {false, true}) {
      item->Expanded = expanded;
      for (int width : {0, 10, 41, 120}) CheckNeutral(tui::RenderTimelineItem(*item, width));
    }
  }
  QV_FUZZ_CHECK(IsLineRange(tui::NormalizeLineRange(in)));
  (void)tui::ExtractPath(in);
  const std::string text(in);
  for (size_t n : {0, 1, 5, 12, 500}) {
    std::string cut = tui::TruncateRunes(text, n);
    if (quorvane::base::RuneCount(text) > n) {
      QV_FUZZ_CHECK(quorvane::base::RuneCount(cut) <= std::max<size_t>(n, 1));
      QV_FUZZ_CHECK(quorvane::base::StartsWith(text, cut.substr(0, cut.size() - 3)));
    } else {
      QV_FUZZ_CHECK(cut == text);
    }
  }
  return 0;
}
