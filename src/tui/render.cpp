/*
 * Turns the envelopes of a chat stream into the text a command-line client prints.
 * RenderTimelineEvent picks a rendering by envelope type and passes command and tool payloads to
 * their own functions; the other types are rendered in place. Tool rows are put together from a
 * keyword table, a search for a path in free text, and the event's duration and state. RenderState
 * carries what must last between envelopes: how much of each assistant message was printed, the
 * joined text, and whether control characters have to be made visible.
 */
#include "tui/render.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "tui/timeline.hpp"

namespace quorvane::tui {
namespace {

using base::Json;
namespace json = base::json;

// Returns a reference to one of the strings passed in or to the fallback, not a copy. A caller
// that passes a temporary as fallback has to copy the result within the same statement.
const std::string& FirstNonBlank(std::initializer_list<const std::string*> xs, const std::string& fallback) {
  for (const auto* x : xs) {
    if (!base::IsBlank(*x)) return *x;
  }
  return fallback;
}

// Model and tool text, made safe for a terminal when there is one.
std::string Outside(const RenderState* st, std::string_view text) {
  return st && st->terminal ? VisibleControls(text) : std::string(text);
}

std::string Outside(bool terminal, std::string_view text) {
  return terminal ? VisibleControls(text) : std::string(text);
}

std::string RenderCommand(const Json& ev, bool terminal) {
  std::string kind = json::GetString(ev, "event");
  std::string out;
  if (kind == "command_started") {
    out += fmt::format("\n[command] {}\n", Outside(terminal, json::GetString(ev, "command")));
    std::string cwd = json::GetString(ev, "cwd"), shell = json::GetString(ev, "shell");
    if (!cwd.empty() || !shell.empty()) {
      out += fmt::format("          cwd={} shell={}\n", Outside(terminal, cwd), Outside(terminal, shell));
    }
  } else if (kind == "command_output") {
    // Chunks are printed as they come, with no line break added, because one may end in the middle
    // of a line.
    out += Outside(terminal, json::GetString(ev, "outputChunk"));
  } else if (kind == "command_succeeded" || kind == "command_failed") {
    int64_t code = json::GetInt(ev, "exitCode");
    // Any one sign of failure is enough: a command_succeeded event with exit code 1 prints
    // "[command:failed] exit=1".
    bool failed = kind == "command_failed" || json::GetString(ev, "status") == "failed" || code != 0;
    std::string preview = json::GetString(ev, "resultPreview");
    if (!preview.empty()) {
      out += Outside(terminal, preview);
      // Keeps the status line that follows from being glued to the last line of the preview.
      if (!preview.ends_with('\n')) out += '\n';
    }
    out += fmt::format("[command:{}] exit={} duration={}\n", failed ? "failed" : "ok", code,
                       base::FormatTimelineDuration(json::GetInt(ev, "durationMs")));
    std::string err = json::GetString(ev, "error");
    if (!err.empty()) out += fmt::format("[command:error] {}\n", Outside(terminal, err));
  }
  return out;
}

// A worker handed work by the `subagent` tool: its description (from the call's
// arguments) and the worker's id (from the tool's answer, "Worker agent-1a2b3c4d
// spawned ..."), either empty when missing.
std::pair<std::string, std::string> WorkerOfCall(std::string_view args, std::string_view preview) {
  // In "Worker agent-1a2b3c4d spawned" the match is at 7, the scan for hex digits starts at 13 and
  // stops at 21, and the 14 characters between are the id. "agent-" without a hex digit after it
  // gives no id, and arguments that are not a JSON object give no description.
  std::string description;
  if (auto parsed = json::Parse(args); parsed && parsed->is_object()) description = json::GetString(*parsed, "description");
  std::string id;
  if (size_t at = preview.find("agent-"); at != std::string_view::npos) {
    size_t end = at + 6;
    while (end < preview.size() && std::isxdigit(static_cast<unsigned char>(preview[end]))) ++end;
    if (end > at + 6) id = std::string(preview.substr(at, end - at));
  }
  return {description, id};
}

// Builds the row as group, verb, target with line range, duration and state, and leaves out the
// parts that are empty. A read of a.txt that took 120 ms and completed gives "[Explored] Read •
// a.txt • 120ms • completed" when no line range was found.
std::string RenderTool(const Json& ev, bool terminal) {
  std::string name = json::GetString(ev, "tool_name");
  std::string args = json::GetString(ev, "args_summary");
  std::string preview = json::GetString(ev, "output_preview");
  auto [group, verb] = ClassifyCLIToolEvent(name, args);
  if (name == "subagent") {
    // The row names the work and the worker that took it, not the call's raw arguments.
    auto [description, worker] = WorkerOfCall(args, preview);
    if (!description.empty()) verb = description;
    if (!worker.empty()) verb = verb.empty() ? worker : verb + " \u2022 " + worker;
    // With the preview gone, the worker's answer cannot supply a path or a line range for the row
    // below.
    preview.clear();
  }
  std::string first_file;
  for (const auto& f : json::GetStringList(ev, "affected_files")) {
    if (!base::IsBlank(f)) {
      first_file = f;
      break;
    }
  }
  std::string from_args = ExtractCLIPath(args), from_preview = ExtractCLIPath(preview);
  // A file the tool reports as affected comes before a path guessed from its arguments, and that
  // before one guessed from its output.
  std::string target = FirstNonBlank({&first_file, &from_args, &from_preview}, std::string());
  std::string range = NormalizeLineRange(FirstNonBlank({&args, &preview}, std::string()));
  if (!target.empty() && !range.empty()) target += " " + range;
  std::vector<std::string> parts;
  if (!verb.empty()) parts.push_back(verb);
  if (!target.empty()) parts.push_back(target);
  if (int64_t d = json::GetInt(ev, "duration_ms"); d > 0) parts.push_back(base::FormatTimelineDuration(d));
  std::string status = json::GetString(ev, "status"), event = json::GetString(ev, "event");
  std::string state = FirstNonBlank({&status, &event}, std::string());
  if (!state.empty()) parts.push_back(state);
  // The group needs the filter as well, since for a tool outside the table it is the tool's own
  // name.
  std::string out = fmt::format("\n[{}]", Outside(terminal, group));
  if (!parts.empty()) out += " " + Outside(terminal, fmt::format("{}", fmt::join(parts, " \u2022 ")));
  out += '\n';
  if (std::string err = json::GetString(ev, "error"); !err.empty()) out += fmt::format("[error] {}\n", Outside(terminal, err));
  return out;
}

}  // namespace

// Works on bytes and leaves tabs, line breaks and ordinary UTF-8 as they are. ESC, 0x1B, becomes
// E2 90 9B, because 0x80 + 0x1B is 0x9B.
std::string VisibleControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // The Control Pictures block: U+2400 + c (ESC shows as U+241B).
      out += fmt::format("\xE2\x90{:c}", static_cast<char>(0x80 + c));
    } else if (c == 0x7F) {
      out += "\xE2\x90\xA1";  // U+2421
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("<U+{:04X}>", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Goes word by word, strips surrounding punctuation and returns the first word that passes as a
// path. A dot is stripped only at the end, so "./src/a.cpp," gives "./src/a.cpp".
std::string ExtractCLIPath(std::string_view text) {
  if (LooksRawSystemText(text)) return "";
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view w = text.substr(start, i - start);
    if (w.empty()) continue;
    // Quotes and brackets around a word, and the punctuation of the sentence it ends
    // ("spawned (Task: ).", "when finished."), are not part of a path.
    auto strip = [](char c) { return c == '`' || c == '"' || c == '\'' || c == ',' || c == ';' || c == '(' || c == ')'; };
    auto strip_end = [&](char c) { return strip(c) || c == '.' || c == ':'; };
    while (!w.empty() && strip(w.front())) w.remove_prefix(1);
    while (!w.empty() && strip_end(w.back())) w.remove_suffix(1);
    // Drops words with no letter or digit, such as a lone "/", and those that stripping left
    // empty.
    if (std::ranges::none_of(w, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) continue;
    // A marked word counts even without a slash or dot: "path=Makefile" gives "Makefile".
    if (w.starts_with("path=") || w.starts_with("file=")) {
      if (w.starts_with("path=")) w.remove_prefix(5);
      if (w.starts_with("file=")) w.remove_prefix(5);
      return std::string(w);
    }
    if (w.find('/') != std::string_view::npos || w.find('.') != std::string_view::npos) return std::string(w);
  }
  return "";
}

std::pair<std::string, std::string> ClassifyCLIToolEvent(std::string_view tool_name, std::string_view args_summary) {
  struct Row {
    std::vector<std::string_view> keys;
    const char* group;
    const char* verb;
  };
  // Order matters, since the first row with a matching key wins: "grep" with the argument
  // "read.txt" is a search, not a read. The space in "rg " keeps words such as "target" from
  // matching.
  static const std::vector<Row> rows = {
      {{"list_dir", "folder"}, "Explored", "Analyzed"},
      {{"search", "grep", "rg "}, "Explored", "Searched"},
      {{"read", "analyze"}, "Explored", "Read"},
      {{"edit", "apply_patch", "write_file"}, "Edited", "Changed"},
      {{"review", "audit", "reject", "verification"}, "Review", "Verification"},
      {{"approval", "permission"}, "Approvals", "Permission"},
      {{"artifact"}, "Artifacts", "Created"},
      {{"create_task", "add_subtask", "hub task"}, "Created Hub Tasks", ""},
  };
  std::string hay = base::ToLower(base::TrimSpace(fmt::format("{} {}", tool_name, args_summary)));
  for (const auto& r : rows) {
    for (auto k : r.keys) {
      if (hay.find(k) != std::string::npos) return {r.group, r.verb};
    }
  }
  // A tool that matches no row is shown under its own name, with its arguments in place of the
  // verb.
  return {base::IsBlank(tool_name) ? "Tool" : std::string(tool_name), std::string(args_summary)};
}

std::string RenderCommandEvent(const Json& ev) { return RenderCommand(ev, false); }
std::string RenderToolLifecycleEvent(const Json& ev) { return RenderTool(ev, false); }

std::string RenderTimelineEvent(RenderState& st, const Json& envelope) {
  if (!envelope.is_object()) return "";
  std::string type = json::GetString(envelope, "type");
  if (type == "queued_message_error") {
    std::string err = json::GetString(envelope, "error");
    return err.empty() ? "" : fmt::format("\n[queue] {}\n", Outside(&st, err));
  }
  if (type == "message_queued") return "\n[queue] Message queued for the active run.\n";
  const Json* payload = json::Find(envelope, "payload");
  if (!payload || !payload->is_object()) return "";
  const Json& p = *payload;
  if (type == "chat_update") {
    const Json* msg = json::Find(p, "message");
    if (!msg || !msg->is_object() || json::GetString(*msg, "role") != "assistant") return "";
    std::string id = json::GetString(*msg, "id");
    std::string content = json::GetString(*msg, "content");
    // Each update carries the whole message so far, and only the part beyond this count is
    // printed. After "Hel" the count is 3, so "Hello" prints "lo" and sets it to 5. A repeated or
    // shorter content prints nothing.
    size_t& printed = st.printed[id];
    if (content.size() <= printed) return "";
    std::string piece = content.substr(printed);
    printed = content.size();
    std::string out;
    if (!st.text.empty() && id != st.last_message) {
      // A new message: keep it apart from the one before, on screen and in the Markdown.
      if (!st.text.ends_with("\n\n")) {
        // Adds just enough to end in a blank line: "Done" gets two line breaks, "Done\n" gets one.
        std::string sep = st.text.ends_with('\n') ? "\n" : "\n\n";
        st.text += sep;
        out += sep;
      }
    }
    st.last_message = id;
    // The kept text stays as the model wrote it; only the returned copy has its controls made
    // visible.
    st.text += piece;
    return out + Outside(&st, piece);
  }
  if (type == "command_event") return RenderCommand(p, st.terminal);
  if (type == "tool_lifecycle") return RenderTool(p, st.terminal);
  if (type == "task_progress") {
    std::string event = json::GetString(p, "event"), name = json::GetString(p, "task_name");
    std::string status = json::GetString(p, "status"), summary = json::GetString(p, "summary");
    for (const auto* s : {&event, &name, &status, &summary}) {
      // One field of raw system text is enough to drop the whole progress line.
      if (LooksRawSystemText(*s)) return "";
    }
    static const std::string kTask = "task";
    std::string out = fmt::format("\n[progress] {}", Outside(&st, FirstNonBlank({&name, &summary}, kTask)));
    std::string state = FirstNonBlank({&status, &event}, std::string());
    if (!state.empty()) out += fmt::format(" - {}", Outside(&st, state));
    return out + "\n";
  }
  if (type == "context_status") {
    int64_t max = json::GetInt(p, "tokens_max");
    if (max < 1) return "";
    return fmt::format("\n[context] {:.1f}% ({}/{} tokens)\n", json::GetDouble(p, "percentage"),
                       json::GetInt(p, "tokens_used"), max);
  }
  if (type == "checkpoint_event") {
    // Static because label below is a reference that may point to it, so a temporary would be gone
    // by the time it is printed.
    static const std::string kCheckpoint = "checkpoint";
    std::string event = json::GetString(p, "event"), hash = json::GetString(p, "hash");
    const std::string& label = FirstNonBlank({&event}, kCheckpoint);
    if (!hash.empty()) return fmt::format("\n[checkpoint] {} {}\n", Outside(&st, label), Outside(&st, hash));
    return fmt::format("\n[checkpoint] {}\n", Outside(&st, label));
  }
  return "";
}

}  // namespace quorvane::tui
