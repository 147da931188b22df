#include "protocol/records.hpp"

#include <cmath>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/json_strict.hpp"

namespace quorvane::protocol {

namespace json = base::json;

std::string EncodeJson(const Json& j) { return json::Dump(j); }

namespace {

// Raw id/payload text: "null" means absent.
RawJson RawOrEmpty(std::string_view raw) {
  if (raw.empty() || raw == "null") return {};
  return RawJson{std::string(raw)};
}

Json RawOrNull(const RawJson& r) { return r.empty() ? Json() : json::Raw(r); }

template <typename T>
Json List(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(ToJson(e));
  return a;
}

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

// --- encoding ---------------------------------------------------------------------

Json ToJson(const RPCMessage& v) {
  Json j = Json::object();
  if (!v.ID.empty()) j["id"] = json::Raw(v.ID);
  j["type"] = v.Type;
  json::PutNonEmpty(j, "payload", v.Payload);
  json::PutNonEmpty(j, "error", v.Error);
  return j;
}

Json ToJson(const ToolUseBlock& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["input"] = RawOrNull(v.Input);
  json::PutNonEmpty(j, "thought_signature", v.ThoughtSignature);
  return j;
}

Json ToJson(const ToolResultBlock& v) {
  Json j = Json::object();
  j["tool_use_id"] = v.ToolUseID;
  j["content"] = v.Content;
  json::PutTrue(j, "is_error", v.IsError);
  return j;
}

Json ToJson(const ThinkingBlock& v) {
  Json j = Json::object();
  j["type"] = v.Type;
  json::PutNonEmpty(j, "thinking", v.Thinking);
  json::PutNonEmpty(j, "signature", v.Signature);
  json::PutNonEmpty(j, "data", v.Data);
  return j;
}

Json ToJson(const Message& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "id", v.ID);
  j["role"] = v.Role;
  j["content"] = v.Content;
  json::PutNonEmpty(j, "reasoning_content", v.ReasoningContent);
  if (!v.ToolUse.empty()) j["tool_use"] = List(v.ToolUse);
  if (!v.ToolResults.empty()) j["tool_results"] = List(v.ToolResults);
  json::PutNonEmpty(j, "via", v.Via);
  if (!v.Thinking.empty()) j["thinking_blocks"] = List(v.Thinking);
  return j;
}

Json ToJson(const Tool& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["input_schema"] = RawOrNull(v.InputSchema);
  return j;
}

Json ToJson(const ContextFileAttachment& v) {
  Json j = Json::object();
  j["path"] = v.Path;
  json::PutNonEmpty(j, "name", v.Name);
  json::PutNonEmpty(j, "kind", v.Kind);
  json::PutNonZero(j, "size", v.Size);
  json::PutNonEmpty(j, "source", v.Source);
  json::PutNonEmpty(j, "mime", v.Mime);
  json::PutNonEmpty(j, "stagedPath", v.StagedPath);
  return j;
}

Json ToJson(const Artifact& v) {
  Json j = Json::object();
  json::PutNonEmpty(j, "id", v.ID);
  j["type"] = v.Type;
  j["title"] = v.Title;
  j["summary"] = v.Summary;
  j["path"] = v.Path;
  json::PutNonEmpty(j, "content", v.Content);
  json::PutNonEmpty(j, "session_id", v.SessionID);
  json::PutNonEmpty(j, "status", v.Status);
  return j;
}

Json ToJson(const DefinitionLocation& v) {
  Json j = Json::object();
  j["file"] = v.File;
  j["start_line"] = v.StartLine;
  j["end_line"] = v.EndLine;
  return j;
}

Json ToJson(const Diagnostic& v) {
  Json j = Json::object();
  j["file"] = v.File;
  j["line"] = v.Line;
  j["message"] = v.Message;
  j["severity"] = v.Severity;
  return j;
}

Json ToJson(const MemorySearchResult& v) {
  Json j = Json::object();
  j["scope"] = v.Scope;
  json::PutNonEmpty(j, "key", v.Key);
  json::PutNonEmpty(j, "path", v.Path);
  json::PutNonZero(j, "line_start", v.LineStart);
  json::PutNonZero(j, "line_end", v.LineEnd);
  j["snippet"] = v.Snippet;
  json::PutNonZero(j, "score", v.Score);
  json::PutNonEmpty(j, "source", v.Source);
  json::PutNonZero(j, "timestamp", v.Timestamp);
  return j;
}

Json ToJson(const FoldedFileSummary& v) {
  Json j = Json::object();
  j["path"] = v.Path;
  json::PutNonEmpty(j, "language", v.Language);
  json::PutNonEmpty(j, "definitions", v.Definitions);
  json::PutNonEmpty(j, "imports", v.Imports);
  json::PutTrue(j, "truncated", v.Truncated);
  json::PutNonEmpty(j, "error", v.Error);
  return j;
}

Json ToJson(const SkillManifest& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  json::PutNonEmpty(j, "display_name", v.DisplayName);
  json::PutNonEmpty(j, "description", v.Description);
  json::PutNonEmpty(j, "when_to_use", v.WhenToUse);
  json::PutNonEmpty(j, "argument_hint", v.ArgumentHint);
  json::PutNonEmpty(j, "argument_names", v.ArgumentNames);
  json::PutNonEmpty(j, "allowed_tools", v.AllowedTools);
  json::PutNonEmpty(j, "model", v.Model);
  json::PutNonEmpty(j, "effort", v.Effort);
  json::PutNonEmpty(j, "context", v.Context);
  json::PutNonEmpty(j, "source", v.Source);
  j["enabled"] = v.Enabled;
  json::PutTrue(j, "user_invocable", v.UserInvocable);
  json::PutNonEmpty(j, "type", v.Type);
  json::PutNonEmpty(j, "enforcement", v.Enforcement);
  json::PutNonEmpty(j, "author", v.Author);
  json::PutNonEmpty(j, "version", v.Version);
  json::PutNonEmpty(j, "icon", v.Icon);
  json::PutNonEmpty(j, "documentation_url", v.DocumentationURL);
  json::PutNonEmpty(j, "trigger_hint", v.TriggerHint);
  json::PutNonEmpty(j, "content_path", v.ContentPath);
  json::PutNonEmpty(j, "path", v.Path);
  json::PutNonEmpty(j, "load_status", v.LoadStatus);
  json::PutNonEmpty(j, "validation_errors", v.ValidationErrors);
  json::PutTrue(j, "can_edit", v.CanEdit);
  json::PutTrue(j, "can_delete", v.CanDelete);
  json::PutNonEmpty(j, "scope", v.Scope);
  json::PutNonEmpty(j, "visibility", v.Visibility);
  json::PutTrue(j, "implicit_invocation", v.ImplicitInvocation);
  return j;
}

// --- decoding from trees ------------------------------------------------------------

void Read(base::json::Reader& r, const Json& j, RPCMessage& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "type", v.Type);
  r.Field(j, "payload", v.Payload);
  r.Field(j, "error", v.Error);
}

