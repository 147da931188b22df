// What the bot posts: messages, buttons, edits, files, code blocks, the typing
// indicator, the session picker, the error actions and approval questions.
#include <fmt/format.h>

#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "discord/bot.hpp"
#include "format/format.hpp"
#include "platform/fs.hpp"

namespace quorvane::discord {

using base::Json;

namespace detail {

// Turns button rows into the JSON of a message's "components". A row becomes a type 1 object
// holding its buttons, and a button becomes a type 2 object. Rows of {"Go" with data "x"} and {""}
// give one row object with one button: a button without text is skipped, and a row left with no
// buttons is dropped.
Json ButtonComponents(const livemode::ButtonRows& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json buttons = Json::array();
    for (const auto& b : row) {
      if (b.Text.empty()) continue;
      // An address wins over callback data: a button that has both is sent with style 5 and "url",
      // and its Data is not used.
      if (!b.URL.empty()) {
        buttons.push_back({{"type", 2}, {"style", 5}, {"label", b.Text}, {"url", b.URL}});
      } else {
        buttons.push_back({{"type", 2}, {"style", 1}, {"label", b.Text}, {"custom_id", b.Data}});
      }
    }
    if (!buttons.empty()) out.push_back({{"type", 1}, {"components", std::move(buttons)}});
  }
  // With no usable button this is an empty array, not null; SendMessageWithButtons tests for that
  // and leaves "components" out.
  return out;
}

}  // namespace detail

namespace {

// Sends are not bound to the caller's context (a turn that ends still gets its last
// words out); the client's own time-out bounds them.
const base::Context& Unbounded() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid for the senders that use it.
  static const base::Context background = base::Context::Background();
  return background;
}

}  // namespace

// Common path of the text senders. DiscordParts gives at least one part, even for empty content,
// so a request is made in any case. With `edit_id` "7" and three parts, the first replaces message
// 7, the other two are posted as new messages, and the id of the third is returned.
base::Result<std::string> Bot::Post(const std::string& channel_id, const std::string& content, const Json* extra,
                                    const std::string& edit_id) {
  const std::vector<std::string> parts = format::DiscordParts(content);
  // Starts as the edited message's id, so an edit whose answer carries no "id" still returns a
  // usable one.
  std::string last = edit_id;
  for (size_t i = 0; i < parts.size(); ++i) {
    Json message = {{"content", parts[i]}};
    // The extra fields go on the last part alone, so that buttons stand below the whole text and
    // appear once.
    if (extra && i + 1 == parts.size()) message.update(*extra);
    auto sent = i == 0 && !edit_id.empty()
                    ? session_->rest().EditMessage(Unbounded(), channel_id, edit_id, message)
                    : session_->rest().CreateMessage(Unbounded(), channel_id, message);
    // The first refusal ends the loop, which keeps a later part from appearing without the one
    // before it. Parts already sent stay in the channel, and the caller gets the error without
    // their ids.
    if (!sent) {
      base::log::Warnf("Discord: message to {} refused: {}", channel_id, sent.error().message());
      return base::Fail(sent.error());
    }
    if (std::string id = base::json::GetString(*sent, "id"); !id.empty()) last = std::move(id);
  }
  return last;
}

