// A Model Context Protocol client over a child process's standard input and output.
//
// JSON-RPC 2.0, one message per line. Answers are matched to their requests by id;
// notifications from the server are skipped; a server's "ping" is answered and any
// other request of the server gets "method not found". A call whose context ends
// sends "notifications/cancelled" for its request and returns the context's error.
// Lists follow "nextCursor" until the server stops giving one.
//
// Bounded: standard error is drained all the time and only its last 8 KiB kept; a line
// longer than 16 MiB fails the call it answers (when its id can be seen) and is skipped,
// as are lines that are not JSON.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::mcp {

// The code of a request's failure because the server's process has ended.
inline constexpr std::string_view kServerExited = "mcp_server_exited";

struct ClientOptions {
  std::string command;
  std::vector<std::string> args;
  // Laid over this process's environment.
  std::map<std::string, std::string> env;
  // How long Close waits for the server to leave after its input ends.
  std::chrono::milliseconds close_grace{1000};
  size_t max_message = 16u << 20;
};

class Client {
 public:
  // Starts the server process. It lives until Close (or the client's destruction).
  [[nodiscard]] static base::Result<std::shared_ptr<Client>> Start(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request; the answer's "result", or its "error" as an Error
  // ("<message> (code <n>)"). A server whose process has ended fails it with the code
  // kServerExited ("server process exited: exit status 1").
  [[nodiscard]] base::Result<base::Json> Request(const base::Context& ctx, const std::string& method,
                                                       const base::Json& params);
  // The "initialize" request followed by "notifications/initialized".
  [[nodiscard]] base::Status Initialize(const base::Context& ctx, const std::string& protocol_version,
                                        const std::string& client_name, const std::string& client_version);
  // Pages through a list method ("tools/list") collecting the items under `key`.
  [[nodiscard]] base::Result<std::vector<base::Json>> ListAll(const base::Context& ctx,
                                                                    const std::string& method,
                                                                    const std::string& key);
  [[nodiscard]] base::Result<std::vector<base::Json>> ListTools(const base::Context& ctx);
  [[nodiscard]] base::Result<std::vector<base::Json>> ListResources(const base::Context& ctx);
  [[nodiscard]] base::Result<std::vector<base::Json>> ListResourceTemplates(const base::Context& ctx);
  [[nodiscard]] base::Result<std::vector<base::Json>> ListPrompts(const base::Context& ctx);
  [[nodiscard]] base::Result<base::Json> CallTool(const base::Context& ctx, const std::string& name,
                                                        const base::Json& arguments);
  [[nodiscard]] base::Result<base::Json> ReadResource(const base::Context& ctx, const std::string& uri);
  [[nodiscard]] base::Result<base::Json> GetPrompt(const base::Context& ctx, const std::string& name,
                                                         const std::map<std::string, std::string>& arguments);

  // Ends the server: its input is closed, it gets the grace to leave, then it is
  // stopped. Its process group goes with it in every case, also when the server had
  // ended on its own before (at the end of its input, or in a crash): no helper it
  // started outlives it. Pending calls fail. Safe to call more than once.
  void Close();
  int Pid() const;
  // Why the server is gone when its process ended on its own ("server process exited:
  // exit status 1"); nullopt while it runs and after Close.
  std::optional<std::string> Ended() const;
  // The last 8 KiB of the server's standard error.
  std::string StderrTail() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace quorvane::mcp