void Read(base::json::Reader& r, const Json& j, ToolUseBlock& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "name", v.Name);
  r.Field(j, "input", v.Input);
  r.Field(j, "thought_signature", v.ThoughtSignature);
}

void Read(base::json::Reader& r, const Json& j, ToolResultBlock& v) {
  r.Field(j, "tool_use_id", v.ToolUseID);
  r.Field(j, "content", v.Content);
  r.Field(j, "is_error", v.IsError);
}

void Read(base::json::Reader& r, const Json& j, ThinkingBlock& v) {
  r.Field(j, "type", v.Type);
  r.Field(j, "thinking", v.Thinking);
  r.Field(j, "signature", v.Signature);
  r.Field(j, "data", v.Data);
}

void Read(base::json::Reader& r, const Json& j, Message& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "role", v.Role);
  r.Field(j, "content", v.Content);
  r.Field(j, "reasoning_content", v.ReasoningContent);
  r.Field(j, "tool_use", v.ToolUse);
  r.Field(j, "tool_results", v.ToolResults);
  r.Field(j, "via", v.Via);
  r.Field(j, "thinking_blocks", v.Thinking);
}

void Read(base::json::Reader& r, const Json& j, Tool& v) {
  r.Field(j, "name", v.Name);
  r.Field(j, "description", v.Description);
  r.Field(j, "input_schema", v.InputSchema);
}

