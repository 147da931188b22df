/*
 * Plays a scripted conversation against a subject that serves in-memory transports, and collects
 * the mismatches as text. PlayClientsTranscript does the work: it parses all steps, makes one
 * transport pair per client, runs the subject on its own thread and then goes through the steps in
 * order. Match compares a received line with its envelope and captures ids; Substitute and
 * SubstituteText put those ids into later sends. The other entry points read transcript files or
 * narrow the play to one client.
 */
#include "support/transcript.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "base/json.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "rpc/memory_transport.hpp"

namespace quorvane::test {

namespace {

using base::Json;
namespace json = base::json;

// The size test turns down "<id:>", which has exactly five characters and no name; it is then
// compared as plain text.
bool IsIDPlaceholder(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "<id>" || (s.starts_with("<id:") && s.ends_with(">") && s.size() > 5);
}

// Matches `got` against `want`, capturing ids; on a mismatch `why` names the place.
bool Match(const Json& want, const Json& got, std::map<std::string, Json>& ids, const std::string& path,
           std::string& why) {
  // `path` grows with the recursion, for example "params.items[2]", and is empty at the top.
  auto at = [&] { return path.empty() ? std::string("the line") : path; };
  if (IsIDPlaceholder(want)) {
    const auto& name = want.get_ref<const std::string&>();
    auto it = ids.find(name);
    // A name stays bound to its first value: once "<id:a>" is 7, a later 8 is a mismatch. The bare
    // "<id>" is simply captured anew each time.
    if (name != "<id>" && it != ids.end() && it->second != got) {
      why = fmt::format("{}: {} was {} before, now {}", at(), name, json::Dump(it->second), json::Dump(got));
      return false;
    }
    // The capture stays in `ids` even if a later part of the same line fails to match.
    ids[name] = got;
    return true;
  }
  if (want.is_string() && want.get_ref<const std::string&>() == "<time>") {
    if (got.is_number() || got.is_string()) return true;
    why = fmt::format("{}: expected a time", at());
    return false;
  }
  if (want.is_object()) {
    if (!got.is_object()) {
      why = fmt::format("{}: expected an object", at());
      return false;
    }
    auto w = want.begin();
    auto g = got.begin();
    // Both objects are walked in step, so order counts: with a, b wanted and b, a received, the
    // first pair already fails.
    for (; w != want.end() && g != got.end(); ++w, ++g) {
      std::string p = path.empty() ? w.key() : path + "." + w.key();
      if (w.key() != g.key()) {
        why = fmt::format("{}: expected key \"{}\" here, got \"{}\"", p, w.key(), g.key());
        return false;
      }
      if (!Match(w.value(), g.value(), ids, p, why)) return false;
    }
    // The loop stops when either side runs out, so at most one of these two messages applies.
    if (w != want.end()) why = fmt::format("{}: key \"{}\" is missing", at(), w.key());
    if (g != got.end()) why = fmt::format("{}: unexpected key \"{}\"", at(), g.key());
    return w == want.end() && g == got.end();
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) {
      why = fmt::format("{}: expected a list of {}", at(), want.size());
      return false;
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (!Match(want[i], got[i], ids, fmt::format("{}[{}]", path, i), why)) return false;
    }
    return true;
  }
  if (want != got) {
    why = fmt::format("{}: expected {}", at(), json::Dump(want));
    return false;
  }
  return true;
}

// Replaces id placeholders in a value to send.
std::optional<std::string> Substitute(Json& v, const std::map<std::string, Json>& ids) {
  // The placeholder gives way to the captured value with its JSON type, so a number stays a
  // number. Object keys are not touched. The result is an error text, or nullopt when all went
  // well.
  if (IsIDPlaceholder(v)) {
    auto it = ids.find(v.get_ref<const std::string&>());
    if (it == ids.end()) return v.get<std::string>() + " was not captured yet";
    v = it->second;
    return std::nullopt;
  }
  if (v.is_structured()) {
    for (auto& e : v) {
      if (auto err = Substitute(e, ids)) return err;
    }
  }
  return std::nullopt;
}

std::string SubstituteText(std::string text, const std::map<std::string, Json>& ids) {
  for (const auto& [name, value] : ids) {
    std::string with = json::Dump(value);
    // The search goes on behind the inserted text, so a captured value that contains its own
    // placeholder cannot loop forever. A captured string goes in with its quotes, and names not
    // captured yet stay in the text as they are.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + with.size())) {
      text.replace(at, name.size(), with);
    }
  }
  return text;
}

