/*
 * Turns the protocol's records into JSON and back, and keeps some values, such as an envelope's
 * payload or a tool call's input, as the bytes they came in. A field list per record names its
 * keys. Decoding a message list or an envelope first tries MessageListReader, which moves a cursor
 * once over the text; if it gives nullopt, the text is parsed into a tree, read field by field,
 * and KeepRawBytes then goes back to the text for the raw values. The two ways must agree, so a
 * key or kind changed in a field list must change in MessageListReader too.
 */
#include "protocol/records.hpp"
#include "protocol/message_text.hpp"

#include <cmath>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace quorvane::protocol {

namespace json = base::json;

std::string EncodeJson(const Json& j) { return json::Dump(j); }

namespace {

// Raw id/payload text: "null" means absent.
RawJson RawOrEmpty(std::string_view raw) {
  // The comparison is exact, so `raw` must come without white space around it; " null" would be
  // kept as a value.
  if (raw.empty() || raw == "null") return {};
  return RawJson{std::string(raw)};
}

// Walks arrays and objects to any depth for a NaN or infinite float, which JSON cannot write. One
// such number deep inside makes the whole value not encodable; other kinds pass.
bool Encodable(const Json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (!Encodable(e)) return false;
    }
  }
  return true;
}

}  // namespace

std::string_view ToString(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::kAutoApprove: return "auto_approve";
    case PermissionDecision::kAutoDeny: return "auto_deny";
    case PermissionDecision::kAskUser: return "ask_user";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it falls to
  // asking the user, not to approving or denying.
  return "ask_user";
}

std::optional<PermissionDecision> ParsePermissionDecision(std::string_view word) {
  // Compares with what ToString gives, so the words are spelled in one place. A new enumerator
  // must be added to this list too, or its word will not parse.
  for (auto d : {PermissionDecision::kAutoApprove, PermissionDecision::kAutoDeny, PermissionDecision::kAskUser}) {
    if (ToString(d) == word) return d;
  }
  return std::nullopt;
}

// --- JSON ------------------------------------------------------------------------

QV_JSON_RECORD(RPCMessage, [](auto& f, auto& v) {
  // Encode<RPCMessage> writes these keys by hand and Envelope() reads them by hand, so a change
  // here has to be carried to both.
  f.IfSet("id", v.ID);
  f.Always("type", v.Type);
  f.IfSet("payload", v.Payload);
  f.IfSet("error", v.Error);
})

template <>
std::string Encode<RPCMessage>(const RPCMessage& v) {
  // The members and their order as ToJson gives them; the raw ones copied as they are.
  std::string out = "{";
  // "type" is always written, so "id" brings its comma after it and the later members bring theirs
  // before: id 7 with type "ping" gives {"id":7,"type":"ping"}. The raw text goes in unchecked and
  // must already be valid JSON.
  if (!v.ID.empty()) out.append("\"id\":").append(v.ID.text).append(",");
  out.append("\"type\":").append(json::Dump(Json(v.Type)));
  if (!v.Payload.empty()) out.append(",\"payload\":").append(v.Payload.text);
  if (!v.Error.empty()) out.append(",\"error\":").append(json::Dump(Json(v.Error)));
  out.push_back('}');
  return out;
}

QV_JSON_RECORD(ToolUseBlock, [](auto& f, auto& v) {
  f.Always("id", v.ID);
  f.Always("name", v.Name);
  f.Always("input", v.Input);
  f.IfSet("thought_signature", v.ThoughtSignature);
})

QV_JSON_RECORD(ToolResultBlock, [](auto& f, auto& v) {
  f.Always("tool_use_id", v.ToolUseID);
  f.Always("content", v.Content);
  f.IfSet("is_error", v.IsError);
})

QV_JSON_RECORD(ThinkingBlock, [](auto& f, auto& v) {
  f.Always("type", v.Type);
  f.IfSet("thinking", v.Thinking);
  f.IfSet("signature", v.Signature);
  f.IfSet("data", v.Data);
})