void Read(base::json::Reader& r, const Json& j, ContextFileAttachment& v) {
  r.Field(j, "path", v.Path);
  r.Field(j, "name", v.Name);
  r.Field(j, "kind", v.Kind);
  r.Field(j, "size", v.Size);
  r.Field(j, "source", v.Source);
  r.Field(j, "mime", v.Mime);
  r.Field(j, "stagedPath", v.StagedPath);
}

void Read(base::json::Reader& r, const Json& j, Artifact& v) {
  r.Field(j, "id", v.ID);
  r.Field(j, "type", v.Type);
  r.Field(j, "title", v.Title);
  r.Field(j, "summary", v.Summary);
  r.Field(j, "path", v.Path);
  r.Field(j, "content", v.Content);
  r.Field(j, "session_id", v.SessionID);
  r.Field(j, "status", v.Status);
}

void Read(base::json::Reader& r, const Json& j, DefinitionLocation& v) {
  r.Field(j, "file", v.File);
  r.Field(j, "start_line", v.StartLine);
  r.Field(j, "end_line", v.EndLine);
}

void Read(base::json::Reader& r, const Json& j, Diagnostic& v) {
  r.Field(j, "file", v.File);
  r.Field(j, "line", v.Line);
  r.Field(j, "message", v.Message);
  r.Field(j, "severity", v.Severity);
}

void Read(base::json::Reader& r, const Json& j, MemorySearchResult& v) {
  r.Field(j, "scope", v.Scope);
  r.Field(j, "key", v.Key);
  r.Field(j, "path", v.Path);
  r.Field(j, "line_start", v.LineStart);
  r.Field(j, "line_end", v.LineEnd);
  r.Field(j, "snippet", v.Snippet);
  r.Field(j, "score", v.Score);
  r.Field(j, "source", v.Source);
  r.Field(j, "timestamp", v.Timestamp);
}

void Read(base::json::Reader& r, const Json& j, FoldedFileSummary& v) {
  r.Field(j, "path", v.Path);
  r.Field(j, "language", v.Language);
  r.Field(j, "definitions", v.Definitions);
  r.Field(j, "imports", v.Imports);
  r.Field(j, "truncated", v.Truncated);
  r.Field(j, "error", v.Error);
}

void Read(base::json::Reader& r, const Json& j, SkillManifest& v) {
  r.Field(j, "name", v.Name);
  r.Field(j, "display_name", v.DisplayName);
  r.Field(j, "description", v.Description);
  r.Field(j, "when_to_use", v.WhenToUse);
  r.Field(j, "argument_hint", v.ArgumentHint);
  r.Field(j, "argument_names", v.ArgumentNames);
  r.Field(j, "allowed_tools", v.AllowedTools);
  r.Field(j, "model", v.Model);
  r.Field(j, "effort", v.Effort);
  r.Field(j, "context", v.Context);
  r.Field(j, "source", v.Source);
  r.Field(j, "enabled", v.Enabled);
  r.Field(j, "user_invocable", v.UserInvocable);
  r.Field(j, "type", v.Type);
  r.Field(j, "enforcement", v.Enforcement);
  r.Field(j, "author", v.Author);
  r.Field(j, "version", v.Version);
  r.Field(j, "icon", v.Icon);
  r.Field(j, "documentation_url", v.DocumentationURL);
  r.Field(j, "trigger_hint", v.TriggerHint);
  r.Field(j, "content_path", v.ContentPath);
  r.Field(j, "path", v.Path);
  r.Field(j, "load_status", v.LoadStatus);
  r.Field(j, "validation_errors", v.ValidationErrors);
  r.Field(j, "can_edit", v.CanEdit);
  r.Field(j, "can_delete", v.CanDelete);
  r.Field(j, "scope", v.Scope);
  r.Field(j, "visibility", v.Visibility);
  r.Field(j, "implicit_invocation", v.ImplicitInvocation);
}

