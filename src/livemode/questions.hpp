// The approval questions a messenger bot waits on: at most one per chat (a Telegram
// chat id, a Discord target key), owned by the user whose turn asked it (`User{}` for
// none). A newer question for the same chat ends the older at once. Every question has
// an id of its own, which its answer buttons carry ("yes:7"): a press answers only the
// question it was shown with. The ids of a board start at a random number, so a button
// left in the chat by an earlier run of the program (or by another program on the same
// bot) names no question of this one. Thread-safe.
//
//   base::Result<std::string> answer = questions_.Ask(ctx, chat, owner,
//       [&](uint64_t id) { return SendQuestion(..., AnswerData("yes", id)); },
//       "question replaced by a newer question in this chat");
//   ...
//   if (auto press = ParseAnswerData(data))
//     if (auto slot = questions_.Take(chat, presser, anyone_allowed, press->question)) slot->Put(press->answer);
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "base/answer_slot.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::livemode {

// The answer to a press of an answer button whose question no longer waits.
inline constexpr std::string_view kStalePressText = "⌛ That question is no longer waiting for an answer; nothing was done.";

// An answer button's data: the answer ("yes", "no", "always allow") and its question.
inline std::string AnswerData(std::string_view answer, uint64_t question) {
  return std::string(answer) + ":" + std::to_string(question);
}

struct AnswerPress {
  std::string answer;
  uint64_t question = 0;  // 0: a button that names no question (made before ids)
};

// The press of an answer button, or nullopt for data of any other button.
inline std::optional<AnswerPress> ParseAnswerData(std::string_view data) {
  for (std::string_view word : {"yes", "no", "always allow"}) {
    if (!data.starts_with(word)) continue;
    std::string_view rest = data.substr(word.size());
    if (rest.empty()) return AnswerPress{std::string(word), 0};
    if (rest.front() != ':' || rest.size() < 2) continue;
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), id);
    if (ec != std::errc() || end != rest.data() + rest.size()) continue;
    return AnswerPress{std::string(word), id};
  }
  return std::nullopt;
}

// Where a board's question ids start: a random number from the kernel's source in
// [2^32, 2^52), far from the small numbers of a counter and from each other run's.
inline uint64_t FirstQuestionID() {
  std::random_device source("getentropy");
  const uint64_t r = (uint64_t{source()} << 32) | source();
  return (uint64_t{1} << 32) + r % ((uint64_t{1} << 52) - (uint64_t{1} << 32));
}

template <typename Key, typename User>
class QuestionBoard {
 public:
  // Puts the question of `owner` for `key`, `send(id)` shows it in the chat with the
  // question's id on its buttons, then waits for its answer. Errors: "failed to send question: <cause>", `replaced` when a newer
  // question took its place, or the context's error when it ended first.
  template <typename Send>
  base::Result<std::string> Ask(const base::Context& ctx, const Key& key, User owner, Send&& send,
                                std::string_view replaced) {
    auto slot = std::make_shared<base::AnswerSlot>();
    std::shared_ptr<base::AnswerSlot> older;
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++last_id_;
      auto& entry = pending_[key];
      older = std::move(entry.slot);
      entry = {.owner = std::move(owner), .slot = slot, .id = id};
    }
    if (older) older->Abandon();
    base::Status sent = send(id);
    if (!sent) {
      Forget(key, slot);
      return base::Fail(base::Error::Wrap("failed to send question", sent.error()));
    }
    if (auto answer = slot->Wait(ctx)) return *answer;
    Forget(key, slot);
    if (slot->Abandoned()) return base::Fail(std::string(replaced));
    return base::Fail(*ctx.Err());
  }

  // The question of `key` when `user` may answer it: its owner, or for a question
  // without owner a user `ownerless(user)` admits; with `question` given, only when it
  // is that question. It is then no longer waiting.
  template <typename MayAnswer>
  std::shared_ptr<base::AnswerSlot> Take(const Key& key, const User& user, MayAnswer&& ownerless,
                                         std::optional<uint64_t> question = std::nullopt) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return nullptr;
    if (question && *question != it->second.id) return nullptr;
    const User& owner = it->second.owner;
    if (!(owner != User{} ? owner == user : ownerless(user))) return nullptr;
    auto slot = std::move(it->second.slot);
    pending_.erase(it);
    return slot;
  }

  // Whether a question waits for `key` (with `question` given: that one).
  bool Waits(const Key& key, std::optional<uint64_t> question = std::nullopt) const {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    return it != pending_.end() && (!question || *question == it->second.id);
  }

 private:
  struct Question {
    User owner{};
    std::shared_ptr<base::AnswerSlot> slot;
    uint64_t id = 0;
  };

  void Forget(const Key& key, const std::shared_ptr<base::AnswerSlot>& slot) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end() && it->second.slot == slot) pending_.erase(it);
  }

  mutable std::mutex mu_;
  std::map<Key, Question> pending_;
  uint64_t last_id_ = FirstQuestionID();
};

}  // namespace quorvane::livemode
