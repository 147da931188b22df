// Wire records shared by the daemon, the sidecar, the agent core, the command line and
// the provider clients.
//
// Every record has:
//   base::Json ToJson(const T&)             keys in the documented order, empty values
//                                           left out where the record says so
//   std::string Encode(const T&)            compact JSON text
//   void Read(base::json::Reader&, const base::Json&, T&)
//                                           strict decoding of a parsed object
//   base::Result<T> Decode<T>(text)         decoding from text; raw JSON fields keep
//                                           their exact bytes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::protocol {

using base::Json;
using base::RawJson;

// The envelope of every message between a client and the daemon or the sidecar.
// A request carries an id and its reply copies it; a pushed event has none.
struct RPCMessage {
  RawJson ID;        // "id": any JSON value; left out when empty (absent or null)
  std::string Type;  // "type"
  RawJson Payload;   // "payload": kept unparsed; left out when empty
  std::string Error; // "error": left out when empty
  bool operator==(const RPCMessage&) const = default;
};

struct ToolUseBlock {
  std::string ID;    // "id"
  std::string Name;  // "name"
  RawJson Input;     // "input": the arguments, unparsed (null when empty)
  // "thought_signature", omitted when empty: the opaque signature a service attached to
  // the call, which it wants back unchanged with the call in the next request.
  std::string ThoughtSignature;
  bool operator==(const ToolUseBlock&) const = default;
};

struct ToolResultBlock {
  std::string ToolUseID;  // "tool_use_id"
  std::string Content;    // "content"
  bool IsError = false;   // "is_error", left out when false
  bool operator==(const ToolResultBlock&) const = default;
};

// A reasoning block of an assistant reply that the service wants back unchanged when
// the conversation goes on: signed thinking text, or redacted (encrypted) thinking.
struct ThinkingBlock {
  std::string Type;       // "type": "thinking" or "redacted_thinking"
  std::string Thinking;   // "thinking", omitted when empty
  std::string Signature;  // "signature", omitted when empty
  std::string Data;       // "data", omitted when empty (redacted thinking)
  bool operator==(const ThinkingBlock&) const = default;
};

struct Message {
  std::string ID;                        // "id", omitted when empty
  std::string Role;                      // "role"
  std::string Content;                   // "content"
  std::string ReasoningContent;          // "reasoning_content", omitted when empty
  std::vector<ToolUseBlock> ToolUse;     // "tool_use", omitted when empty
  std::vector<ToolResultBlock> ToolResults;  // "tool_results", omitted when empty
  std::string Via;                       // "via", omitted when empty
  std::vector<ThinkingBlock> Thinking;   // "thinking_blocks", omitted when empty
  bool operator==(const Message&) const = default;
};

struct Tool {
  std::string Name;         // "name"
  std::string Description;  // "description"
  RawJson InputSchema;      // "input_schema": a JSON-schema object (null when empty)
  bool operator==(const Tool&) const = default;
};

struct ContextFileAttachment {
  std::string Path;        // "path"
  std::string Name;        // "name", omitted when empty
  std::string Kind;        // "kind", omitted when empty
  int64_t Size = 0;        // "size", omitted when zero
  std::string Source;      // "source", omitted when empty
  std::string Mime;        // "mime", omitted when empty
  std::string StagedPath;  // "stagedPath", omitted when empty
  bool operator==(const ContextFileAttachment&) const = default;
};

struct Artifact {
  std::string ID;         // "id", omitted when empty
  std::string Type;       // "type"
  std::string Title;      // "title"
  std::string Summary;    // "summary"
  std::string Path;       // "path"
  std::string Content;    // "content", omitted when empty
  std::string SessionID;  // "session_id", omitted when empty
  std::string Status;     // "status", omitted when empty ("proposed" or "final")
  bool operator==(const Artifact&) const = default;
};

struct DefinitionLocation {
  std::string File;       // "file"
  int64_t StartLine = 0;  // "start_line"
  int64_t EndLine = 0;    // "end_line"
  bool operator==(const DefinitionLocation&) const = default;
};

