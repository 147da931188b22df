#include "mcp/reader.hpp"

#include <charconv>

namespace quorvane::mcp {

namespace json = base::json;
using base::Json;

namespace {

// The integer after the first "id": in the head of an over-long line.
std::optional<int64_t> PeekId(std::string_view head) {
  head = head.substr(0, 512);
  size_t at = head.find("\"id\"");
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + 4;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
  if (i >= head.size() || head[i] != ':') return std::nullopt;
  ++i;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(head.data() + i, head.data() + head.size(), v);
  if (ec != std::errc() || end == head.data() + i) return std::nullopt;
  return v;
}

}  // namespace

void MessageReader::Feed(std::string_view chunk, const std::function<void(ServerMessage)>& on) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (!skipping_) {
      if (line_.size() + part.size() > max_) {
        // The first max_ + 1 bytes, however the output was cut.
        std::string head = line_;
        head.append(part.substr(0, max_ + 1 - line_.size()));
        ServerMessage m;
        m.kind = MessageKind::kOversized;
        m.id = PeekId(head);
        line_.clear();
        skipping_ = true;
        on(std::move(m));
      } else {
        line_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_ && !line_.empty()) {
      std::string text = std::move(line_);
      line_.clear();
      Line(text, on);
    }
    line_.clear();
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

void MessageReader::Line(std::string_view text, const std::function<void(ServerMessage)>& on) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& m = *parsed;
  const Json* method = json::Find(m, "method");
  const Json* id = json::Find(m, "id");
  ServerMessage out;
  if (method && method->is_string()) {
    out.method = method->get<std::string>();
    if (!id || id->is_null()) {
      out.kind = MessageKind::kNotification;
    } else {
      out.kind = MessageKind::kRequest;
      out.raw_id = *id;
    }
    on(std::move(out));
    return;
  }
  if (!id || !id->is_number_integer()) return;
  out.kind = MessageKind::kResponse;
  out.id = id->get<int64_t>();
  if (const Json* err = json::Find(m, "error"); err && err->is_object()) {
    out.result = base::Fail(base::Errorf("{} (code {})", json::GetString(*err, "message", "unknown error"),
                                         json::GetInt(*err, "code")));
  } else {
    const Json* result = json::Find(m, "result");
    out.result = result ? *result : Json::object();
  }
  on(std::move(out));
}

}  // namespace quorvane::mcp
