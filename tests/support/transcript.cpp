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

bool IsIDPlaceholder(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "<id>" || (s.starts_with("<id:") && s.ends_with(">") && s.size() > 5);
}

// Matches `got` against `want`, capturing ids; on a mismatch `why` names the place.
bool Match(const Json& want, const Json& got, std::map<std::string, Json>& ids, const std::string& path,
           std::string& why) {
  auto at = [&] { return path.empty() ? std::string("the line") : path; };
  if (IsIDPlaceholder(want)) {
    const auto& name = want.get_ref<const std::string&>();
    auto it = ids.find(name);
    if (name != "<id>" && it != ids.end() && it->second != got) {
      why = fmt::format("{}: {} was {} before, now {}", at(), name, json::Dump(it->second), json::Dump(got));
      return false;
    }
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
    for (; w != want.end() && g != got.end(); ++w, ++g) {
      std::string p = path.empty() ? w.key() : path + "." + w.key();
      if (w.key() != g.key()) {
        why = fmt::format("{}: expected key \"{}\" here, got \"{}\"", p, w.key(), g.key());
        return false;
      }
      if (!Match(w.value(), g.value(), ids, p, why)) return false;
    }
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

std::vector<std::string> PlayTranscript(std::string_view text, const TranscriptSubject& subject,
                                        std::chrono::milliseconds wait) {
  std::vector<std::string> failures;
  auto [peer, end] = rpc::NewMemoryPair();
  std::thread served([&, &end = end] { subject(*end); });
  std::map<std::string, Json> ids;

  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size() && failures.empty();) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto fail = [&](const std::string& what) { failures.push_back(fmt::format("line {}: {}", line_no, what)); };

    auto step = json::Parse(line);
    if (!step || !step->is_object() || step->size() != 1) {
      fail("a step is one JSON object with one key");
      break;
    }
    const std::string& kind = step->begin().key();
    Json& arg = step->begin().value();
    if (kind == "comment") continue;
    if (kind == "send" || kind == "send_text") {
      std::string out;
      if (kind == "send") {
        if (auto err = Substitute(arg, ids)) {
          fail(*err);
          break;
        }
        out = json::Dump(arg);
      } else if (arg.is_string()) {
        out = SubstituteText(arg.get<std::string>(), ids);
      } else {
        fail("send_text takes a JSON string");
        break;
      }
      if (auto st = peer->SendText(out); !st) fail("send failed: " + st.error().message());
    } else if (kind == "expect") {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait);
      auto got = peer->Next(ctx);
      cancel();
      if (!got) {
        fail("nothing came back; expected " + json::Dump(arg));
        break;
      }
      auto parsed = json::Parse(*got);
      std::string why;
      if (!parsed) {
        why = "the line is not JSON (" + parsed.error().message() + ")";
      } else if (Match(arg, *parsed, ids, "", why)) {
        continue;
      }
      fail(fmt::format("{}\n  expected {}\n  got      {}", why, json::Dump(arg), *got));
    } else {
      fail("unknown step \"" + kind + "\"");
      break;
    }
  }

  peer->Close();
  served.join();
  end->Close();
  while (auto extra = peer->Next(base::Context::Background())) {
    failures.push_back("unexpected line after the last step: " + *extra);
  }
  return failures;
}

std::vector<std::string> TranscriptFiles(std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(TranscriptDir(), ec)) {
    std::string name = e.path().filename().string();
    if (e.path().extension() == ".jsonl" && name.starts_with(prefix)) names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> PlayTranscriptFile(const std::string& name, const TranscriptSubject& subject) {
  auto text = platform::ReadFile(TranscriptDir() / (name + ".jsonl"));
  if (!text) return {"cannot read transcript " + name + ": " + text.error().message()};
  return PlayTranscript(*text, subject);
}

}  // namespace quorvane::test
