// What reaches the bot from Discord: the access filter, messages in text mode with the
// mention rule and the `/quorvane` and `!quorvane` text commands, the `/quorvane`
// application command and button presses.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "discord/bot.hpp"
#include "halvo/halvo.hpp"

namespace quorvane::discord {

using base::Json;
namespace log = base::log;

namespace {

constexpr std::string_view kRefusal = "This Discord user or channel is not allowed to control Quorvane.";
// These follow Discord's interaction protocol: 2 and 3 are types of an incoming interaction, 4 and
// 6 are types of the answer to one, and 64 is a message flag that shows the answer to the acting
// user only.
constexpr int kInteractionCommand = 2;
constexpr int kInteractionComponent = 3;
constexpr int kResponseMessage = 4;
constexpr int kResponseDeferredUpdate = 6;
constexpr int kEphemeral = 64;

// The text `text` of the message `message` as live mode gets it.
livemode::DiscordUserResponse UserText(const Json& message, const state::MessengerTarget& target,
                                       const std::string& guild, const std::string& user_id,
                                       const std::string& username, std::string text) {
  // The id is used twice: live mode gets it as the message id, and the timestamp is derived from
  // it, because a Discord id carries its creation time. The thread comes from the target, so a
  // caller works that out first.
  const std::string id = base::json::GetString(message, "id");
  return {.ChannelID = target.ChannelID,
          .GuildID = guild,
          .ThreadID = target.ThreadID,
          .UserID = user_id,
          .Username = username,
          .Text = std::move(text),
          .MessageID = id,
          .Timestamp = detail::SnowflakeTimestamp(id)};
}

// Takes the first of the three fields that is not empty: with an empty global_name, username "ann"
// and id "7" the result is "ann". It is empty only when all three are.
std::string DisplayName(const Json& user) {
  for (const char* key : {"global_name", "username", "id"}) {
    std::string v = base::json::GetString(user, key);
    if (!v.empty()) return v;
  }
  return {};
}

// The user of an interaction: its own, else its member's; nullptr when neither.
const Json* InteractionUser(const Json& interaction) {
  // Discord puts the user at the top level in direct messages and inside "member" in a guild, so
  // both places are tried. The result is a plain pointer found through the interaction's JSON, to
  // be used only while that JSON lives.
  if (const Json* u = base::json::Find(interaction, "user"); u && u->is_object()) return u;
  if (const Json* m = base::json::Find(interaction, "member"); m && m->is_object()) {
    if (const Json* u = base::json::Find(*m, "user"); u && u->is_object()) return u;
  }
  return nullptr;
}

}  // namespace

namespace detail {

// Removes both spellings of the mention wherever they stand, then trims the ends: with bot id 42,
// "<@42> run <@!42> now" becomes "run  now", the inner double space staying. An empty id only
// trims.
std::string StripBotMention(std::string_view text, std::string_view bot_id) {
  std::string out(text);
  if (!bot_id.empty()) {
    out = base::ReplaceAll(out, fmt::format("<@{}>", bot_id), "");
    out = base::ReplaceAll(out, fmt::format("<@!{}>", bot_id), "");
  }
  return std::string(base::TrimSpace(out));
}

// The first option with the name decides. A missing option, a value that is not a string and an
// empty string all give "", so callers cannot tell them apart.
std::string OptionStringValue(const Json& option, std::string_view name) {
  const Json* options = base::json::Find(option, "options");
  if (!options || !options->is_array()) return {};
  for (const auto& o : *options) {
    if (base::json::GetString(o, "name") != name) continue;
    const Json* v = base::json::Find(o, "value");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  return {};
}

// Turns the chosen subcommand into the text a user could have typed: "link" with session "s1"
// gives "/switch s1", and "run" passes its message on without a prefix. An empty result means
// there is nothing to hand on, and OnInteractionCreate then stops. A subcommand added to
// QuorvaneCommand needs a branch here too, since unknown names end up empty.
std::string CommandText(const Json& option) {
  const std::string name = base::json::GetString(option, "name");
  if (name == "status" || name == "sessions" || name == "queue" || name == "new" || name == "cancel") return "/" + name;
  if (name == "link" || name == "switch") {
    std::string session = OptionStringValue(option, "session");
    return session.empty() ? std::string() : "/switch " + session;
  }
  if (name == "run") return OptionStringValue(option, "message");
  if (name == "steer") {
    std::string message = OptionStringValue(option, "message");
    return message.empty() ? std::string() : "/steer " + message;
  }
  return {};
}

// The subcommand and option names built here are the ones CommandText looks up, so a rename has to
// be made in both. Type 1 marks a subcommand and type 3 a string option.
Json QuorvaneCommand() {
  auto sub = [](std::string_view name, std::string_view description) {
    return Json{{"type", 1}, {"name", name}, {"description", description}};
  };
  auto with = [&](std::string_view name, std::string_view description, std::string_view option,
                  std::string_view option_description) {
    Json s = sub(name, description);
    // Json::array states outright that this is a list, here of one option object. The option is
    // marked required, yet CommandText still handles an empty value.
    s["options"] =
        Json::array({{{"type", 3}, {"name", option}, {"description", option_description}, {"required", true}}});
    return s;
  };
  return {{"name", "quorvane"},
          {"description", "Control Quorvane Halvo"},
          {"options",
           Json::array(
               {sub("status", "Show active Quorvane session"), sub("sessions", "List recent Quorvane sessions"),
                sub("queue", "Show queued commands"), sub("new", "Start a new Quorvane session"),
                sub("cancel", "Cancel the active Quorvane run"),
                with("link", "Link this Discord target to a Quorvane session", "session", "Quorvane session ID"),
                with("switch", "Switch this Discord target to a Quorvane session", "session", "Quorvane session ID"),
                with("run", "Send a command to the active Quorvane session", "message", "Instruction for Quorvane"),
                with("steer", "Steer the active queued Quorvane run", "message", "Steering instruction")})}};
}

}  // namespace detail

base::Status Bot::Respond(const base::Context& ctx, const Json& interaction, const std::string& content,
                          bool ephemeral) {
  // The id and token of the interaction address the answer, so this can serve only the interaction
  // it was given. Without `ephemeral` no flags field is sent and the whole channel sees the
  // message.
  Json data = {{"content", content}};
  if (ephemeral) data["flags"] = kEphemeral;
  return session_->rest().InteractionRespond(ctx, base::json::GetString(interaction, "id"),
                                             base::json::GetString(interaction, "token"),
                                             {{"type", kResponseMessage}, {"data", std::move(data)}});
}

// ---- messages --------------------------------------------------------------------------

void Bot::OnMessageCreate(const base::Context& ctx, const Json& message) {
  // The tests that need only the message itself come first, so for a sender who is not on the user
  // list the target is never worked out. A message that fails a test is dropped without an answer,
  // unlike an interaction.
  const Json* author = base::json::Find(message, "author");
  if (!author || !author->is_object()) return;
  const Sender sender{base::json::GetString(*author, "id"), DisplayName(*author)};
  // Without the comparison with the bot's own id, its replies could come back in as new input.
  if (sender.id.empty() || sender.id == BotUserID()) return;
  const std::string guild = base::json::GetString(message, "guild_id");
  // With a guild configured, a message without a guild id, such as a direct message, is dropped
  // too; OnInteractionCreate lets that case through.
  if (!guild_id_.empty() && guild != guild_id_) return;
  // The two lists treat emptiness differently: an empty user list admits nobody, while an empty
  // channel list below admits every channel.
  if (!allowed_users_.contains(sender.id)) return;
  const std::string channel = base::json::GetString(message, "channel_id");
  const state::MessengerTarget target = TargetFromChannel(ctx, guild, channel, sender.id);
  // One match among three ids is enough: the target's channel, its thread, or the channel id the
  // message came with.
  if (!allowed_channels_.empty() && !allowed_channels_.contains(target.ChannelID) &&
      !allowed_channels_.contains(target.ThreadID) && !allowed_channels_.contains(channel)) {
    return;
  }

  // This turns off the text commands as well, since they are recognised further down. Interactions
  // do not look at this flag.
  if (!text_mode_) return;
  std::string content = base::json::GetString(message, "content");
  if (base::TrimSpace(content).empty()) return;
  const std::string session = GetActiveSessionForTarget(target);
  // A mention is needed only in a guild, and not in a thread that already has an active session.
  // An active session in a plain channel does not lift the rule, and direct messages never need a
  // mention.
  if (!guild.empty() && require_mention_ && !(!target.ThreadID.empty() && !session.empty())) {
    const std::string bot = BotUserID();
    bool mentioned = false;
    // The mention is looked up by id in the message's "mentions" list, not in the text. While the
    // bot's id is unknown nothing matches, so the message is dropped.
    if (const Json* mentions = base::json::Find(message, "mentions"); mentions && mentions->is_array()) {
      for (const auto& m : *mentions) mentioned = mentioned || (!bot.empty() && base::json::GetString(m, "id") == bot);
    }
    if (!mentioned) return;
    // Stripping comes before the command test so that "<@42> !quorvane status" is seen to start
    // with "!quorvane". A message that was nothing but the mention ends here.
    content = detail::StripBotMention(content, bot);
    if (content.empty()) return;
  }
  if (content.starts_with("/quorvane") || content.starts_with("!quorvane")) {
    return HandleCommand(ctx, message, sender, content);
  }
  livemode::DiscordUserResponse text = UserText(message, target, guild, sender.id, sender.display, content);
  // This is the session found before the mention rule; it is empty when the target has none.
  text.SessionID = session;
  (void)responses_.Push(ctx, std::move(text));
}

void Bot::HandleCommand(const base::Context& ctx, const Json& message, const Sender& sender,
                        const std::string& content) {
  // Makes no access check of its own, so it must be called only after the filter in
  // OnMessageCreate. The first field is the prefix, the second the command: "!quorvane steer go
  // left" becomes "/steer go left".
  const std::vector<std::string> fields = base::Fields(content);
  const std::string channel = base::json::GetString(message, "channel_id");
  auto reply = [&](const std::string& text) {
    // A background context lets the reply go out even if `ctx` has ended. It goes to the channel
    // the message came from, and a failure is only passed to the log.
    base::log::Dropped(SendMessage(base::Context::Background(), channel, text), "Discord: command reply");
  };
  if (fields.size() < 2) {
    reply(
        "📡 **Quorvane Discord** — AI Agent Bridge\n\nCommands:\n• `/quorvane status` — Show active session\n"
        "• `/quorvane activate <session>` — Activate a session");
    return;
  }
  std::string text;
  if (fields[1] == "activate" || fields[1] == "link") {
    if (fields.size() < 3) {
      reply("Usage: `/quorvane activate <session_id>`");
      return;
    }
    // "activate" and "link" give the same "/switch" text that CommandText makes for its link and
    // switch subcommands. Words after the session id are ignored.
    text = "/switch " + fields[2];
  } else {
    text = "/" + fields[1];
    if (fields.size() > 2) {
      text += " " + base::Join(std::vector<std::string>(fields.begin() + 2, fields.end()), " ");
    }
  }
  // The target is worked out again because the caller does not pass it in. Unlike a plain message,
  // the text is pushed without a session id set.
  const std::string guild = base::json::GetString(message, "guild_id");
  const state::MessengerTarget target = TargetFromChannel(ctx, guild, channel, sender.id);
  (void)responses_.Push(ctx, UserText(message, target, guild, sender.id, sender.display, text));
}

// ---- interactions ----------------------------------------------------------------------

void Bot::OnInteractionCreate(const base::Context& ctx, const Json& interaction) {
  const Json* user = InteractionUser(interaction);
  if (!user) return;
  const Sender sender{base::json::GetString(*user, "id"), DisplayName(*user)};
  if (sender.id.empty() || sender.id == BotUserID()) return;
  const std::string guild = base::json::GetString(interaction, "guild_id");
  // An interaction without a guild id passes even when a guild is configured; only one that names
  // a different guild is dropped.
  if (!guild_id_.empty() && !guild.empty() && guild != guild_id_) return;
  const std::string channel = base::json::GetString(interaction, "channel_id");
  // For a user who is not allowed, the target holds just the platform and no lookup is made. That
  // is enough, because the next test refuses such a user before it reads the target's ids.
  const state::MessengerTarget target = allowed_users_.contains(sender.id)
                                            ? TargetFromChannel(ctx, guild, channel, sender.id)
                                            : state::MessengerTarget{.Platform = "discord"};
  if (!allowed_users_.contains(sender.id) ||
      (!allowed_channels_.empty() && !allowed_channels_.contains(target.ChannelID) &&
       !allowed_channels_.contains(target.ThreadID) && !allowed_channels_.contains(channel))) {
    // A refused interaction gets an answer, because Discord shows the user a failed interaction
    // when none comes. Only that user sees it.
    base::log::Dropped(Respond(ctx, interaction, std::string(kRefusal), true), "Discord: refusal");
    return;
  }
  const int64_t type = base::json::GetInt(interaction, "type");
  const Json* data = base::json::Find(interaction, "data");
  if (type == kInteractionCommand) {
    if (!data || base::json::GetString(*data, "name") != "quorvane") return;
    const Json* options = base::json::Find(*data, "options");
    if (!options || !options->is_array() || options->empty()) return;
    // Discord sends the chosen subcommand as the first option. The emptiness test above has to
    // stay, as indexing an empty array is undefined.
    const std::string text = detail::CommandText((*options)[0]);
    if (text.empty()) return;
    // The receipt goes out before the push, since Discord allows only a few seconds for the first
    // answer and the push must not use them up.
    base::log::Dropped(Respond(ctx, interaction, "Quorvane received this command.", true), "Discord: command receipt");
    (void)responses_.Push(ctx, {.ChannelID = target.ChannelID,
                                .GuildID = guild,
                                .ThreadID = target.ThreadID,
                                .UserID = sender.id,
                                .Username = sender.display,
                                .Text = text,
                                .MessageID = base::json::GetString(interaction, "id"),
                                .Timestamp = base::UnixSeconds()});
    return;
  }
  if (type != kInteractionComponent) return;

  // A press without data gives an empty custom id, which then goes through the same steps as any
  // other.
  const std::string custom = data ? base::json::GetString(*data, "custom_id") : "";
  const std::string key = state::Key(target);
  const auto admitted = [](const std::string&) { return true; };  // the filter admitted the presser
  // Another member's press on the waiting question is answered, only them seeing it,
  // with whose question it is; every other press is acknowledged without a word.
  if (auto press = livemode::ParseAnswerData(custom); press && press->question != 0) {
    if (auto whose = questions_.OwnedByAnother(key, sender.id, admitted, press->question)) {
      log::Printf("Discord press {} by {}: the question is another member's", custom, sender.id);
      base::log::Dropped(Respond(ctx, interaction, livemode::OthersQuestionText(*whose), true),
                         "Discord: another member's question");
      return;
    }
  }
  // An interaction takes one initial response, so the branch above returns after sending its own
  // and this covers the remaining presses. Type 6 leaves the message as it is. Anything said later
  // therefore goes out through SendMessage, not Respond.
  base::log::Dropped(session_->rest().InteractionRespond(ctx, base::json::GetString(interaction, "id"),
                                                        base::json::GetString(interaction, "token"),
                                                        {{"type", kResponseDeferredUpdate}}),
                     "Discord: button acknowledgement");
  if (auto press = livemode::ParseAnswerData(custom)) {
    // An answer button answers only the question it came with, while that one waits; a
    // question without owner takes any press here (the bot admits only allowed users).
    if (auto answer = questions_.Take(key, sender.id, admitted, press->question)) {
      // An answered question ends the work here: the press reaches neither the session queue nor
      // callbacks_.
      answer->Put(press->answer);
      return;
    }
    // Take gave nothing although the question still waits, for instance because it was asked after
    // the ownership test above. Calling that press stale would be untrue, so nothing is sent.
    if (press->question != 0 && questions_.Waits(key, press->question)) return;  // asked meanwhile
    // A Discord thread has a channel id of its own, so the notice goes to the thread when there is
    // one.
    const std::string& where = target.ThreadID.empty() ? target.ChannelID : target.ThreadID;
    base::log::Dropped(SendMessage(ctx, where, std::string(livemode::kStalePressText)), "Discord: stale press");
    return;
  }
  // Only presses that ParseAnswerData does not recognise get this far. They always go to
  // callbacks_, and with an active session they are also queued there as a reaction. The queueing
  // reads `ev`, so it must stay ahead of the push that moves it away.
  livemode::DiscordCallbackEvent ev{.ChannelID = target.ChannelID,
                                    .GuildID = guild,
                                    .ThreadID = target.ThreadID,
                                    .UserID = sender.id,
                                    .Username = sender.display,
                                    .Data = custom,
                                    .InteractionID = base::json::GetString(interaction, "id")};
  if (const Json* msg = base::json::Find(interaction, "message"); msg && msg->is_object()) {
    ev.MessageID = base::json::GetString(*msg, "id");
  }
  if (const std::string session = GetActiveSessionForTarget(target); !session.empty()) {
    halvo::Get().Enqueue(session, {.Type = std::string(halvo::kReaction),
                                   .Content = "Callback: " + custom,
                                   .Timestamp = base::SystemClock::now(),
                                   .Metadata = {{"platform", "discord"},
                                                {"guild_id", target.GuildID},
                                                {"channel_id", target.ChannelID},
                                                {"thread_id", target.ThreadID},
                                                {"user_id", sender.id},
                                                {"username", sender.display},
                                                {"message_id", ev.MessageID},
                                                {"callback_data", custom},
                                                {"interaction_id", ev.InteractionID}}});
  }
  (void)callbacks_.Push(ctx, std::move(ev));
}

}  // namespace quorvane::discord