struct Diagnostic {
  std::string File;      // "file"
  int64_t Line = 0;      // "line"
  std::string Message;   // "message"
  std::string Severity;  // "severity"
  bool operator==(const Diagnostic&) const = default;
};

struct MemorySearchResult {
  std::string Scope;      // "scope"
  std::string Key;        // "key", omitted when empty
  std::string Path;       // "path", omitted when empty
  int64_t LineStart = 0;  // "line_start", omitted when zero
  int64_t LineEnd = 0;    // "line_end", omitted when zero
  std::string Snippet;    // "snippet"
  double Score = 0;       // "score", omitted when zero
  std::string Source;     // "source", omitted when empty
  int64_t Timestamp = 0;  // "timestamp" (Unix ms), omitted when zero
  bool operator==(const MemorySearchResult&) const = default;
};

struct FoldedFileSummary {
  std::string Path;                      // "path"
  std::string Language;                  // "language", omitted when empty
  std::vector<std::string> Definitions;  // "definitions", omitted when empty
  std::vector<std::string> Imports;      // "imports", omitted when empty
  bool Truncated = false;                // "truncated", omitted when false
  std::string Error;                     // "error", omitted when empty
  bool operator==(const FoldedFileSummary&) const = default;
};

struct SkillManifest {
  std::string Name;                          // "name"
  std::string DisplayName;                   // "display_name"
  std::string Description;                   // "description"
  std::string WhenToUse;                     // "when_to_use"
  std::string ArgumentHint;                  // "argument_hint"
  std::vector<std::string> ArgumentNames;    // "argument_names"
  std::vector<std::string> AllowedTools;     // "allowed_tools"
  std::string Model;                         // "model"
  std::string Effort;                        // "effort"
  std::string Context;                       // "context"
  std::string Source;                        // "source"
  bool Enabled = false;                      // "enabled" (always written)
  bool UserInvocable = false;                // "user_invocable"
  std::string Type;                          // "type"
  std::string Enforcement;                   // "enforcement"
  std::string Author;                        // "author"
  std::string Version;                       // "version"
  std::string Icon;                          // "icon"
  std::string DocumentationURL;              // "documentation_url"
  std::vector<std::string> TriggerHint;      // "trigger_hint"
  std::string ContentPath;                   // "content_path"
  std::string Path;                          // "path"
  std::string LoadStatus;                    // "load_status"
  std::vector<std::string> ValidationErrors; // "validation_errors"
  bool CanEdit = false;                      // "can_edit"
  bool CanDelete = false;                    // "can_delete"
  std::string Scope;                         // "scope"
  std::string Visibility;                    // "visibility"
  bool ImplicitInvocation = false;           // "implicit_invocation"
  bool operator==(const SkillManifest&) const = default;
};

// The confinement of a batch worker's run, carried by its request, its sub-agent options
// and its session. Its members are written into the record that carries it ("flat"):
// PutSandbox and ReadSandbox.
struct SandboxSpec {
  std::string BatchWorkerID;            // "batch_worker_id", omitted when empty: not a batch worker
  std::string AllowedRoot;              // "allowed_root", omitted when empty: the worker's worktree
  std::vector<std::string> ScopePaths;  // "scope_paths", omitted when empty: the whole root
  bool IsolatedAutoApprove = false;     // "isolated_auto_approve", omitted when false: writes and
                                        // commands its sandbox passes run unasked
  bool operator==(const SandboxSpec&) const = default;
};

// The outcome of a command-safety decision; on the wire "auto_approve", "auto_deny" or
// "ask_user".
enum class PermissionDecision { kAutoApprove, kAutoDeny, kAskUser };
inline constexpr PermissionDecision kAutoApprove = PermissionDecision::kAutoApprove;
inline constexpr PermissionDecision kAutoDeny = PermissionDecision::kAutoDeny;
inline constexpr PermissionDecision kAskUser = PermissionDecision::kAskUser;
std::string_view ToString(PermissionDecision d);
// The decision a wire word names, or nullopt for any other text.
std::optional<PermissionDecision> ParsePermissionDecision(std::string_view word);

