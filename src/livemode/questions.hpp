// The approval questions a messenger bot waits on: at most one per chat (a Telegram
// chat id, a Discord target key), owned by the user whose turn asked it (`User{}` for
// none). A newer question for the same chat ends the older at once. Every question has
// an id of its own, which its answer buttons carry ("yes:7"): a press answers only the
// question it was shown with. The ids of a board start at a random number, so a button
// left in the chat by an earlier run of the program (or by another program on the same
// bot) names no question of this one. A typed answer that replies to a message answers
// only when that message shows the question. Thread-safe.
//
//   base::Result<std::string> answer = questions_.Ask(ctx, chat, owner, "@alice",
//       [&](uint64_t id) { return SendQuestion(..., AnswerData("yes", id)); },   // the ids of the
//       "question replaced by a newer question in this chat");                  // messages shown, or a Status
//   ...
//   if (auto press = ParseAnswerData(data))
//     if (auto slot = questions_.Take(chat, presser, anyone_allowed, press->question)) slot->Put(press->answer);
//     else if (auto whose = questions_.OwnedByAnother(chat, presser, anyone_allowed, press->question)) tell(*whose);
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/answer_slot.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::livemode {

// The answer to a press of an answer button whose question no longer waits.
inline constexpr std::string_view kStalePressText = "⌛ That question is no longer waiting for an answer; nothing was done.";

// The answer, seen only by the one who pressed, to a press on another user's question.
inline std::string OthersQuestionText(std::string_view owner_name) {
  if (owner_name.empty()) return "This question is not yours to answer.";
  return "This question is for " + std::string(owner_name) + "; only they can answer it.";
}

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
  // How long a typed reply waits for the question it replies to to be shown (its send
  // still under way).
  static constexpr std::chrono::seconds kShowWait{15};

  // Puts the question of `owner` (whom the chat knows as `owner_name`) for `key`;
  // `send(id)` shows it in the chat with the question's id on its buttons and gives
  // either a Status or the ids of the messages that show it; then waits for its answer.
  // Errors: "failed to send question: <cause>", `replaced` when a newer question took
  // its place, or the context's error when it ended first.
  template <typename Send>
  base::Result<std::string> Ask(const base::Context& ctx, const Key& key, User owner, std::string owner_name,
                                Send&& send, std::string_view replaced) {
    auto slot = std::make_shared<base::AnswerSlot>();
    std::shared_ptr<base::AnswerSlot> older;
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++last_id_;
      auto& entry = pending_[key];
      older = std::move(entry.slot);
      entry = {.owner = std::move(owner), .owner_name = std::move(owner_name), .slot = slot, .id = id};
    }
    shown_.notify_all();
    if (older) older->Abandon();
    std::vector<std::string> messages;
    base::Status sent = base::Ok();
    if constexpr (std::is_same_v<std::decay_t<decltype(send(id))>, base::Status>) {
      sent = send(id);
    } else {
      auto ids = send(id);
      if (ids) {
        messages = std::move(*ids);
      } else {
        sent = base::Fail(ids.error());
      }
    }
    if (!sent) {
      Forget(key, slot);
      return base::Fail(base::Error::Wrap("failed to send question", sent.error()));
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(key); it != pending_.end() && it->second.slot == slot) {
        it->second.shown = true;
        it->second.messages = std::move(messages);
      }
    }
    shown_.notify_all();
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
    if (it == pending_.end() || !MayTake(it->second, user, ownerless, question)) return nullptr;
    auto slot = std::move(it->second.slot);
    pending_.erase(it);
    return slot;
  }

  // As Take, for a typed text that replies to the message `reply_to` (nullopt: a text
  // that replies to none): it answers only when that message shows the question. A
  // reply that comes while the question is still being sent waits until it is shown.
  template <typename MayAnswer>
  std::shared_ptr<base::AnswerSlot> TakeTyped(const Key& key, const User& user, MayAnswer&& ownerless,
                                              const std::optional<std::string>& reply_to) {
    std::unique_lock lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end() || !MayTake(it->second, user, ownerless, std::nullopt)) return nullptr;
    if (reply_to) {
      const std::shared_ptr<base::AnswerSlot> slot = it->second.slot;
      shown_.wait_for(lock, kShowWait, [&] {
        auto now = pending_.find(key);
        return now == pending_.end() || now->second.slot != slot || now->second.shown;
      });
      it = pending_.find(key);
      if (it == pending_.end() || it->second.slot != slot || !it->second.shown) return nullptr;
      const auto& shown = it->second.messages;
      if (std::find(shown.begin(), shown.end(), *reply_to) == shown.end()) return nullptr;
    }
    auto slot = std::move(it->second.slot);
    pending_.erase(it);
    return slot;
  }

  // The name of the owner of the question waiting for `key` (with `question` given:
  // that one) when `user` may not answer it; nullopt when no such question waits or the
  // user may answer it.
  template <typename MayAnswer>
  std::optional<std::string> OwnedByAnother(const Key& key, const User& user, MayAnswer&& ownerless,
                                            std::optional<uint64_t> question = std::nullopt) const {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end() || (question && *question != it->second.id)) return std::nullopt;
    if (MayTake(it->second, user, ownerless, question)) return std::nullopt;
    return it->second.owner_name;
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
    std::string owner_name;
    std::shared_ptr<base::AnswerSlot> slot;
    uint64_t id = 0;
    bool shown = false;                 // its send came back
    std::vector<std::string> messages;  // the messages that show it, when the send named them
  };

  template <typename MayAnswer>
  static bool MayTake(const Question& q, const User& user, MayAnswer&& ownerless, std::optional<uint64_t> question) {
    if (question && *question != q.id) return false;
    return q.owner != User{} ? q.owner == user : ownerless(user);
  }

  void Forget(const Key& key, const std::shared_ptr<base::AnswerSlot>& slot) {
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(key); it != pending_.end() && it->second.slot == slot) pending_.erase(it);
    }
    shown_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable shown_;
  std::map<Key, Question> pending_;
  uint64_t last_id_ = FirstQuestionID();
};

}  // namespace quorvane::livemode
