// What the end-to-end tests share: a native host that records the questions the agent
// puts to the user, scripted service streams for each model wire, and a digest of a
// run's callback values.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/chat.hpp"
#include "host/native_host.hpp"
#include "support/http_server.hpp"

namespace quorvane::agent::e2e {

using nlohmann::json;

// The real host of a workspace. A consent question the tools put to the user is
// answered "yes" and recorded; multiple-choice questions take the first choice.
class RecordingHost : public host::NativeHost {
 public:
  using host::NativeHost::NativeHost;

  base::Result<std::string> AskUser(const base::Context&, const std::string&, const std::string& question) override {
    std::lock_guard lock(mu_);
    questions_.push_back(question);
    return std::string("yes");
  }
  base::Result<int> AskUserChoice(const base::Context&, const std::string&, const std::string& question,
                                  const std::vector<std::string>&) override {
    std::lock_guard lock(mu_);
    questions_.push_back(question);
    return 0;
  }
  std::vector<std::string> Questions() const {
    std::lock_guard lock(mu_);
    return questions_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> questions_;
};

// One chat-completions stream event.
inline std::string ChatEvent(const json& j) { return test::SseEvent(j.dump()); }

// A chat-completions stream that calls one tool, with the service's token counts.
inline test::HttpResponse ChatToolCallStream(const std::string& id, const std::string& tool, const json& args) {
  json call = {{"index", 0}, {"id", id}, {"type", "function"},
               {"function", {{"name", tool}, {"arguments", args.dump()}}}};
  return test::HttpResponse::Sse({
      ChatEvent({{"id", "r-" + id}, {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}}),
      ChatEvent({{"id", "r-" + id}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}),
      ChatEvent({{"id", "r-" + id}, {"choices", json::array()}, {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 12}}}}),
      test::SseEvent("[DONE]"),
  });
}

// A chat-completions stream that answers with text.
inline test::HttpResponse ChatTextStream(const std::string& text) {
  return test::HttpResponse::Sse({
      ChatEvent({{"id", "r-text"}, {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}}}}),
      ChatEvent({{"id", "r-text"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}),
      ChatEvent({{"id", "r-text"}, {"choices", json::array()}, {"usage", {{"prompt_tokens", 200}, {"completion_tokens", 8}}}}),
      test::SseEvent("[DONE]"),
  });
}

// The values of a run in arrival order, as short labels:
//   "user"                     a user message update
//   "tool_started:<tool>"      a lifecycle event (also tool_finished, tool_failed)
//   "usage"                    a usage update
//   "final:<content>"          an assistant message in run phase "final"
//   "progress:<status>"        a progress card
class RunLog {
 public:
  ChatCallback Callback() {
    return [this](const ChatValue& v) {
      std::lock_guard lock(mu_);
      values_.push_back(v);
    };
  }
  std::vector<ChatValue> Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::vector<std::string> Labels() const;
  // Only the labels that start with one of the prefixes.
  std::vector<std::string> Labels(const std::vector<std::string_view>& prefixes) const;

 private:
  mutable std::mutex mu_;
  std::vector<ChatValue> values_;
};

// The request body of the n-th request (0-based) as JSON.
json Body(const test::HttpServer& server, size_t n);

}  // namespace quorvane::agent::e2e