std::filesystem::path TranscriptDir() {
  return std::filesystem::path(platform::env::Get("QV_SOURCE_DIR")) / "tests" / "transcripts";
}

}  // namespace

// Every line is parsed before the subject starts, so a malformed step returns at once with no
// thread to join.
std::vector<std::string> PlayClientsTranscript(std::string_view text, const ClientsSubject& subject,
                                               std::chrono::milliseconds wait) {
  std::vector<std::string> failures;
  struct Step {
    size_t line_no = 0;
    std::string kind;
    Json arg;
    size_t client = 0;  // 0-based
  };
  std::vector<Step> steps;
  size_t clients = 1;
  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Blank lines are counted before they are skipped, which keeps the numbers in failures equal
    // to those in the file.
    ++line_no;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto step = json::Parse(line);
    Step st{.line_no = line_no};
    if (step && step->is_object()) {
      for (auto it = step->begin(); it != step->end(); ++it) {
        // Only a whole number from 1 up names a client, and "client": 2 becomes index 1. With any
        // other value, "client" is taken as a step kind, so beside a real kind it makes two and
        // the line is refused.
        if (it.key() == "client" && it.value().is_number_unsigned() && it.value().get<size_t>() >= 1) {
          st.client = it.value().get<size_t>() - 1;
        } else if (st.kind.empty()) {
          st.kind = it.key();
          st.arg = it.value();
        } else {
          st.kind.clear();
          break;
        }
      }
    }
    if (st.kind.empty()) {
      return {
          fmt::format("line {}: a step is one JSON object with one key (and a \"client\" when it names one)", line_no)};
    }
    // The highest number named sets the count: a transcript that mentions only client 3 still gets
    // three pairs.
    clients = std::max(clients, st.client + 1);
    steps.push_back(std::move(st));
  }

  std::vector<std::unique_ptr<rpc::MemoryTransport>> peers, ends;
  std::vector<rpc::MemoryTransport*> raw_ends;
  for (size_t i = 0; i < clients; ++i) {
    auto [peer, end] = rpc::NewMemoryPair();
    peers.push_back(std::move(peer));
    raw_ends.push_back(end.get());
    ends.push_back(std::move(end));
  }
  // The subject needs its own thread because this one blocks while it waits for lines. It gets
  // plain pointers; `ends` keeps ownership until after the join.
  std::thread served([&] { subject(raw_ends); });
  // All clients share the captures, so an id received by client 1 can be sent by client 2.
  std::map<std::string, Json> ids;

  auto next_line = [&](size_t client) -> std::optional<std::string> {
    // The deadline is new for each line, so `wait` does not bound the whole transcript.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait);
    auto got = peers[client]->Next(ctx);
    cancel();
    return got;
  };
  for (auto& st : steps) {
    // Play stops at the first failed step, since later steps may rest on ids or lines it should
    // have produced.
    if (!failures.empty()) break;
    auto fail = [&](const std::string& what) { failures.push_back(fmt::format("line {}: {}", st.line_no, what)); };
    if (st.kind == "comment") continue;
    if (st.kind == "send" || st.kind == "send_text") {
      std::string out;
      if (st.kind == "send") {
        if (auto err = Substitute(st.arg, ids)) {
          fail(*err);
          break;
        }
        out = json::Dump(st.arg);
      } else if (st.arg.is_string()) {
        out = SubstituteText(st.arg.get<std::string>(), ids);
      } else {
        fail("send_text takes a JSON string");
        break;
      }
      if (auto sent = peers[st.client]->SendText(out); !sent) fail("send failed: " + sent.error().message());
    } else if (st.kind == "expect") {
      auto got = next_line(st.client);
      if (!got) {
        fail("nothing came back; expected " + json::Dump(st.arg));
        break;
      }
      auto parsed = json::Parse(*got);
      std::string why;
      if (!parsed) {
        why = "the line is not JSON (" + parsed.error().message() + ")";
      } else if (Match(st.arg, *parsed, ids, "", why)) {
        continue;
      }
      fail(fmt::format("{}\n  expected {}\n  got      {}", why, json::Dump(st.arg), *got));
    } else if (st.kind == "expect_any") {
      if (!st.arg.is_array()) {
        fail("expect_any takes a list");
        break;
      }
      std::vector<Json> open(st.arg.begin(), st.arg.end());
      while (!open.empty()) {
        auto got = next_line(st.client);
        if (!got) {
          fail("nothing came back; still expected " + json::Dump(Json(open)));
          break;
        }
        auto parsed = json::Parse(*got);
        bool matched = false;
        for (size_t i = 0; parsed && i < open.size() && !matched; ++i) {
          // A candidate can capture ids before it fails, so each gets a copy and only a match is
          // kept. The first open envelope that fits takes the line, so one full of placeholders
          // can claim a line that a stricter one further down also fits.
          auto trial = ids;
          std::string why;
          if (Match(open[i], *parsed, trial, "", why)) {
            ids = std::move(trial);
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            matched = true;
          }
        }
        if (!matched) {
          fail(fmt::format("no listed envelope matches\n  got      {}\n  listed   {}", *got, json::Dump(Json(open))));
          break;
        }
      }
    } else {
      fail("unknown step \"" + st.kind + "\"");
      break;
    }
  }

  // The order matters. Closing the peers ends the subject's input so that it can return, and the
  // join waits for that. Only then are the subject's ends closed, because the reads below have no
  // deadline and need a closed end to finish. After an early stop, the lines left unread are
  // listed as well.
  for (auto& peer : peers) peer->Close();
  served.join();
  for (auto& end : ends) end->Close();
  for (size_t i = 0; i < clients; ++i) {
    while (auto extra = peers[i]->Next(base::Context::Background())) {
      failures.push_back(fmt::format("client {}: unexpected line after the last step: {}", i + 1, *extra));
    }
  }
  return failures;
}

