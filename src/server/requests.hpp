// What the request families of the handler share: the dispatch table each registers
// its routes in, the basis every request reads (the root context, the agent, the
// workspace, the host, the settings store), and the answer for an agent that cannot be
// made.
//
//   void SafetyRequests::Register(RouteTable& routes) {
//     routes.Add("get_permissions", this, &SafetyRequests::HandleGetPermissions);
//   }
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "server/handler.hpp"

namespace quorvane::config {
class Store;
}

namespace quorvane::server {

// Serves one request: answers and events go to the writer.
using Route = std::function<void(const RPCMessage&, ResponseWriter&)>;

// The requests this build serves, by type.
class RouteTable {
 public:
  // One route per type: a second registration of a type is a programming error.
  void Add(std::string_view type, Route route);
  // A member function of a family that outlives the table.
  template <typename Family>
  void Add(std::string_view type, Family* family, void (Family::*handle)(const RPCMessage&, ResponseWriter&)) {
    Add(type, [family, handle](const RPCMessage& m, ResponseWriter& w) { (family->*handle)(m, w); });
  }
  // The route of the type, or null.
  const Route* Find(std::string_view type) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

// What every request family reads; set by the run mode before the first request and
// read-only afterwards.
struct RequestBasis {
  base::Context root;             // every request's work ends with it
  AgentAccess* agents = nullptr;  // the handler
  std::string workspace;          // batch runs and the handler's own checkpoints
  std::shared_ptr<host::Host> host;
  config::Store* settings = nullptr;  // may stay unset

  // The workspace set, else the host's working folder, else the agent's; empty without.
  std::string Workspace() const;
};

// Answers a failure plainly, its text after `prefix`, and returns true; false for a
// success, which is left for the caller to answer.
//
//   if (AnsweredFailure(decoded, msg, w, "Invalid payload: ")) return;
template <typename T>
bool AnsweredFailure(const base::Result<T>& done, const RPCMessage& msg, ResponseWriter& w,
                     std::string_view prefix = {}) {
  if (done) return false;
  w.Send(PlainFailure(msg, std::string(prefix) + done.error().message()));
  return true;
}

// The agent, made when missing; after a failed creation the failure (plain, with the
// creation error's text after `prefix`) has been answered and null is returned.
std::shared_ptr<Agent> AgentOrAnswer(AgentAccess& agents, const RPCMessage& msg, ResponseWriter& w,
                                     std::string_view prefix = {});

}  // namespace quorvane::server
