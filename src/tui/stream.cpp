/*
 * Pulls envelopes one at a time until the reply to the chat's own request arrives, then turns that
 * reply's error text into the returned status. On the way each envelope goes through the session
 * filter, is collected, dumped or rendered according to the output mode, and, if it is a question
 * of the session, is answered through the caller's `respond`. The render state and the collected
 * array belong to one StreamChat call, so nothing passes from one chat to the next. Ids are
 * compared as text throughout, because the same id may come as a number or a string.
 */
#include "tui/stream.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "tui/render.hpp"

namespace quorvane::tui {
namespace {

// Brings both forms of an id to one text: the number 12 is dumped as "12" and so equals the string
// "12". Fractions, null, booleans and containers give nullopt, which the callers treat as having
// no id.
std::optional<std::string> IdText(const base::Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer() || id.is_number_unsigned()) return base::json::Dump(id);
  return std::nullopt;
}

// The session an envelope belongs to, when it names one.
std::string SessionOf(const base::Json& env) {
  // The outermost name wins, then the payload's, then that of the payload's message. An empty
  // result means the envelope names no session, and StreamChat lets such envelopes through.
  std::string s = base::json::GetString(env, "session_id");
  if (!s.empty()) return s;
  if (const base::Json* p = base::json::Find(env, "payload"); p && p->is_object()) {
    s = base::json::GetString(*p, "session_id");
    if (s.empty()) {
      if (const base::Json* m = base::json::Find(*p, "message"); m && m->is_object()) {
        s = base::json::GetString(*m, "session_id");
      }
    }
  }
  return s;
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// A question's text as the terminal shows it: verbatim, each line with what would hide
// or reorder it escaped (base::ShownLines, the rule of every front end).
std::string Shown(bool terminal, std::string_view text) {
  return terminal ? base::ShownLines(text) : std::string(text);
}

}  // namespace

std::optional<ApprovalRequest> ApprovalOf(const base::Json& envelope, const std::string& session_id) {
  // Refusing an empty session here matters: a payload without a session_id reads as empty too, and
  // the comparison below would take the two for a match.
  if (!envelope.is_object() || session_id.empty()) return std::nullopt;
  std::string type = base::json::GetString(envelope, "type");
  ApprovalRequest req;
  if (type == "ask_user") {
    req.kind = ApprovalKind::kAskUser;
  } else if (type == "ask_user_choice") {
    req.kind = ApprovalKind::kAskUserChoice;
  } else if (type == "propose_edit") {
    req.kind = ApprovalKind::kProposeEdit;
  } else {
    return std::nullopt;
  }
  const base::Json* id = base::json::Find(envelope, "id");
  auto id_text = id ? IdText(*id) : std::nullopt;
  // The answer goes out under this id, so a question without one could not be answered.
  if (!id_text || id_text->empty()) return std::nullopt;
  req.id = *id_text;
  const base::Json* p = base::json::Find(envelope, "payload");
  // Only the payload's own session_id counts here, not the other places SessionOf searches.
  if (!p || !p->is_object() || base::json::GetString(*p, "session_id") != session_id) return std::nullopt;
  req.question = base::json::GetString(*p, "question");
  req.choices = base::json::GetStringList(*p, "choices");
  req.tool = base::json::GetString(*p, "tool");
  req.path = base::json::GetString(*p, "path");
  req.description = base::json::GetString(*p, "description");
  return req;
}

// The JSON type of the answer depends on the kind: a string, a number or an object.
base::Json RefusalFor(const ApprovalRequest& req) {
  switch (req.kind) {
    case ApprovalKind::kAskUser:
      return "no";
    case ApprovalKind::kAskUserChoice:
      for (size_t i = 0; i < req.choices.size(); ++i) {
        // The match is exact, and the index counts from 0 although RenderApproval numbers the
        // choices from 1: for {"Yes", "No"} the answer is 1 while the screen shows "2. No".
        if (req.choices[i] == "No") return static_cast<int64_t>(i);
      }
      return -1;
    case ApprovalKind::kProposeEdit: {
      base::Json j = base::Json::object();
      j["decision"] = "rejected";
      return j;
    }
  }
  // Reached only by a kind outside the three enumerators.
  return nullptr;
}

std::string RenderApproval(const ApprovalRequest& req, bool terminal) {
  std::string out;
  switch (req.kind) {
    case ApprovalKind::kAskUser:
      out = fmt::format("\n[approval] {}\n", Shown(terminal, req.question));
      break;
    case ApprovalKind::kAskUserChoice:
      out = fmt::format("\n[approval] {}\n", Shown(terminal, req.question));
      for (size_t i = 0; i < req.choices.size(); ++i) {
        out += fmt::format("           {}. {}\n", i + 1, Shown(terminal, req.choices[i]));
      }
      break;
    case ApprovalKind::kProposeEdit:
      // An edit without a tool name is called "edit": path "a.txt" and description "fix typo" give
      // "[approval] edit a.txt - fix typo".
      out = fmt::format("\n[approval] {} {}", Shown(terminal, req.tool.empty() ? "edit" : req.tool),
                        Shown(terminal, req.path));
      if (!IsBlank(req.description)) out += " - " + Shown(terminal, req.description);
      out += "\n";
      break;
  }
  return out;
}

base::Error CancelledError(std::string_view text) { return base::Error(std::string(text), base::ErrorKind::kCanceled); }

bool IdsEqual(const base::Json& a, const base::Json& b) {
  auto x = IdText(a), y = IdText(b);
  // Two ids that have no text form do not match, not even null with null.
  return x && y && *x == *y;
}

base::Status StreamChat(const NextEnvelope& next, const WriteText& write, const base::Json& chat_id,
                        const StreamOptions& opts) {
  RenderState st{.terminal = opts.terminal};
  base::Json all = base::Json::array();
  base::Json last;
  while (true) {
    auto env = next();
    // Two layers are checked: a failed result carries the error of `next`, while a good result
    // holding nothing means the connection closed. Both leave before the JSON array is written.
    if (!env) return base::Fail(env.error());
    if (!*env) return base::Fail("daemon connection closed before response");
    base::Json& e = **env;
    // The checks before `e["id"]` keep the lookup from throwing on a value that is not an object
    // and from adding a null "id" to an object that has none.
    bool final = e.is_object() && base::json::Find(e, "id") && IdsEqual(e["id"], chat_id);
    // The final reply skips the filter, so it ends the loop whatever session it names.
    if (!final && !opts.session_id.empty()) {
      std::string session = SessionOf(e);
      if (!session.empty() && session != opts.session_id) continue;
    }
    if (opts.seen != nullptr) {
      if (final) {
        opts.seen->reply = true;
      } else if (!SessionOf(e).empty()) {
        opts.seen->run = true;
      }
    }
    if (opts.json) all.push_back(e);
    if (opts.jsonl) write(base::json::Dump(e) + "\n");
    // The reply is never taken for a question, whatever its type says.
    auto question = final ? std::nullopt : ApprovalOf(e, opts.session_id);
    if (!opts.json && !opts.jsonl) {
      std::string out = question ? RenderApproval(*question, opts.terminal) : RenderTimelineEvent(st, e);
      if (!out.empty()) write(out);
    }
    if (question && opts.respond) {
      // This comes after the write above, so in text mode the question is on screen before
      // `approve` is called.
      base::Json answer = opts.approve ? opts.approve(*question) : RefusalFor(*question);
      // A lost answer shows as the run's own failure; the stream goes on.
      base::log::Dropped(opts.respond(question->id, "response", answer), "answer to the daemon");
    }
    if (final) {
      // Moving is fine only here, after the last use of `e`; `all` holds its own copy.
      last = std::move(e);
      break;
    }
  }
  std::string err = base::json::GetString(last, "error");
  // Written before the error checks, so a run that failed or was cancelled still prints its
  // envelopes.
  if (opts.json) write(base::json::Dump(all, 2) + "\n");
  // A cancellation arrives as plain error text, so it is recognised by its wording and given back
  // the cancellation kind.
  if (err == base::CanceledError().message()) return base::Fail(CancelledError(kCancelled));
  if (!err.empty()) return base::Fail(err);
  if (opts.json || opts.jsonl) return base::Ok();
  // The answer was shown as it streamed: once, in the terminal's own width. A rule
  // under it ends the run.
  const std::string rule(64, '-');
  write(fmt::format("\n{}\n", rule));
  return base::Ok();
}

}  // namespace quorvane::tui
