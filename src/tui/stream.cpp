#include "tui/stream.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "tui/markdown.hpp"
#include "tui/render.hpp"

namespace quorvane::tui {
namespace {

std::optional<std::string> IdText(const base::Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer() || id.is_number_unsigned()) return base::json::Dump(id);
  return std::nullopt;
}

// The session an envelope belongs to, when it names one.
std::string SessionOf(const base::Json& env) {
  std::string s = base::json::GetString(env, "session_id");
  if (!s.empty()) return s;
  if (const base::Json* p = base::json::Find(env, "payload"); p && p->is_object()) {
    s = base::json::GetString(*p, "session_id");
    if (s.empty()) {
      if (const base::Json* m = base::json::Find(*p, "message"); m && m->is_object()) {
        s = base::json::GetString(*m, "session_id");
      }
    }
  }
  return s;
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

bool IdsEqual(const base::Json& a, const base::Json& b) {
  auto x = IdText(a), y = IdText(b);
  return x && y && *x == *y;
}

base::Status StreamChat(const NextEnvelope& next, const WriteText& write, const base::Json& chat_id,
                        const StreamOptions& opts) {
  RenderState st{.terminal = opts.terminal};
  base::Json all = base::Json::array();
  base::Json last;
  while (true) {
    auto env = next();
    if (!env) return base::Fail(env.error());
    if (!*env) return base::Fail("daemon connection closed before response");
    base::Json& e = **env;
    bool final = e.is_object() && base::json::Find(e, "id") && IdsEqual(e["id"], chat_id);
    if (!final && !opts.session_id.empty()) {
      std::string session = SessionOf(e);
      if (!session.empty() && session != opts.session_id) continue;
    }
    if (opts.json) all.push_back(e);
    if (opts.jsonl) write(base::json::Dump(e) + "\n");
    if (!opts.json && !opts.jsonl) {
      std::string out = RenderTimelineEvent(st, e);
      if (!out.empty()) write(out);
    }
    if (final) {
      last = std::move(e);
      break;
    }
  }
  std::string err = base::json::GetString(last, "error");
  if (opts.json) write(base::json::Dump(all, 2) + "\n");
  if (!err.empty()) return base::Fail(err);
  if (opts.json || opts.jsonl) return base::Ok();
  const std::string rule(64, '-');
  if (!IsBlank(st.text)) {
    if (auto md = RenderMarkdown(st.text, {.width = 100, .styled = opts.terminal})) {
      write(fmt::format("\n{}\n{}", rule, *md));
    }
  }
  write(fmt::format("\n{}\n", rule));
  return base::Ok();
}

}  // namespace quorvane::tui
