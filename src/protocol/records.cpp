#include "protocol/records.hpp"

#include <cmath>

#include "base/json.hpp"

namespace quorvane::protocol {

namespace json = base::json;

std::string EncodeJson(const Json& j) { return json::Dump(j); }

namespace {

// Raw id/payload text: "null" means absent.
RawJson RawOrEmpty(std::string_view raw) {
  if (raw.empty() || raw == "null") return {};
  return RawJson{std::string(raw)};
}

RawJson RawFromTree(const Json* v) {
  if (!v || v->is_null()) return {};
  return json::ToRaw(*v);
}

Json RawOrNull(const RawJson& r) { return r.empty() ? Json() : json::Raw(r); }

template <typename T>
Json List(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(ToJson(e));
  return a;
}

template <typename T>
std::vector<T> ListFrom(const Json& j, std::string_view key) {
  std::vector<T> out;
  const Json* a = json::Find(j, key);
  if (!a || !a->is_array()) return out;
  for (const auto& e : *a) out.push_back(FromJson(e, static_cast<T*>(nullptr)));
  return out;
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

base::Error ShapeError(std::string_view what) {
  return base::Error(fmt::format("json: cannot unmarshal into {}", what));
}

}  // namespace

std::string_view ToString(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::kAutoApprove: return "auto_approve";
    case PermissionDecision::kAutoDeny: return "auto_deny";
    case PermissionDecision::kAskUser: return "ask_user";
  }
  return "ask_user";
}

std::optional<PermissionDecision> ParsePermissionDecision(std::string_view word) {
  for (auto d : {PermissionDecision::kAutoApprove, PermissionDecision::kAutoDeny, PermissionDecision::kAskUser}) {
    if (ToString(d) == word) return d;
  }
  return std::nullopt;
}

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

RPCMessage FromJson(const Json& j, RPCMessage*) {
  RPCMessage v;
  v.ID = RawFromTree(json::Find(j, "id"));
  v.Type = json::GetString(j, "type");
  v.Payload = RawFromTree(json::Find(j, "payload"));
  v.Error = json::GetString(j, "error");
  return v;
}

ToolUseBlock FromJson(const Json& j, ToolUseBlock*) {
  ToolUseBlock v;
  v.ID = json::GetString(j, "id");
  v.Name = json::GetString(j, "name");
  v.Input = RawFromTree(json::Find(j, "input"));
  v.ThoughtSignature = json::GetString(j, "thought_signature");
  return v;
}

ToolResultBlock FromJson(const Json& j, ToolResultBlock*) {
  return ToolResultBlock{json::GetString(j, "tool_use_id"), json::GetString(j, "content"),
                         json::GetBool(j, "is_error")};
}

ThinkingBlock FromJson(const Json& j, ThinkingBlock*) {
  return ThinkingBlock{json::GetString(j, "type"), json::GetString(j, "thinking"), json::GetString(j, "signature"),
                       json::GetString(j, "data")};
}

Message FromJson(const Json& j, Message*) {
  Message v;
  v.ID = json::GetString(j, "id");
  v.Role = json::GetString(j, "role");
  v.Content = json::GetString(j, "content");
  v.ReasoningContent = json::GetString(j, "reasoning_content");
  v.ToolUse = ListFrom<ToolUseBlock>(j, "tool_use");
  v.ToolResults = ListFrom<ToolResultBlock>(j, "tool_results");
  v.Via = json::GetString(j, "via");
  v.Thinking = ListFrom<ThinkingBlock>(j, "thinking_blocks");
  return v;
}

Tool FromJson(const Json& j, Tool*) {
  Tool v;
  v.Name = json::GetString(j, "name");
  v.Description = json::GetString(j, "description");
  v.InputSchema = RawFromTree(json::Find(j, "input_schema"));
  return v;
}

ContextFileAttachment FromJson(const Json& j, ContextFileAttachment*) {
  ContextFileAttachment v;
  v.Path = json::GetString(j, "path");
  v.Name = json::GetString(j, "name");
  v.Kind = json::GetString(j, "kind");
  v.Size = json::GetInt(j, "size");
  v.Source = json::GetString(j, "source");
  v.Mime = json::GetString(j, "mime");
  v.StagedPath = json::GetString(j, "stagedPath");
  return v;
}

Artifact FromJson(const Json& j, Artifact*) {
  Artifact v;
  v.ID = json::GetString(j, "id");
  v.Type = json::GetString(j, "type");
  v.Title = json::GetString(j, "title");
  v.Summary = json::GetString(j, "summary");
  v.Path = json::GetString(j, "path");
  v.Content = json::GetString(j, "content");
  v.SessionID = json::GetString(j, "session_id");
  v.Status = json::GetString(j, "status");
  return v;
}

DefinitionLocation FromJson(const Json& j, DefinitionLocation*) {
  return DefinitionLocation{json::GetString(j, "file"), json::GetInt(j, "start_line"), json::GetInt(j, "end_line")};
}

Diagnostic FromJson(const Json& j, Diagnostic*) {
  return Diagnostic{json::GetString(j, "file"), json::GetInt(j, "line"), json::GetString(j, "message"),
                    json::GetString(j, "severity")};
}

MemorySearchResult FromJson(const Json& j, MemorySearchResult*) {
  MemorySearchResult v;
  v.Scope = json::GetString(j, "scope");
  v.Key = json::GetString(j, "key");
  v.Path = json::GetString(j, "path");
  v.LineStart = json::GetInt(j, "line_start");
  v.LineEnd = json::GetInt(j, "line_end");
  v.Snippet = json::GetString(j, "snippet");
  v.Score = json::GetDouble(j, "score");
  v.Source = json::GetString(j, "source");
  v.Timestamp = json::GetInt(j, "timestamp");
  return v;
}

FoldedFileSummary FromJson(const Json& j, FoldedFileSummary*) {
  FoldedFileSummary v;
  v.Path = json::GetString(j, "path");
  v.Language = json::GetString(j, "language");
  v.Definitions = json::GetStringList(j, "definitions");
  v.Imports = json::GetStringList(j, "imports");
  v.Truncated = json::GetBool(j, "truncated");
  v.Error = json::GetString(j, "error");
  return v;
}

SkillManifest FromJson(const Json& j, SkillManifest*) {
  SkillManifest v;
  v.Name = json::GetString(j, "name");
  v.DisplayName = json::GetString(j, "display_name");
  v.Description = json::GetString(j, "description");
  v.WhenToUse = json::GetString(j, "when_to_use");
  v.ArgumentHint = json::GetString(j, "argument_hint");
  v.ArgumentNames = json::GetStringList(j, "argument_names");
  v.AllowedTools = json::GetStringList(j, "allowed_tools");
  v.Model = json::GetString(j, "model");
  v.Effort = json::GetString(j, "effort");
  v.Context = json::GetString(j, "context");
  v.Source = json::GetString(j, "source");
  v.Enabled = json::GetBool(j, "enabled");
  v.UserInvocable = json::GetBool(j, "user_invocable");
  v.Type = json::GetString(j, "type");
  v.Enforcement = json::GetString(j, "enforcement");
  v.Author = json::GetString(j, "author");
  v.Version = json::GetString(j, "version");
  v.Icon = json::GetString(j, "icon");
  v.DocumentationURL = json::GetString(j, "documentation_url");
  v.TriggerHint = json::GetStringList(j, "trigger_hint");
  v.ContentPath = json::GetString(j, "content_path");
  v.Path = json::GetString(j, "path");
  v.LoadStatus = json::GetString(j, "load_status");
  v.ValidationErrors = json::GetStringList(j, "validation_errors");
  v.CanEdit = json::GetBool(j, "can_edit");
  v.CanDelete = json::GetBool(j, "can_delete");
  v.Scope = json::GetString(j, "scope");
  v.Visibility = json::GetString(j, "visibility");
  v.ImplicitInvocation = json::GetBool(j, "implicit_invocation");
  return v;
}

// --- decoding from text ---------------------------------------------------------------

namespace {

// Parses `text` as an object and hands each member's raw text to `on_raw` for the
// fields that keep bytes; the rest comes from the parsed tree.
template <typename T, typename F>
base::Result<T> DecodeWithRaw(std::string_view text, std::string_view what, F&& patch) {
  auto j = json::Parse(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(ShapeError(what));
  T v = FromJson(*j, static_cast<T*>(nullptr));
  auto members = json::ObjectMembers(text);
  if (!members) return base::Fail(members.error());
  for (auto& [k, raw] : *members) {
    if (auto s = patch(v, k, raw); !s) return base::Fail(s.error());
  }
  return v;
}

base::Status PatchToolUse(ToolUseBlock& v, const std::string& k, std::string_view raw) {
  if (k == "input") v.Input = RawOrEmpty(raw);
  return {};
}

}  // namespace

base::Result<RPCMessage> DecodeRPCMessage(std::string_view text) {
  return DecodeWithRaw<RPCMessage>(text, "RPCMessage", [](RPCMessage& v, const std::string& k, std::string_view raw) {
    if (k == "id") v.ID = RawOrEmpty(raw);
    if (k == "payload") v.Payload = RawOrEmpty(raw);
    return base::Status{};
  });
}

base::Result<ToolUseBlock> DecodeToolUseBlock(std::string_view text) {
  return DecodeWithRaw<ToolUseBlock>(text, "ToolUseBlock", PatchToolUse);
}

base::Result<Message> DecodeMessage(std::string_view text) {
  return DecodeWithRaw<Message>(text, "Message", [](Message& v, const std::string& k, std::string_view raw) {
    if (k != "tool_use" || raw == "null") return base::Status{};
    auto elems = json::ArrayElements(raw);
    if (!elems) return base::Status{};  // not a list: the tree decoding already left it empty
    for (size_t i = 0; i < elems->size() && i < v.ToolUse.size(); ++i) {
      if (auto r = json::RawMember((*elems)[i], "input")) v.ToolUse[i].Input = RawOrEmpty(*r);
    }
    return base::Status{};
  });
}

base::Result<Tool> DecodeTool(std::string_view text) {
  return DecodeWithRaw<Tool>(text, "Tool", [](Tool& v, const std::string& k, std::string_view raw) {
    if (k == "input_schema") v.InputSchema = RawOrEmpty(raw);
    return base::Status{};
  });
}

Json ToJsonList(const std::vector<Message>& v) { return List(v); }

base::Result<std::vector<Message>> DecodeMessages(std::string_view text) {
  auto elems = json::ArrayElements(text);
  if (!elems) return base::Fail(elems.error());
  std::vector<Message> out;
  out.reserve(elems->size());
  for (auto e : *elems) {
    auto m = DecodeMessage(e);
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

// --- DecodeInto -------------------------------------------------------------------

namespace {
template <typename T>
base::Status AssignOrFail(base::Result<T> r, T& out) {
  if (!r) return base::Fail(r.error());
  out = std::move(*r);
  return {};
}

template <typename T>
base::Status ParseInto(std::string_view text, T& out) {
  auto j = json::Parse(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("json: cannot unmarshal non-object into record");
  out = FromJson(*j, static_cast<T*>(nullptr));
  return {};
}
}  // namespace

base::Status DecodeInto(std::string_view text, RPCMessage& out) { return AssignOrFail(DecodeRPCMessage(text), out); }
base::Status DecodeInto(std::string_view text, ToolUseBlock& out) { return AssignOrFail(DecodeToolUseBlock(text), out); }
base::Status DecodeInto(std::string_view text, ToolResultBlock& out) { return ParseInto(text, out); }
base::Status DecodeInto(std::string_view text, Message& out) { return AssignOrFail(DecodeMessage(text), out); }
base::Status DecodeInto(std::string_view text, Tool& out) { return AssignOrFail(DecodeTool(text), out); }
base::Status DecodeInto(std::string_view text, ContextFileAttachment& out) { return ParseInto(text, out); }
base::Status DecodeInto(std::string_view text, Artifact& out) { return ParseInto(text, out); }
base::Status DecodeInto(std::string_view text, DefinitionLocation& out) { return ParseInto(text, out); }
base::Status DecodeInto(std::string_view text, Diagnostic& out) { return ParseInto(text, out); }
base::Status DecodeInto(std::string_view text, MemorySearchResult& out) { return ParseInto(text, out); }
base::Status DecodeInto(std::string_view text, FoldedFileSummary& out) { return ParseInto(text, out); }
base::Status DecodeInto(std::string_view text, SkillManifest& out) { return ParseInto(text, out); }

}  // namespace quorvane::protocol
