// The command-line client's text rendering of a chat stream: one envelope at a time
// becomes timeline lines ("[command] ls", "[Explored] Read • a.txt • 120ms"), and the
// assistant's text streams as it grows.
//
//   tui::RenderState st{.terminal = stdout_is_tty};
//   for (each envelope) out += tui::RenderTimelineEvent(st, envelope);
//   // st.text holds every assistant message, whole, for the closing Markdown
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_fwd.hpp"

namespace quorvane::tui {

struct RenderState {
  // When set, control characters of model and tool text are shown as visible symbols.
  bool terminal = false;
  // Bytes of each assistant message printed so far, by message id.
  std::map<std::string, size_t> printed;
  // Every piece of assistant text printed, in order; a new message starts on a new
  // paragraph.
  std::string text;
  std::string last_message;  // id of the message the last piece belonged to
};

// The text one envelope ({"id","type","payload","error"}) prints; empty for types
// without a rendering or payloads that do not decode.
std::string RenderTimelineEvent(RenderState& st, const base::Json& envelope);
std::string RenderCommandEvent(const base::Json& ev);
std::string RenderToolLifecycleEvent(const base::Json& ev);

// Group and verb of a tool event ("Explored", "Read"). The command line's own table,
// shorter than the timeline's (tui/timeline.hpp).
std::pair<std::string, std::string> ClassifyCLIToolEvent(std::string_view tool_name, std::string_view args_summary);
// The first word that looks like a path ("path=x", or holding "/" or "."); empty if none.
std::string ExtractCLIPath(std::string_view text);

// `text` with its control characters (ESC, C1, and C0 other than tab and line break)
// replaced by visible symbols, so it cannot drive the terminal.
std::string VisibleControls(std::string_view text);

}  // namespace quorvane::tui