QV_JSON_RECORD(Message, [](auto& f, auto& v) {
  // ReadMessage knows the same keys. One added only here would still decode, but a list that
  // contains it would go through the tree, as the quick reader gives up on unknown keys.
  f.IfSet("id", v.ID);
  f.Always("role", v.Role);
  f.Always("content", v.Content);
  f.IfSet("reasoning_content", v.ReasoningContent);
  f.IfSet("tool_use", v.ToolUse);
  f.IfSet("tool_results", v.ToolResults);
  f.IfSet("via", v.Via);
  f.IfSet("thinking_blocks", v.Thinking);
})

QV_JSON_RECORD(Tool, [](auto& f, auto& v) {
  f.Always("name", v.Name);
  f.Always("description", v.Description);
  f.Always("input_schema", v.InputSchema);
})

QV_JSON_RECORD(ContextFileAttachment, [](auto& f, auto& v) {
  f.Always("path", v.Path);
  f.IfSet("name", v.Name);
  f.IfSet("kind", v.Kind);
  f.IfSet("size", v.Size);
  f.IfSet("source", v.Source);
  f.IfSet("mime", v.Mime);
  // Spelled in camel case unlike its neighbours; the spelling is part of the written form.
  f.IfSet("stagedPath", v.StagedPath);
})

QV_JSON_RECORD(Artifact, [](auto& f, auto& v) {
  f.IfSet("id", v.ID);
  f.Always("type", v.Type);
  f.Always("title", v.Title);
  f.Always("summary", v.Summary);
  f.Always("path", v.Path);
  f.IfSet("content", v.Content);
  f.IfSet("session_id", v.SessionID);
  f.IfSet("status", v.Status);
})

QV_JSON_RECORD(DefinitionLocation, [](auto& f, auto& v) {
  f.Always("file", v.File);
  f.Always("start_line", v.StartLine);
  f.Always("end_line", v.EndLine);
})

QV_JSON_RECORD(Diagnostic, [](auto& f, auto& v) {
  f.Always("file", v.File);
  f.Always("line", v.Line);
  f.Always("message", v.Message);
  f.Always("severity", v.Severity);
})

QV_JSON_RECORD(MemorySearchResult, [](auto& f, auto& v) {
  f.Always("scope", v.Scope);
  f.IfSet("key", v.Key);
  f.IfSet("path", v.Path);
  f.IfSet("line_start", v.LineStart);
  f.IfSet("line_end", v.LineEnd);
  f.Always("snippet", v.Snippet);
  f.IfSet("score", v.Score);
  f.IfSet("source", v.Source);
  f.IfSet("timestamp", v.Timestamp);
})

QV_JSON_RECORD(FoldedFileSummary, [](auto& f, auto& v) {
  f.Always("path", v.Path);
  f.IfSet("language", v.Language);
  f.IfSet("definitions", v.Definitions);
  f.IfSet("imports", v.Imports);
  f.IfSet("truncated", v.Truncated);
  f.IfSet("error", v.Error);
})

QV_JSON_RECORD(SkillManifest, [](auto& f, auto& v) {
  f.Always("name", v.Name);
  f.IfSet("display_name", v.DisplayName);
  f.IfSet("description", v.Description);
  f.IfSet("when_to_use", v.WhenToUse);
  f.IfSet("argument_hint", v.ArgumentHint);
  f.IfSet("argument_names", v.ArgumentNames);
  f.IfSet("allowed_tools", v.AllowedTools);
  f.IfSet("model", v.Model);
  f.IfSet("effort", v.Effort);
  f.IfSet("context", v.Context);
  f.IfSet("source", v.Source);
  f.Always("enabled", v.Enabled);
  f.IfSet("user_invocable", v.UserInvocable);
  f.IfSet("type", v.Type);
  f.IfSet("enforcement", v.Enforcement);
  f.IfSet("author", v.Author);
  f.IfSet("version", v.Version);
  f.IfSet("icon", v.Icon);
  f.IfSet("documentation_url", v.DocumentationURL);
  f.IfSet("trigger_hint", v.TriggerHint);
  f.IfSet("content_path", v.ContentPath);
  f.IfSet("path", v.Path);
  f.IfSet("load_status", v.LoadStatus);
  f.IfSet("validation_errors", v.ValidationErrors);
  f.IfSet("can_edit", v.CanEdit);
  f.IfSet("can_delete", v.CanDelete);
  f.IfSet("scope", v.Scope);
  f.IfSet("visibility", v.Visibility);
  f.IfSet("implicit_invocation", v.ImplicitInvocation);
})