// --- encoding ---------------------------------------------------------------------
Json ToJson(const RPCMessage& v);
Json ToJson(const ToolUseBlock& v);
Json ToJson(const ToolResultBlock& v);
Json ToJson(const ThinkingBlock& v);
Json ToJson(const Message& v);
Json ToJson(const Tool& v);
Json ToJson(const ContextFileAttachment& v);
Json ToJson(const Artifact& v);
Json ToJson(const DefinitionLocation& v);
Json ToJson(const Diagnostic& v);
Json ToJson(const MemorySearchResult& v);
Json ToJson(const FoldedFileSummary& v);
Json ToJson(const SkillManifest& v);
// Adds the sandbox's members to the object `j`.
void PutSandbox(Json& j, const SandboxSpec& v);

// Compact JSON text of any record with a ToJson overload.
template <typename T>
std::string Encode(const T& v);
// The envelope's text is written straight, as Dump(ToJson(v)) would write it.
template <>
std::string Encode<RPCMessage>(const RPCMessage& v);

// --- decoding ---------------------------------------------------------------------
// Reads the members of the object `j` into `v` by the strict rules of
// base/json_strict.hpp; Decode<T> calls these.
void Read(base::json::Reader& r, const Json& j, RPCMessage& v);
void Read(base::json::Reader& r, const Json& j, ToolUseBlock& v);
void Read(base::json::Reader& r, const Json& j, ToolResultBlock& v);
void Read(base::json::Reader& r, const Json& j, ThinkingBlock& v);
void Read(base::json::Reader& r, const Json& j, Message& v);
void Read(base::json::Reader& r, const Json& j, Tool& v);
void Read(base::json::Reader& r, const Json& j, ContextFileAttachment& v);
void Read(base::json::Reader& r, const Json& j, Artifact& v);
void Read(base::json::Reader& r, const Json& j, DefinitionLocation& v);
void Read(base::json::Reader& r, const Json& j, Diagnostic& v);
void Read(base::json::Reader& r, const Json& j, MemorySearchResult& v);
void Read(base::json::Reader& r, const Json& j, FoldedFileSummary& v);
void Read(base::json::Reader& r, const Json& j, SkillManifest& v);
// Reads the sandbox's members of the object `j`.
void ReadSandbox(base::json::Reader& r, const Json& j, SandboxSpec& v);

// Records with raw JSON fields: after Read, puts the exact bytes of those fields from
// `text` (the document `j` was parsed from) in place of the re-written ones.
void KeepRawBytes(std::string_view text, const Json& j, RPCMessage& v);
void KeepRawBytes(std::string_view text, const Json& j, ToolUseBlock& v);
void KeepRawBytes(std::string_view text, const Json& j, Message& v);
void KeepRawBytes(std::string_view text, const Json& j, Tool& v);

// Decodes any record from JSON text: the text must be one object. An error names the
// first bad field by its path, prefixed with `root` when given: a handler decoding an
// envelope's payload passes "payload" and gets "payload.messages[3].role: expected
// string". Raw JSON fields keep their exact bytes.
template <typename T>
[[nodiscard]] base::Result<T> Decode(std::string_view text, std::string_view root = {});
// The envelope, which every request and event is, is read in one pass from its text when
// it has the plain form writers give it, and through a tree otherwise (message_text.hpp).
template <>
[[nodiscard]] base::Result<RPCMessage> Decode<RPCMessage>(std::string_view text, std::string_view root);

// Lists. A decoding error's path starts at the element ("[3].role").
Json ToJsonList(const std::vector<Message>& v);
[[nodiscard]] base::Result<std::vector<Message>> DecodeMessages(std::string_view text);

// Encodes any value as a payload for an envelope. Values that cannot be encoded give
// empty bytes, and the envelope then carries no payload.
template <typename T>
RawJson EncodeRPC(const T& v);
RawJson EncodeRPC(const Json& v);

// A pushed event or a reply with an encoded payload.
RPCMessage MakeRPC(std::string type, RawJson payload = {}, RawJson id = {});

}  // namespace quorvane::protocol

#include "protocol/records_inl.hpp"
