/*
 * Reduces a run's recorded callback values to ordered labels that tests can compare whole or by
 * prefix, and parses a recorded request body, reporting a missing or malformed one as a test
 * failure.
 */
#include "e2e_support.hpp"

#include <gtest/gtest.h>

namespace quorvane::agent::e2e {

std::vector<std::string> RunLog::Labels() const {
  std::vector<std::string> out;
  for (const auto& v : Values()) {
    if (const auto* u = std::get_if<ChatUpdate>(&v)) {
      // One update can give two labels, usage first: usage plus a user message yields "usage",
      // "user".
      if (u->Usage) out.push_back("usage");
      if (!u->Message) continue;
      if (u->Message->Role == "user") {
        out.push_back("user");
      } else if (u->Message->Metadata && u->Message->Metadata->Phase == session::RunPhase::kFinal) {
        out.push_back("final:" + u->Message->Content);
      }
    } else if (const auto* e = std::get_if<protocol::ToolLifecycleEvent>(&v)) {
      out.push_back(e->Event + ":" + e->ToolName);
    } else if (const auto* p = std::get_if<protocol::TaskProgress>(&v)) {
      out.push_back("progress:" + p->Status);
    }
  }
  return out;
}

std::vector<std::string> RunLog::Labels(const std::vector<std::string_view>& prefixes) const {
  std::vector<std::string> out;
  for (auto& l : Labels()) {
    for (auto p : prefixes) {
      if (std::string_view(l).substr(0, p.size()) == p) {
        out.push_back(l);
        // Stops a label that matches two prefixes, such as "tool_" and "tool_started", from being
        // added twice.
        break;
      }
    }
  }
  return out;
}

json Body(const test::HttpServer& server, size_t n) {
  auto requests = server.Requests();
  if (n >= requests.size()) {
    ADD_FAILURE() << "request " << n << " never came (" << requests.size() << " came)";
    // ADD_FAILURE does not end the test, so the caller still needs a value.
    return json::object();
  }
  auto j = json::parse(requests[n].body, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "request " << n << " is not JSON: " << requests[n].body;
  return j;
}

}  // namespace quorvane::agent::e2e