void PutSandbox(Json& j, const SandboxSpec& v) {
  // The keys go straight into the caller's object, beside what it already holds, and ReadSandbox
  // looks for them at that same level.
  json::PutNonEmpty(j, "batch_worker_id", v.BatchWorkerID);
  json::PutNonEmpty(j, "allowed_root", v.AllowedRoot);
  json::PutNonEmpty(j, "scope_paths", v.ScopePaths);
  json::PutTrue(j, "isolated_auto_approve", v.IsolatedAutoApprove);
}

// Nothing is returned: a caller learns of a bad value from `r`, as DecodeText does with ok().
void ReadSandbox(base::json::Reader& r, const Json& j, SandboxSpec& v) {
  r.Field(j, "batch_worker_id", v.BatchWorkerID);
  r.Field(j, "allowed_root", v.AllowedRoot);
  r.Field(j, "scope_paths", v.ScopePaths);
  r.Field(j, "isolated_auto_approve", v.IsolatedAutoApprove);
}

// --- decoding from text ---------------------------------------------------------------

namespace {

// The members of one object text, for the raw bytes of the fields the reader took.
class RawMembers {
 public:
  explicit RawMembers(std::string_view text) {
    // Text that does not split into members leaves the list empty, and Get() then finds nothing.
    if (auto m = json::ObjectMembers(text)) members_ = std::move(*m);
  }

  // The text of the member the reader took for `key` in the tree `j` parsed from the
  // same text: the key Find() picks, and of duplicates the last, as the parser keeps.
  std::optional<std::string_view> Get(const Json& j, std::string_view key) const {
    const Json* v = json::Find(j, key, true);
    if (!v || v->is_null()) return std::nullopt;
    // Find() gives the value but not the key it matched, which may be spelled otherwise than
    // `key`. The member with the same address tells the real spelling: if "Input" was taken for
    // "input", the text is searched for "Input".
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (&it.value() != v) continue;
      // Searched from the back: for {"id":1,"id":2} the tree holds 2, and the bytes found are
      // those of the 2.
      for (auto m = members_.rbegin(); m != members_.rend(); ++m) {
        if (m->first == it.key()) return m->second;
      }
    }
    return std::nullopt;
  }

 private:
  // Views into the text given to the constructor, which must outlive this object.
  std::vector<std::pair<std::string, std::string_view>> members_;
};

void KeepRaw(const RawMembers& m, const Json& j, std::string_view key, RawJson& out) {
  // The bytes are copied into `out`, so the record does not depend on the text afterwards. With a
  // missing or null member `out` stays as the reader left it.
  if (auto raw = m.Get(j, key)) out = RawOrEmpty(*raw);
}

}  // namespace

namespace detail {
// `out` is untyped, so `read` and `raw` must cast it to the very type the caller passed. On
// failure the record may be partly filled and should be dropped. `root` tells where the object
// sits in a larger text, such as "[3]".
base::Status DecodeText(std::string_view text, std::string_view root, void* out, ReadFn read, RawFn raw) {
  auto j = json::Parse(text);
  if (!j) return base::Fail(j.error());
  base::json::Reader r{std::string(root)};
  if (r.ExpectObject(*j)) read(r, *j, out);
  if (!r.ok()) return r.status();
  // Has to come after `read`: it replaces values already stored, and for a Message it matches
  // blocks by index with the list that `read` built.
  if (raw) raw(text, *j, out);
  return {};
}
}  // namespace detail

