/*
 * Installs an interceptor on a test HTTP server that picks out audit requests by a phrase in their
 * body and answers them itself, returning nullopt for the rest. The verdict comes from a shared
 * list, and the request path then decides which provider's JSON shape carries it.
 */
#include "support/audit_replies.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace quorvane::test {

bool IsAuditRequest(const HttpRequest& r) {
  for (const char* marker : {"You are a specialized Shadow Auditor Agent", "You are a specialized Verification Agent",
                             "You are a specialized Planning Auditor Agent"}) {
    if (r.body.find(marker) != std::string::npos) return true;
  }
  return false;
}

void AnswerAudits(HttpServer& server, std::vector<std::string> verdicts) {
  struct State {
    std::mutex mu;
    std::vector<std::string> verdicts;
    size_t next = 0;
  };
  // The interceptor outlives this call, and copies of it must share one list and one position.
  auto state = std::make_shared<State>();
  state->verdicts = std::move(verdicts);
  server.SetInterceptor([state](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (!IsAuditRequest(r)) return std::nullopt;
    std::string verdict;
    {
      // Reading a verdict and moving on are one step under the lock, so two audits at once cannot
      // take the same turn.
      std::lock_guard lock(state->mu);
      if (state->verdicts.empty()) {
        // Each audit's own approving word.
        verdict = r.body.find("Verification Agent") != std::string::npos ? "COMPLETED" : "APPROVED";
      } else {
        // The index stops at the last verdict: with two given, successive audits get 0, 1, 1, 1.
        verdict = state->verdicts[std::min(state->next, state->verdicts.size() - 1)];
        ++state->next;
      }
    }
    using nlohmann::json;
    // The first letter is left out so that both generateContent and streamGenerateContent match.
    if (r.path.find("enerateContent") != std::string::npos) {  // Gemini: a stream either way
      json reply = {{"candidates",
                     {{{"index", 0}, {"finishReason", "STOP"}, {"content", {{"role", "model"}, {"parts", {{{"text", verdict}}}}}}}}}};
      return HttpResponse::Sse({SseEvent(reply.dump())});
    }
    json body;
    if (r.path.find("/messages") != std::string::npos) {
      body = {{"id", "msg_audit"},
              {"type", "message"},
              {"role", "assistant"},
              {"content", {{{"type", "text"}, {"text", verdict}}}},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}};
    } else if (r.path.find("/responses") != std::string::npos) {
      body = {{"id", "resp_audit"},
              {"object", "response"},
              {"status", "completed"},
              {"output",
               {{{"type", "message"}, {"id", "msg_audit"}, {"role", "assistant"},
                 {"content", {{{"type", "output_text"}, {"text", verdict}}}}}}}};
    } else {
      // A path that matches none of the above gets the chat completions shape.
      body = {{"id", "audit"},
              {"choices", {{{"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", verdict}}}}}}};
    }
    return HttpResponse::Json(200, body.dump());
  });
}

}  // namespace quorvane::test
