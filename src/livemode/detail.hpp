// Pieces shared by the files of live mode, and open to its tests: the values a turn
// carries on its context, and the texts live mode composes. Not for other packages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "protocol/events.hpp"
#include "protocol/records.hpp"
#include "state/state.hpp"

namespace quorvane::livemode::detail {

// The first `limit` bytes (ending on a whole character) and "..." when the text is longer.
std::string CutBytes(std::string_view text, size_t limit);

// Who a messenger text came from: the sender's id on its messenger (Telegram's in
// decimal; "" for none) and the name the chat knows them by.
struct Asker {
  std::string id;
  std::string name;
  bool operator==(const Asker&) const = default;
};

// A messenger turn's context: the Telegram chat or Discord target it came from, and the
// user who owns its approval questions.
base::Context WithTelegramTurn(const base::Context& ctx, int64_t chat_id, int64_t owner_user_id,
                               const std::string& owner_name = {});
base::Context WithDiscordTurn(const base::Context& ctx, const state::MessengerTarget& target,
                              const std::string& owner_user_id, const std::string& owner_name = {});
const int64_t* TelegramChatOf(const base::Context& ctx);
int64_t TelegramOwnerOf(const base::Context& ctx);
const state::MessengerTarget* DiscordTargetOf(const base::Context& ctx);
std::string DiscordOwnerOf(const base::Context& ctx);
// The name the chat knows the turn's owner by ("" when none).
std::string OwnerNameOf(const base::Context& ctx);

// The throttle of chat updates forwarded to the front end, one for the whole
// controller: a streaming update without reasoning passes only 50 ms or more after the
// last update that passed; every other update passes and restarts the window.
class UpdateThrottle {
 public:
  bool Pass(bool streaming, bool has_reasoning, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The order in which the texts of one chat enter the message road: each takes a ticket
// when the listener takes it off the bot's queue, waits on its own task until the texts
// before it have been admitted, and is admitted (Release) once it has started its turn
// or been queued behind the running one; a text that ends earlier is admitted when its
// ticket goes. Texts of other chats go on beside them.
//
//   auto ticket = order.Take("telegram:chat:42");          // on the listener
//   tasks.Spawn(..., [t = std::move(ticket)](ctx) mutable {
//     if (!t.Wait(ctx)) return;                             // the context ended first
//     ... t.Release(); ...                                  // the next text may come
//   });
class IntakeOrder {
 public:
  struct State;
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();
    // Waits until every earlier ticket of the key has been released; false when the
    // context ended first. An empty ticket never waits.
    bool Wait(const base::Context& ctx);
    // Lets the next ticket of the key through; once only, later calls do nothing.
    void Release();

   private:
    friend class IntakeOrder;
    std::shared_ptr<State> state_;
    std::string key_;
    uint64_t number_ = 0;
  };

  IntakeOrder();
  Ticket Take(const std::string& key);

 private:
  std::shared_ptr<State> state_;
};

// True for the channels whose prompts come from remote ("telegram", "discord", "cloud").
bool IsRemoteVia(std::string_view via);

// "RA-" and the upper-case base-36 form of (nanoseconds modulo 16,777,215).
std::string ApprovalID(int64_t unix_nanos);
// "✅ Approved via Telegram", "❌ Rejected via Discord", "🛡️ Always Allow enabled via
// ...", else "Received: <answer>". `platform` is "Telegram" or "Discord".
std::string ApprovalVerdict(std::string_view answer, std::string_view platform);
// What the chat is told a typed answer to a question was taken as ("❌ Denied: “later”").
std::string TypedAnswerText(std::string_view answer);

// The Telegram progress message of a turn: status, summary and the last five steps.
std::string ProgressDraftText(const protocol::TaskProgress& p);
// What a chat is told at start when the run of its `prompt` never finished: the
// program running it stopped first.
std::string InterruptedRunText(std::string_view prompt);
// What a chat is told at start about a `prompt` it was told is queued whose turn never
// came: the program stopped first, and it was not run.
std::string NotRunText(std::string_view prompt);
// What a chat is told once when another program took its Telegram bot over.
std::string BotTakenText();
// What a chat is told when a run's answer could not be sent, with the service's reason.
std::string UndeliveredAnswerText(std::string_view reason);
// What a chat is told after "/cancel" stopped a run with texts queued behind it: they
// wait for the chat's next prompt, and which they are.
std::string StillQueuedText(const std::vector<protocol::QueuedMessage>& queue);
// The "/queue" answer for a session's queue in stored order.
std::string QueueListing(const std::vector<protocol::QueuedMessage>& queue);
// "▶️ **Running queued command:** <text>" for a drained message.
std::string RunningQueuedText(std::string_view text);
// The "📜 **Recent Context:**" text of the last six messages.
std::string RecentContext(const std::vector<protocol::Message>& messages);

}  // namespace quorvane::livemode::detail
