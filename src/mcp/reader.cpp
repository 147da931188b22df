/*
 * Turns a stream of arbitrary chunks into messages, holding an unfinished line between calls. Feed
 * cuts at newlines and gives each whole line to Line, which sorts it into request, notification or
 * response. Once a line outgrows the limit, its text goes to TopLevelIdScanner through Skip
 * instead of being stored, until the newline restores normal reading.
 */
#include "mcp/reader.hpp"

#include <charconv>

namespace quorvane::mcp {

namespace json = base::json;
using base::Json;

namespace detail {

// Keeps its whole state in members, so a piece may end anywhere, even inside a string or number.
void TopLevelIdScanner::Feed(std::string_view piece) {
  for (char c : piece) {
    if (id_) return;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      } else if (expect_key_ && depth_ == 1 && key_.size() < 3) {
        key_ += c;
      } else if (expect_key_ && depth_ == 1) {
        key_ = "...";  // longer than "id"
      }
      continue;
    }
    if (in_number_) {
      if (c >= '0' && c <= '9') {
        // Twenty digits are enough: without leading zeros they already exceed int64_t, so
        // from_chars fails and the number is not taken as an id.
        if (digits_.size() < 20) digits_ += c;
        continue;
      }
      // A number is known to be complete only at the first byte after it. If it is no id, that
      // byte goes on to the switch, since it may be a comma or a bracket.
      in_number_ = false;
      int64_t v = 0;
      auto [end, ec] = std::from_chars(digits_.data(), digits_.data() + digits_.size(), v);
      // Only a whole integer: "1.5" or "1e3" is no id of ours.
      if (ec == std::errc() && end == digits_.data() + digits_.size() && c != '.' && c != 'e' && c != 'E') {
        id_ = negative_ ? -v : v;
        return;
      }
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (expect_key_ && depth_ == 1) key_.clear();
        break;
      case '{':
        ++depth_;
        if (depth_ == 1) expect_key_ = true;
        break;
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        --depth_;
        break;
      case ',':
        if (depth_ == 1) {
          expect_key_ = true;
          key_is_id_ = false;
        }
        break;
      case ':':
        if (depth_ == 1 && expect_key_) {
          expect_key_ = false;
          key_is_id_ = key_ == "id";
        }
        break;
      default:
        if (depth_ == 1 && key_is_id_ && !expect_key_ && (c == '-' || (c >= '0' && c <= '9'))) {
          in_number_ = true;
          negative_ = c == '-';
          digits_ = negative_ ? "" : std::string(1, c);
          // Cleared at once so that the rest of a rejected number is not read as a new one: in
          // "1.5" the 5 would otherwise pass for the id.
          key_is_id_ = false;
        }
        break;
    }
  }
}

}  // namespace detail

void MessageReader::Skip(std::string_view piece, const std::function<void(ServerMessage)>& on) {
  if (reported_) return;
  scanner_.Feed(piece);
  if (!scanner_.id()) return;
  reported_ = true;
  ServerMessage m;
  m.kind = MessageKind::kOversized;
  m.id = scanner_.id();
  on(std::move(m));
}

void MessageReader::Feed(std::string_view chunk, const std::function<void(ServerMessage)>& on) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (skipping_) {
      // With a limit of 10 and 8 bytes held, a part of 2 still fits and one of 3 does not; the
      // newline is not counted. Stored text thus never exceeds the limit.
      Skip(part, on);
    } else if (line_.size() + part.size() > max_) {
      // The line is dropped; only its id is looked for, all the way to its end.
      skipping_ = true;
      reported_ = false;
      scanner_ = detail::TopLevelIdScanner();
      std::string head = std::move(line_);
      line_.clear();
      // The held start goes in before the new part, as the scanner must see the line's bytes in
      // order.
      Skip(head, on);
      Skip(part, on);
    } else {
      line_.append(part);
    }
    // The line goes on in the next chunk, so its state is kept.
    if (nl == std::string_view::npos) return;
    if (skipping_) {
      if (!reported_) {
        // A number that ends the line ends with it.
        Skip(" ", on);
        if (!reported_) {
          // Without an id the line is still reported, so each skipped line yields exactly one
          // message.
          ServerMessage m;
          m.kind = MessageKind::kOversized;
          on(std::move(m));
        }
      }
    } else if (!line_.empty()) {
      std::string text = std::move(line_);
      line_.clear();
      Line(text, on);
    }
    line_.clear();
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

// The method is looked at first: a message that has one is never a response, whatever else it
// holds.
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
  // Responses are matched by integer id, so one with a string, null or missing id is dropped.
  if (!id || !id->is_number_integer()) return;
  out.kind = MessageKind::kResponse;
  out.id = id->get<int64_t>();
  // Only an object counts as an error, so "error": null beside a result is still a success.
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