base::Status Bot::SendMessage(const base::Context&, const std::string& channel_id, const std::string& content) {
  auto sent = Post(channel_id, content);
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

// For a text split into several messages, the id returned is that of the last one.
base::Result<std::string> Bot::SendMessageAndTrack(const base::Context&, const std::string& channel_id,
                                                   const std::string& content) {
  return Post(channel_id, content);
}

// A new text too long for one message replaces the old one with its first part and continues in
// new messages, whose ids are not reported.
base::Status Bot::EditMessage(const base::Context&, const std::string& channel_id, const std::string& message_id,
                              const std::string& content) {
  auto sent = Post(channel_id, content, nullptr, message_id);
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

base::Status Bot::SendMessageWithButtons(const base::Context&, const std::string& channel_id,
                                         const std::string& content, const livemode::ButtonRows& rows) {
  // An object even without buttons, because Post merges it into the last part's message.
  Json extra = Json::object();
  Json components = detail::ButtonComponents(rows);
  if (!components.empty()) extra["components"] = std::move(components);
  auto sent = Post(channel_id, content, &extra);
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

// The file is read whole before anything is sent, so an unreadable one costs no request. The
// caption goes straight to the REST client, not through Post: it is neither split nor has its
// underscores escaped.
base::Status Bot::SendPhoto(const base::Context&, const std::string& channel_id, const std::filesystem::path& path,
                            const std::string& caption) {
  auto content = platform::ReadFile(path);
  if (!content) return base::Fail(base::Error::Wrap("failed to open photo", content.error()));
  // The upload is named by the last component of the path, so local directories do not show in the
  // channel.
  auto sent = session_->rest().CreateMessageWithFile(
      Unbounded(), channel_id, {{"content", caption}},
      {.name = path.filename().string(), .content_type = "image/png", .content = std::move(*content)});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

base::Status Bot::SendVoice(const base::Context&, const std::string& channel_id, const std::filesystem::path& path) {
  auto content = platform::ReadFile(path);
  if (!content) return base::Fail(base::Error::Wrap("failed to open audio", content.error()));
  // There is no caption to send, so the message part is an empty object and the file is the whole
  // content.
  auto sent = session_->rest().CreateMessageWithFile(
      Unbounded(), channel_id, Json::object(),
      {.name = path.filename().string(), .content_type = "audio/wav", .content = std::move(*content)});
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

// Goes through SendMessage, so long code is split by format::SplitMessage, which closes the fence
// at the end of a part and opens it again in the next. The language stays on the opening line and
// is normally repeated with it.
base::Status Bot::SendCodeBlock(const base::Context& ctx, const std::string& channel_id, const std::string& language,
                                const std::string& code) {
  return SendMessage(ctx, channel_id, fmt::format("```{}\n{}\n```", language, code));
}

// A failed indicator is handed to the log and goes no further: the caller has nothing to undo.
void Bot::SendTyping(const base::Context&, const std::string& channel_id) {
  base::log::Dropped(session_->rest().TriggerTyping(Unbounded(), channel_id), "Discord: typing indicator");
}

base::Status Bot::SendSessionList(const base::Context& ctx, const std::string& channel_id,
                                  const std::vector<livemode::SessionView>& sessions) {
  livemode::ButtonRows rows;
  // Walks the list from its end, so the last sessions come first and the earliest are the ones cut
  // when there are more than kMaxPickerSessions.
  for (auto it = sessions.rbegin(); it != sessions.rend() && rows.size() < kMaxPickerSessions; ++it) {
    std::string label = it->ID;
    // A session "abc" with a cost of 0.5 is labelled "abc ($0.50)"; one without a cost shows its
    // id alone. The callback data is "session:abc" in both cases.
    if (it->TotalCost > 0) label += fmt::format(" (${:.2f})", it->TotalCost);
    rows.push_back({{.Text = label, .Data = "session:" + it->ID}});
  }
  // Added after the limit was applied, so it is there even for an empty list. Discord accepts at
  // most five button rows in a message, so kMaxPickerSessions has to leave room for this one.
  rows.push_back({{.Text = "Start new session", .Data = "new_chat"}});
  return SendMessageWithButtons(ctx, channel_id, "**Select a Quorvane session:**", rows);
}

// The session id is the tail of the callback data, as in "veto:retry:s1", so a press names both
// the action and the session it is for. Code that reads presses depends on this form.
base::Status Bot::SendErrorActions(const base::Context& ctx, const std::string& channel_id,
                                   const std::string& session_id, const std::string& error) {
  return SendMessageWithButtons(
      ctx, channel_id, fmt::format("**Execution error**\n\n`{}`\n\nWhat should Quorvane do?", error),
      {{{.Text = "Retry", .Data = "veto:retry:" + session_id}, {.Text = "Fix", .Data = "veto:fix:" + session_id}},
       {{.Text = "Abort", .Data = "veto:abort:" + session_id}}});
}

base::Result<std::string> Bot::AskUser(const base::Context& ctx, const state::MessengerTarget& given,
                                       const std::string& question, const std::string& owner_user_id,
                                       const std::string& owner_name) {
  state::MessengerTarget target = given;
  // Set whatever the caller gave, and before the key is built, so that the question is filed under
  // a Discord key.
  target.Platform = "discord";
  const std::string key = state::Key(target);
  if (key.empty() || target.ChannelID.empty()) return base::Fail("discord channel_id not set");
  // A reference into the local `target`. The callback below captures it, so it has to run before
  // this method returns.
  const std::string& where = target.ThreadID.empty() ? target.ChannelID : target.ThreadID;
  return questions_.Ask(
      ctx, key, owner_user_id, owner_name,
      [&](uint64_t id) {
        // The question's id is part of the three answers' data, so a press on an old message can
        // be told from one that answers the current question.
        return SendMessageWithButtons(ctx, where, question,
                                      {{{.Text = "Approve", .Data = livemode::AnswerData("yes", id)},
                                        {.Text = "Reject", .Data = livemode::AnswerData("no", id)}},
                                       {{.Text = "Always allow", .Data = livemode::AnswerData("always allow", id)}}});
      },
      "question replaced by a newer question for this Discord target");
}

}  // namespace quorvane::discord