void KeepRawBytes(std::string_view text, const Json& j, RPCMessage& v) {
  // One split of the text serves both keys.
  RawMembers m(text);
  KeepRaw(m, j, "id", v.ID);
  KeepRaw(m, j, "payload", v.Payload);
}

void KeepRawBytes(std::string_view text, const Json& j, ToolUseBlock& v) { KeepRaw(RawMembers(text), j, "input", v.Input); }

void KeepRawBytes(std::string_view text, const Json& j, Tool& v) {
  KeepRaw(RawMembers(text), j, "input_schema", v.InputSchema);
}

// Goes down two levels, from the message to the bytes of its "tool_use" list and from there to the
// bytes of an element, where the ToolUseBlock overload picks out "input".
void KeepRawBytes(std::string_view text, const Json& j, Message& v) {
  const Json* list = json::Find(j, "tool_use", true);
  auto raw = RawMembers(text).Get(j, "tool_use");
  if (!list || !raw) return;
  auto elems = json::ArrayElements(*raw);
  if (!elems) return;
  // Index i stands for the same block in the text, the tree and the record; the three bounds keep
  // it inside the shortest. An element that is not an object, such as null, has no members to look
  // up and is passed over.
  for (size_t i = 0; i < elems->size() && i < v.ToolUse.size() && i < list->size(); ++i) {
    if ((*list)[i].is_object()) KeepRawBytes((*elems)[i], (*list)[i], v.ToolUse[i]);
  }
}

Json ToJsonList(const std::vector<Message>& v) { return json::List(v); }

// --- a message list or an envelope read straight from its text --------------------------

namespace {

// One pass over the text of a message list (or of an envelope) into the records, with
// no document tree in between: the form the session files and the clients' requests are
// written in (valid UTF-8, each known key once and spelled exactly, values of their
// kinds). Anything outside that form (an unknown or repeated key, a key in other case, a
// wrong kind, a null record, a number with an exponent, a bad escape) makes Run() and
// Envelope() give nullopt, and the caller decodes the text the
// general way, which gives its usual result or error. So this reader may only accept
// what the general decoding accepts, and must then give the same records.
class MessageListReader {
 public:
  // The text is viewed, not copied, and the cursor is never set back, so a reader serves one call
  // of Run(), Envelope() or Prefix().
  explicit MessageListReader(std::string_view text) : t_(text) {}

  // The whole text one list.
  std::optional<std::vector<Message>> Run() {
    Ws();
    auto out = List();
    // Only white space may follow the list: "[] x" gives nullopt.
    if (!out || !End()) return std::nullopt;
    return out;
  }

  // The whole text one envelope.
  std::optional<RPCMessage> Envelope() {
    RPCMessage m;
    Ws();
    const bool ok = Object([&](std::string_view k) {
      if (k == "id") return Bit(RawValue(m.ID), 0);
      if (k == "type") return Bit(Text(m.Type), 1);
      if (k == "payload") return Bit(RawValue(m.Payload), 2);
      if (k == "error") return Bit(Text(m.Error), 3);
      return -1;
    });
    if (!ok || !End()) return std::nullopt;
    return m;
  }

  // A list at the start of the text, and the bytes it took.
  std::optional<detail::PlainMessages> Prefix() {
    // No white space is skipped before or after, so p_ is exactly the length of the list: for `[]
    // ,"x"` it is 2.
    auto out = List();
    if (!out) return std::nullopt;
    return detail::PlainMessages{std::move(*out), p_};
  }

 private:
  std::optional<std::vector<Message>> List() {
    std::vector<Message> out;
    if (!Take('[')) return std::nullopt;
    Ws();
    // Tested once, before the loop, so a trailing comma is refused: after a comma ReadMessage must
    // find a '{'.
    if (Take(']')) return out;
    for (;;) {
      Ws();
      Message& m = out.emplace_back();
      if (!ReadMessage(m)) return std::nullopt;
      Ws();
      if (Take(',')) continue;
      if (Take(']')) return out;
      return std::nullopt;
    }
  }

