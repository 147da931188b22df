// What the executor needs of services that live elsewhere. Each is narrow, may be
// absent, and is adapted by its owner: the MCP hub, the live mode, the agent core's
// auditor, sessions, swarm and sub-agents, the semantic index, the workflows and the
// browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "tools/definition.hpp"

namespace quorvane::tools {

// One tool of a connected MCP server, as its server declared it.
struct McpToolInfo {
  std::string Name;
  std::string Description;
  Schema InputSchema;  // null when the server declared none
};

// A tool call's result: the content items (JSON objects with a "type"; text items
// carry "text") and the error flag.
struct McpToolResult {
  std::vector<base::RawJson> Content;
  bool IsError = false;
};

class McpToolSource {
 public:
  virtual ~McpToolSource() = default;
  // The tools of every connection, each connection's in the order its server listed:
  // a snapshot the source replaces when its connections change (the catalogue reads it
  // on every turn). May be null for none.
  virtual std::shared_ptr<const std::vector<McpToolInfo>> GetTools() const = 0;
  // `args` is the call's arguments object, or null for none.
  [[nodiscard]] virtual base::Result<McpToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                                             const base::Json& args) = 0;
};

// Questions over a messenger chat while live mode is on.
class LiveModeProvider {
 public:
  virtual ~LiveModeProvider() = default;
  // The pressed button's text: "yes", "no" or "always allow".
  [[nodiscard]] virtual base::Result<std::string> AskUserRemote(const base::Context& ctx,
                                                                const std::string& prompt) = 0;
  virtual bool IsEnabled() const = 0;
  // True when the run of `ctx` came from a messenger chat, where its multiple-choice
  // questions are asked too.
  virtual bool IsMessengerRun(const base::Context& /*ctx*/) const { return false; }
};

// The index a messenger's answer picks among a question's choices (the first is the
// plain yes, the last the refusal): "yes" the first, "always allow" the second of three
// or more, anything else the last.
size_t RemoteChoiceIndex(std::string_view answer, size_t choices);

struct AuditVerdict {
  bool Approved = false;
  std::string Feedback;
};

// A model's check of an applied action.
class ActionAuditor {
 public:
  virtual ~ActionAuditor() = default;
  [[nodiscard]] virtual base::Result<AuditVerdict> AuditAction(const base::Context& ctx, const std::string& goal,
                                                               const std::string& tool, const base::RawJson& args,
                                                               const std::string& result,
                                                               const std::string& expectation) = 0;
};

// The files one session has read.
class FileReadTracker {
 public:
  virtual ~FileReadTracker() = default;
  virtual bool HasRead(const std::string& path) const = 0;
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  // nullptr when the session has no tracker.
  virtual std::shared_ptr<const FileReadTracker> GetFileTracker(const std::string& session_id) = 0;
};

class SwarmProvider {
 public:
  virtual ~SwarmProvider() = default;
  // The worker's status text, or nullopt for an unknown worker.
  virtual std::optional<std::string> GetSubtaskStatus(const std::string& worker_id) = 0;
};

class SubtaskExecutor {
 public:
  virtual ~SubtaskExecutor() = default;
  // The sub-agent's summary.
  [[nodiscard]] virtual base::Result<std::string> RunSubtask(const base::Context& ctx,
                                                             const std::string& parent_session_id,
                                                             const std::string& goal, const std::string& context_text,
                                                             const std::string& role,
                                                             const std::vector<std::string>& preconditions,
                                                             const std::string& expected_outcome) = 0;
};

struct SearchHit {
  std::string FilePath;
  std::string Content;
  int StartLine = 0;
  int EndLine = 0;
  double Score = 0;
};

// The semantic code index.
class SemanticIndex {
 public:
  virtual ~SemanticIndex() = default;
  [[nodiscard]] virtual base::Result<std::vector<SearchHit>> Search(const base::Context& ctx,
                                                                    const std::string& query, int limit) = 0;
};

// The workflows of the workspace, reloaded and listed as a JSON array.
class WorkflowCatalog {
 public:
  virtual ~WorkflowCatalog() = default;
  [[nodiscard]] virtual base::Result<base::RawJson> ReloadAndList() = 0;
};

// Browser automation: every call works in a fresh browser context (a tab of its own),
// loads its URL first and leaves nothing of the page behind.
//
// What a judge lets a request do: go out as the page asked, or, with a body, be answered
// with these bytes in place of the browser's own load (a local file the judge read
// through the handle it judged, so that the browser opens nothing by name).
struct LoadVerdict {
  std::optional<std::string> body;
  std::string mime;  // the body's Content-Type
};

// Judges one request of a page before the browser sends it: every navigation, redirect,
// frame and subresource a tab shows it, with its whole address (query and fragment
// included). A verdict lets it go or answers it; a failure keeps it from loading, the
// error saying why. It may ask the user, so it may take long; it is called on a thread of
// the driver's, one request at a time.
using LoadJudge = std::function<base::Result<LoadVerdict>(const base::Context& ctx, const std::string& url)>;

// One connection the browser opens to the network, as it asked for it: the host (lower
// case, punycode, an IPv6 address without brackets) and port, and for a plain http
// request its whole address (empty for a tunnel: https, a WebSocket).
struct ConnectRequest {
  std::string host;
  uint16_t port = 0;
  std::string url;
};
// Judges a connection before it is made: the addresses it may be made to, in the order
// to try (the connection goes to those and no other), or the refusal. Called on a thread
// of the driver's, one connection at a time; it may ask the user.
using ConnectJudge =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, const ConnectRequest& request)>;

// The judge of one call: what the tab shows it (`load`), and every connection the
// browser makes (`connect`), whichever page, tab or worker made it. `browser_started` is
// told when the call's browser has been started. An empty member lets everything through.
struct PageJudge {
  LoadJudge load;
  ConnectJudge connect;
  std::function<void()> browser_started;
};

// What a page loads, put to a judge: the calls of one tool run under one judge.
class BrowserDriver {
 public:
  virtual ~BrowserDriver() = default;
  // Loads the URL; a navigation error of the browser fails "page load error <error>",
  // the judge's refusal of the URL itself with the refusal.
  [[nodiscard]] virtual base::Status Navigate(const base::Context& ctx, const std::string& url,
                                              const PageJudge& judge) = 0;
  // A PNG image of the whole loaded page.
  [[nodiscard]] virtual base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& url,
                                                             const PageJudge& judge) = 0;
  // Clicks the first visible node that the selector matches.
  [[nodiscard]] virtual base::Status Click(const base::Context& ctx, const std::string& url,
                                           const std::string& selector, const PageJudge& judge) = 0;
  // Types the text into the first visible node that the selector matches. A file input
  // is given `upload` instead, the file the text names when the browser may read it;
  // without one, a file input is refused.
  [[nodiscard]] virtual base::Status Type(const base::Context& ctx, const std::string& url,
                                          const std::string& selector, const std::string& text,
                                          const std::optional<std::string>& upload, const PageJudge& judge) = 0;
};

}  // namespace quorvane::tools
