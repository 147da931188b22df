/*
 * Plays back a single queue of scripted turns: the Add methods push to its back, and Chat,
 * ChatStream and Embed each take from its front through Take, which checks that the turn suits the
 * call. As the kinds share one queue, a test must add its turns in the order the calls will come,
 * embeddings included. Each call records its input first, then checks the context, then takes a
 * turn, so a call that fails is still on record. One mutex guards the queue and the records, and
 * it is not held while a stream's callback runs.
 */
#include "support/scripted_provider.hpp"

#include <fmt/core.h>

namespace quorvane::test {

void ScriptedProvider::AddReply(provider::ChatResponse reply) {
  std::lock_guard lk(mu_);
  turns_.push_back(Turn{Kind::kReply, std::move(reply), {}, std::nullopt, {}});
}

void ScriptedProvider::AddStream(std::vector<provider::StreamChunk> chunks, std::optional<base::Error> error) {
  std::lock_guard lk(mu_);
  turns_.push_back(Turn{Kind::kStream, {}, std::move(chunks), std::move(error), {}});
}

void ScriptedProvider::AddError(base::Error error) {
  std::lock_guard lk(mu_);
  turns_.push_back(Turn{Kind::kError, {}, {}, std::move(error), {}});
}

void ScriptedProvider::AddEmbeddings(std::vector<std::vector<float>> vectors) {
  std::lock_guard lk(mu_);
  turns_.push_back(Turn{Kind::kEmbeddings, {}, {}, std::nullopt, std::move(vectors)});
}

std::vector<provider::ChatRequest> ScriptedProvider::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<std::vector<std::string>> ScriptedProvider::EmbedCalls() const {
  std::lock_guard lk(mu_);
  return embed_calls_;
}

size_t ScriptedProvider::Remaining() const {
  std::lock_guard lk(mu_);
  return turns_.size();
}

// The turn is popped before its kind is checked, so a mismatched call uses it up: with a stream
// and then a reply queued, a first Chat fails and a second one gets the reply. An error turn is
// tested first because it fits every kind of call.
base::Result<ScriptedProvider::Turn> ScriptedProvider::Take(Kind want, const char* call) {
  std::lock_guard lk(mu_);
  if (turns_.empty()) return base::Fail(fmt::format("scripted provider: no turn left for {}", call));
  Turn t = std::move(turns_.front());
  turns_.pop_front();
  if (t.kind == Kind::kError) return base::Fail(*t.error);
  if (t.kind != want) return base::Fail(fmt::format("scripted provider: {} found a turn scripted for another call", call));
  return t;
}

base::Result<provider::ChatResponse> ScriptedProvider::Chat(const base::Context& ctx,
                                                            const provider::ChatRequest& req) {
  {
    // The inner scope releases the mutex before Take locks it again; std::mutex is not recursive,
    // so holding it on would deadlock.
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto turn = Take(Kind::kReply, "Chat");
  if (!turn) return base::Fail(turn.error());
  return std::move(turn->reply);
}

base::Status ScriptedProvider::ChatStream(const base::Context& ctx, const provider::ChatRequest& req,
                                          const provider::StreamCallback& cb) {
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto turn = Take(Kind::kStream, "ChatStream");
  if (!turn) return base::Fail(turn.error());
  for (const auto& chunk : turn->chunks) {
    // Checked before each chunk, so a callback that ends the context stops the stream there; the
    // turn is already spent and its scripted error goes unreported.
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (auto st = cb(chunk); !st) return st;
  }
  if (turn->error) return base::Fail(*turn->error);
  return {};
}

base::Result<std::vector<std::vector<float>>> ScriptedProvider::Embed(const base::Context& ctx,
                                                                     const std::vector<std::string>& texts) {
  {
    std::lock_guard lk(mu_);
    embed_calls_.push_back(texts);
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto turn = Take(Kind::kEmbeddings, "Embed");
  if (!turn) return base::Fail(turn.error());
  return std::move(turn->vectors);
}

}  // namespace quorvane::test