  bool End() {
    Ws();
    return p_ == t_.size();
  }
  void Ws() {
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++p_;
    }
  }
  // Moves the cursor only on a match, so callers can try one character after another.
  bool Take(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Does not look at what follows: "nullx" passes here and fails in the caller, which next needs a
  // comma or a closing bracket. The cursor must not be past the end, where substr would throw.
  bool Word(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(uint32_t& v) {
    // The subtraction cannot wrap, because the cursor never passes the end.
    if (t_.size() - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(t_[p_ + static_cast<size_t>(k)]);
      if (h < 0) return false;
      // "00e9" goes 0, 0, 14, then 14 * 16 + 9 = 233.
      v = v * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }
  static void PutUTF8(std::string* out, uint32_t cp) {
    if (!out) return;
    // The lead byte holds the top bits and each later byte six more: 0xE9 becomes 0xC3 0xA9.
    // String() passes no surrogates and nothing above 0x10FFFF, so four bytes are enough.
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A string at the cursor, decoded into `out` (or only checked when out is null).
  bool String(std::string* out) {
    if (!Take('"')) return false;
    if (out) out->clear();
    for (;;) {
      const size_t start = p_;
      const json::PlainRun scanned = json::ScanPlainRun(t_.substr(p_));
      p_ += scanned.length;
      // The text ended before the closing quote.
      if (p_ == t_.size()) return false;
      const std::string_view run = t_.substr(start, p_ - start);
      // A run stops before an ASCII byte, so a multi-byte character is never split between two
      // runs and each run can be checked by itself.
      if (!scanned.ascii && !base::ValidUTF8(run)) return false;
      if (out) out->append(run);
      const char c = t_[p_++];
      if (c == '"') return true;
      if (c != '\\' || p_ == t_.size()) return false;  // a raw control character
      const char e = t_[p_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          // A low surrogate with no high one before it.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (!Word("\\u") || !Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            // Each half gives ten bits: for D83D and DE00, 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          PutUTF8(out, cp);
          // Continues the outer loop, past the push_back below, since PutUTF8 has already written
          // the character.
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
  }

  // A number by the JSON grammar, without an exponent and short enough that no reader
  // could find it out of range.
  bool Number() {
    const size_t start = p_;
    Take('-');
    auto digit = [this] { return p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9'; };
    if (!digit()) return false;
    // A leading zero stands alone: in "01" the cursor stops at the 1, which the caller then
    // refuses.
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (Take('.')) {
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) return false;
    // Even 300 digits stay below 1e300, within the range of a double. The value itself is not
    // worked out; only its bytes are used.
    return p_ - start <= 300;
  }

  // Any value, checked and skipped.
  bool Skip(int depth) {
    // The limit bounds the recursion, and with it the stack. Deeper text is not an error here: it
    // goes the general way. The second test must come before t_[p_] is read.
    if (depth > 256 || p_ == t_.size()) return false;
    switch (t_[p_]) {
      case '"': return String(nullptr);
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      case '[': {
        ++p_;
        Ws();
        if (Take(']')) return true;
        for (;;) {
          Ws();
          if (!Skip(depth + 1)) return false;
          Ws();
          if (Take(',')) continue;
          return Take(']');
        }
      }
      case '{': {
        ++p_;
        Ws();
        if (Take('}')) return true;
        for (;;) {
          Ws();
          // Keys in here are checked as strings but not compared, so a repeated key inside a raw
          // value does not end the quick reading.
          if (!String(nullptr)) return false;
          Ws();
          if (!Take(':')) return false;
          Ws();
          if (!Skip(depth + 1)) return false;
          Ws();
          if (Take(',')) continue;
          return Take('}');
        }
      }
      default: return Number();
    }
  }

  // The members of an object at the cursor: `member(key)` reads each value (the cursor
  // on it) and answers false for a key or value outside the form. A key may come once.
  template <typename Member>
  bool Object(Member&& member) {
    if (!Take('{')) return false;
    Ws();
    if (Take('}')) return true;
    uint32_t seen = 0;
    for (;;) {
      Ws();
      // key_ is shared by all levels, and a nested object overwrites it while `member` reads the
      // value. So `member` must pick its branch first and not look at the key again after reading.
      if (!String(&key_)) return false;
      Ws();
      if (!Take(':')) return false;
      Ws();
      const int bit = member(std::string_view(key_));
      // In {"role":"a","role":"b"} the first "role", bit 1, sets the mask to 2, and the second
      // finds it set. Its value has been read over the first by then, but the whole result is
      // dropped.
      if (bit < 0 || (seen & (1u << bit))) return false;
      seen |= 1u << bit;
      Ws();
      if (Take(',')) continue;
      return Take('}');
    }
  }

  // Any value, kept as its bytes (null as empty).
  bool RawValue(RawJson& out) {
    // Callers have skipped the white space, so the span runs from the value's first byte to its
    // last; spaces inside it are kept.
    const size_t start = p_;
    if (!Skip(0)) return false;
    out = RawOrEmpty(t_.substr(start, p_ - start));
    return true;
  }

  // A text field: a string, or null that leaves it alone.
  bool Text(std::string& out) { return Word("null") || String(&out); }
  bool Flag(bool& out) {
    if (Word("true")) {
      out = true;
      return true;
    }
    if (Word("false")) {
      out = false;
      return true;
    }
    // Null leaves the flag alone; any other value, such as 0 or "true" in quotes, is outside the
    // form.
    return Word("null");
  }
  // A list of records: null leaves it alone, each element an object.
  template <typename T, typename ReadOne>
  bool List(std::vector<T>& out, ReadOne&& read) {
    if (Word("null")) return true;
    if (!Take('[')) return false;
    // Filled apart and moved at the end, so `out` is untouched on failure, while an empty list in
    // the text still replaces what it held.
    std::vector<T> list;
    Ws();
    if (!Take(']')) {
      for (;;) {
        Ws();
        if (!read(list.emplace_back())) return false;
        Ws();
        if (Take(',')) continue;
        if (!Take(']')) return false;
        break;
      }
    }
    out = std::move(list);
    return true;
  }

  // The member's bit, or -1 when the value is outside the form.
  static int Bit(bool ok, int bit) { return ok ? bit : -1; }

  bool ReadToolUse(ToolUseBlock& v) {
    return Object([&](std::string_view k) {
      if (k == "id") return Bit(Text(v.ID), 0);
      if (k == "name") return Bit(Text(v.Name), 1);
      // Kept as bytes right here, so this way needs no KeepRawBytes afterwards.
      if (k == "input") return Bit(RawValue(v.Input), 2);
      if (k == "thought_signature") return Bit(Text(v.ThoughtSignature), 3);
      return -1;
    });
  }
  bool ReadToolResult(ToolResultBlock& v) {
    return Object([&](std::string_view k) {
      if (k == "tool_use_id") return Bit(Text(v.ToolUseID), 0);
      if (k == "content") return Bit(Text(v.Content), 1);
      if (k == "is_error") return Bit(Flag(v.IsError), 2);
      return -1;
    });
  }
  bool ReadThinking(ThinkingBlock& v) {
    return Object([&](std::string_view k) {
      if (k == "type") return Bit(Text(v.Type), 0);
      if (k == "thinking") return Bit(Text(v.Thinking), 1);
      if (k == "signature") return Bit(Text(v.Signature), 2);
      if (k == "data") return Bit(Text(v.Data), 3);
      return -1;
    });
  }
  bool ReadMessage(Message& m) {
    return Object([&](std::string_view k) {
      if (k == "id") return Bit(Text(m.ID), 0);
      if (k == "role") return Bit(Text(m.Role), 1);
      if (k == "content") return Bit(Text(m.Content), 2);
      if (k == "reasoning_content") return Bit(Text(m.ReasoningContent), 3);
      // The nested records run their own Object() with their own mask, so "id" in a block does not
      // count as a repeat of the message's "id".
      if (k == "tool_use") return Bit(List(m.ToolUse, [this](ToolUseBlock& b) { return ReadToolUse(b); }), 4);
      if (k == "tool_results") {
        return Bit(List(m.ToolResults, [this](ToolResultBlock& b) { return ReadToolResult(b); }), 5);
      }
      if (k == "via") return Bit(Text(m.Via), 6);
      if (k == "thinking_blocks") return Bit(List(m.Thinking, [this](ThinkingBlock& b) { return ReadThinking(b); }), 7);
      return -1;
    });
  }

  std::string_view t_;
  // The first byte not yet read; it only moves forward and is at most t_.size().
  size_t p_ = 0;
  std::string key_;
};

}  // namespace

namespace detail {
std::optional<std::vector<Message>> ReadPlainMessages(std::string_view text) { return MessageListReader(text).Run(); }
std::optional<PlainMessages> ReadPlainMessagesPrefix(std::string_view text) { return MessageListReader(text).Prefix(); }
std::optional<RPCMessage> ReadPlainEnvelope(std::string_view text) { return MessageListReader(text).Envelope(); }

base::Result<RPCMessage> DecodeEnvelopeTree(std::string_view text, std::string_view root) {
  RPCMessage out;
  auto read = [](base::json::Reader& r, const Json& j, void* p) { Read(r, j, *static_cast<RPCMessage*>(p)); };
  auto raw = [](std::string_view t, const Json& j, void* p) { KeepRawBytes(t, j, *static_cast<RPCMessage*>(p)); };
  if (auto s = DecodeText(text, root, &out, read, raw); !s) return base::Fail(s.error());
  return out;
}
}  // namespace detail

template <>
base::Result<RPCMessage> Decode<RPCMessage>(std::string_view text, std::string_view root) {
  // nullopt means only that the form is not plain, so the text is read again from its start, and
  // any error comes from there. `root` matters only for that error.
  if (auto plain = MessageListReader(text).Envelope()) return std::move(*plain);
  return detail::DecodeEnvelopeTree(text, root);
}

base::Result<std::vector<Message>> DecodeMessages(std::string_view text) {
  // One message outside the plain form sends the whole list the general way.
  if (auto plain = MessageListReader(text).Run()) return std::move(*plain);
  return detail::DecodeMessagesTree(text);
}

base::Result<std::vector<Message>> detail::DecodeMessagesTree(std::string_view text) {
  // Splits the list into the texts of its elements, so that each is decoded from its own bytes,
  // which KeepRawBytes needs.
  auto elems = json::ArrayElements(text);
  if (!elems) return base::Fail(elems.error());
  std::vector<Message> out;
  out.reserve(elems->size());
  for (size_t i = 0; i < elems->size(); ++i) {
    // The index becomes the root of the error, "[2]" for the third message. The first failure ends
    // the reading and no partial list is given.
    auto m = Decode<Message>((*elems)[i], fmt::format("[{}]", i));
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

RawJson EncodeRPC(const Json& v) {
  // A value that cannot be written gives an empty RawJson, which as a payload is left out of the
  // envelope. A null `v` passes and gives the text "null".
  if (!Encodable(v)) return {};
  return RawJson{json::Dump(v)};
}

// Error is not set here, so a caller that reports one fills it in afterwards. The raw texts are
// moved in unchecked.
RPCMessage MakeRPC(std::string type, RawJson payload, RawJson id) {
  RPCMessage m;
  m.ID = std::move(id);
  m.Type = std::move(type);
  m.Payload = std::move(payload);
  return m;
}

}  // namespace quorvane::protocol
