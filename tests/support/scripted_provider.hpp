// A Provider that plays a script instead of calling a model service, so turn-loop and
// tool tests run without a network: each call takes the next scripted turn, and every
// request is kept for the test to check.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provider/provider.hpp"

namespace quorvane::test {

class ScriptedProvider : public provider::Provider {
 public:
  explicit ScriptedProvider(std::string name = "scripted") : name_(std::move(name)) {}

  // The next Chat call returns `reply`.
  void AddReply(provider::ChatResponse reply);
  // The next ChatStream call hands `chunks` to its callback in order, then returns
  // `error` when given, else success.
  void AddStream(std::vector<provider::StreamChunk> chunks, std::optional<base::Error> error = std::nullopt);
  // The next call, of either kind, fails with `error`.
  void AddError(base::Error error);
  // The next Embed call returns `vectors`.
  void AddEmbeddings(std::vector<std::vector<float>> vectors);

  // Every Chat and ChatStream request, in the order of the calls.
  std::vector<provider::ChatRequest> Requests() const;
  // Every Embed call's texts, in order.
  std::vector<std::vector<std::string>> EmbedCalls() const;
  // Turns not taken yet; a finished test expects 0.
  size_t Remaining() const;

  // A call whose context has already ended returns the context's error and takes no
  // turn. A call that finds no turn left, or a turn of the other kind (a stream for
  // Chat, a reply for ChatStream), fails with a "scripted provider: ..." error.
  base::Result<provider::ChatResponse> Chat(const base::Context& ctx, const provider::ChatRequest& req) override;
  // Stops at the first chunk the callback refuses, returning its error, and before any
  // chunk once the context has ended.
  base::Status ChatStream(const base::Context& ctx, const provider::ChatRequest& req,
                          const provider::StreamCallback& cb) override;
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                     const std::vector<std::string>& texts) override;
  std::string Name() const override { return name_; }

 private:
  enum class Kind { kReply, kStream, kError, kEmbeddings };
  struct Turn {
    Kind kind;
    provider::ChatResponse reply;
    std::vector<provider::StreamChunk> chunks;
    std::optional<base::Error> error;
    std::vector<std::vector<float>> vectors;
  };
  // Takes the next turn for a call of `want`; the error when there is none to take.
  base::Result<Turn> Take(Kind want, const char* call);

  std::string name_;
  mutable std::mutex mu_;
  std::deque<Turn> turns_;
  std::vector<provider::ChatRequest> requests_;
  std::vector<std::vector<std::string>> embed_calls_;
};

}  // namespace quorvane::test