// --- decoding from text ---------------------------------------------------------------

namespace {

// The members of one object text, for the raw bytes of the fields the reader took.
class RawMembers {
 public:
  explicit RawMembers(std::string_view text) {
    if (auto m = json::ObjectMembers(text)) members_ = std::move(*m);
  }

  // The text of the member the reader took for `key` in the tree `j` parsed from the
  // same text: the key Find() picks, and of duplicates the last, as the parser keeps.
  std::optional<std::string_view> Get(const Json& j, std::string_view key) const {
    const Json* v = json::Find(j, key, true);
    if (!v || v->is_null()) return std::nullopt;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (&it.value() != v) continue;
      for (auto m = members_.rbegin(); m != members_.rend(); ++m) {
        if (m->first == it.key()) return m->second;
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

void KeepRaw(const RawMembers& m, const Json& j, std::string_view key, RawJson& out) {
  if (auto raw = m.Get(j, key)) out = RawOrEmpty(*raw);
}

}  // namespace

namespace detail {
base::Status DecodeText(std::string_view text, std::string_view root, void* out, ReadFn read, RawFn raw) {
  auto j = json::Parse(text);
  if (!j) return base::Fail(j.error());
  base::json::Reader r{std::string(root)};
  if (r.ExpectObject(*j)) read(r, *j, out);
  if (!r.ok()) return r.status();
  if (raw) raw(text, *j, out);
  return {};
}
}  // namespace detail

void KeepRawBytes(std::string_view text, const Json& j, RPCMessage& v) {
  RawMembers m(text);
  KeepRaw(m, j, "id", v.ID);
  KeepRaw(m, j, "payload", v.Payload);
}

void KeepRawBytes(std::string_view text, const Json& j, ToolUseBlock& v) { KeepRaw(RawMembers(text), j, "input", v.Input); }

void KeepRawBytes(std::string_view text, const Json& j, Tool& v) {
  KeepRaw(RawMembers(text), j, "input_schema", v.InputSchema);
}

void KeepRawBytes(std::string_view text, const Json& j, Message& v) {
  const Json* list = json::Find(j, "tool_use", true);
  auto raw = RawMembers(text).Get(j, "tool_use");
  if (!list || !raw) return;
  auto elems = json::ArrayElements(*raw);
  if (!elems) return;
  for (size_t i = 0; i < elems->size() && i < v.ToolUse.size() && i < list->size(); ++i) {
    if ((*list)[i].is_object()) KeepRawBytes((*elems)[i], (*list)[i], v.ToolUse[i]);
  }
}

Json ToJsonList(const std::vector<Message>& v) { return List(v); }

base::Result<std::vector<Message>> DecodeMessages(std::string_view text) {
  auto elems = json::ArrayElements(text);
  if (!elems) return base::Fail(elems.error());
  std::vector<Message> out;
  out.reserve(elems->size());
  for (size_t i = 0; i < elems->size(); ++i) {
    auto m = Decode<Message>((*elems)[i], fmt::format("[{}]", i));
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

RawJson EncodeRPC(const Json& v) {
  if (!Encodable(v)) return {};
  return RawJson{json::Dump(v)};
}

RPCMessage MakeRPC(std::string type, RawJson payload, RawJson id) {
  RPCMessage m;
  m.ID = std::move(id);
  m.Type = std::move(type);
  m.Payload = std::move(payload);
  return m;
}

}  // namespace quorvane::protocol
