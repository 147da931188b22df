// The approval questions a messenger bot waits on: at most one per chat (a Telegram
// chat id, a Discord target key), owned by the user whose turn asked it (`User{}` for
// none). A newer question for the same chat ends the older at once. Thread-safe.
//
//   base::Result<std::string> answer = questions_.Ask(ctx, chat, owner, [&] { return SendQuestion(...); },
//                                                     "question replaced by a newer question in this chat");
//   ...
//   if (auto slot = questions_.Take(chat, presser, anyone_allowed)) slot->Put(pressed);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/answer_slot.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::livemode {

template <typename Key, typename User>
class QuestionBoard {
 public:
  // Puts the question of `owner` for `key`, `send` shows it in the chat, then waits for
  // its answer. Errors: "failed to send question: <cause>", `replaced` when a newer
  // question took its place, or the context's error when it ended first.
  template <typename Send>
  base::Result<std::string> Ask(const base::Context& ctx, const Key& key, User owner, Send&& send,
                                std::string_view replaced) {
    auto slot = std::make_shared<base::AnswerSlot>();
    std::shared_ptr<base::AnswerSlot> older;
    {
      std::lock_guard lock(mu_);
      auto& entry = pending_[key];
      older = std::move(entry.slot);
      entry = {.owner = std::move(owner), .slot = slot};
    }
    if (older) older->Abandon();
    base::Status sent = send();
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
  // without owner a user `ownerless(user)` admits. It is then no longer waiting.
  template <typename MayAnswer>
  std::shared_ptr<base::AnswerSlot> Take(const Key& key, const User& user, MayAnswer&& ownerless) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return nullptr;
    const User& owner = it->second.owner;
    if (!(owner != User{} ? owner == user : ownerless(user))) return nullptr;
    auto slot = std::move(it->second.slot);
    pending_.erase(it);
    return slot;
  }

  bool Waits(const Key& key) const {
    std::lock_guard lock(mu_);
    return pending_.contains(key);
  }

 private:
  struct Question {
    User owner{};
    std::shared_ptr<base::AnswerSlot> slot;
  };

  void Forget(const Key& key, const std::shared_ptr<base::AnswerSlot>& slot) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end() && it->second.slot == slot) pending_.erase(it);
  }

  mutable std::mutex mu_;
  std::map<Key, Question> pending_;
};

}  // namespace quorvane::livemode