std::vector<std::string> PlayTranscript(std::string_view text, const TranscriptSubject& subject,
                                        std::chrono::milliseconds wait) {
  // There is at least one end even if no step names a client, so front() is valid. Ends for
  // further clients would be left unserved.
  auto failures = PlayClientsTranscript(
      text, [&](const std::vector<rpc::MemoryTransport*>& ends) { subject(*ends.front()); }, wait);
  // One client: its failures read as they always have.
  for (auto& f : failures) {
    // Ten is the length of "client 1: ".
    if (f.starts_with("client 1: ")) f.erase(0, 10);
  }
  return failures;
}

std::vector<std::string> TranscriptFiles(std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing directory gives an empty list instead of an exception.
  // Directory order is unspecified, hence the sort below.
  for (const auto& e : std::filesystem::directory_iterator(TranscriptDir(), ec)) {
    std::string name = e.path().filename().string();
    if (e.path().extension() == ".jsonl" && name.starts_with(prefix)) names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> PlayTranscriptFile(const std::string& name, const TranscriptSubject& subject) {
  auto text = platform::ReadFile(TranscriptDir() / (name + ".jsonl"));
  // An unreadable file is reported as a failure, so it cannot pass for a transcript that matched.
  if (!text) return {"cannot read transcript " + name + ": " + text.error().message()};
  return PlayTranscript(*text, subject);
}

std::vector<std::string> PlayClientsTranscriptFile(const std::string& name, const ClientsSubject& subject) {
  auto text = platform::ReadFile(TranscriptDir() / (name + ".jsonl"));
  if (!text) return {"cannot read transcript " + name + ": " + text.error().message()};
  return PlayClientsTranscript(*text, subject);
}

}  // namespace quorvane::test
