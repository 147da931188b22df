// The real sidecar (`quorvane --stdio`) on pipes for end-to-end tests: a HOME and a
// workspace of the test's, its output lines parsed as they come.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"

namespace quorvane::cmd {

// The sidecar on pipes; its output lines parsed as they come.
class Sidecar {
 public:
  using Json = base::Json;
  // `prefix`: a program that starts the sidecar (with its arguments), e.g. in a namespace.
  Sidecar(const std::filesystem::path& home, const std::filesystem::path& cwd, std::vector<std::string> env,
          std::vector<std::string> prefix = {}) {
    platform::ProcessOptions o;
    o.args = std::move(prefix);
    o.args.insert(o.args.end(), {QV_BINARY, "--stdio"});
    o.dir = cwd.string();
    o.extra_env = {"HOME=" + home.string(), "ASAN_OPTIONS=detect_leaks=0"};
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    o.stdin_mode = platform::StdinMode::kPipe;
    o.on_stdout = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      pending_.append(s);
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        if (auto j = base::json::Parse(std::string_view(pending_).substr(0, nl))) lines_.push_back(*j);
        pending_.erase(0, nl + 1);
      }
      cv_.notify_all();
    };
    o.on_stderr = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      err_.append(s);
    };
    o.timeout = std::chrono::seconds(180);
    auto p = platform::Process::Start(base::Context::Background(), std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) proc_ = std::move(*p);
  }
  ~Sidecar() {
    if (!proc_) return;
    proc_->CloseStdin();
    proc_->Wait();
  }

  void Send(const Json& msg) { ASSERT_TRUE(proc_->WriteStdin(base::json::Dump(msg) + "\n")); }
  int Pid() const { return proc_ ? proc_->Pid() : 0; }
  // SIGKILL, as a crash or an out-of-memory kill ends it; returns once it is gone.
  void Kill() {
    proc_->Kill();
    proc_->Wait();
  }
  // The first line from `from` on that satisfies `want`; nullopt after `limit`.
  std::optional<Json> WaitFor(const std::function<bool(const Json&)>& want, size_t from = 0,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (want(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The answer to request `id`; null after `limit`.
  Json Answer(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto j = WaitFor([&](const Json& l) { return l.value("id", Json()) == Json(id); }, 0, limit);
    EXPECT_TRUE(j) << "no answer to " << id << "\n" << Err();
    return j ? *j : Json();
  }
  // Says yes to every question the sidecar asks ("yes" to ask_user, the first option of
  // ask_user_choice) until the "response" to request `id` comes, and returns it (null
  // after `limit`); the questions' texts go to `questions` when given.
  Json AnswerYesUntil(const std::string& id, std::vector<std::string>* questions = nullptr,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t seen = 0;
    for (;;) {
      std::vector<Json> fresh;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, deadline, [&] { return lines_.size() > seen; })) return Json();
        fresh.assign(lines_.begin() + static_cast<std::ptrdiff_t>(seen), lines_.end());
        seen = lines_.size();
      }
      for (const auto& l : fresh) {
        const std::string type = l.value("type", "");
        if (type == "response" && l.value("id", Json()) == Json(id)) return l;
        if (type != "ask_user" && type != "ask_user_choice") continue;
        if (questions) questions->push_back(l.contains("payload") ? l["payload"].value("question", "") : "");
        Send({{"id", l["id"]}, {"type", "response"}, {"payload", type == "ask_user" ? Json("yes") : Json(0)}});
      }
    }
  }
  // Sends chat `id` to session `session` and answers every question of the run with
  // its first choice ("Yes"; "yes" to an open question) until the chat's answer, whose
  // status must be "done". Returns the questions' payloads.
  std::vector<Json> Converse(const std::string& id, const std::string& content, const std::string& session = "s1") {
    const size_t from = Count();
    Send({{"id", id}, {"type", "chat_message"}, {"payload", {{"content", content}, {"session_id", session}, {"via", "cli"}}}});
    std::vector<Json> questions;
    for (size_t seen = from;;) {
      if (!WaitFor([](const Json&) { return true; }, seen)) {
        ADD_FAILURE() << "no answer to " << id << "\n" << Err();
        return questions;
      }
      const auto lines = Lines();
      for (; seen < lines.size(); ++seen) {
        const Json& l = lines[seen];
        const std::string type = l.value("type", "");
        if (type == "ask_user_choice" || type == "ask_user") {
          questions.push_back(l["payload"]);
          Send({{"id", l["id"]}, {"type", "response"}, {"payload", type == "ask_user" ? Json("yes") : Json(0)}});
        } else if (l.value("id", Json()) == Json(id) && type == "response") {
          EXPECT_EQ(l["payload"].value("status", ""), "done") << l.dump();
          return questions;
        }
      }
    }
  }
  // Sends chat "m<session>" to `session` and answers every question of the run "No"
  // ("no" to an open question, the choice "No" or else the last one) until the chat's
  // answer, which it returns (null when none comes). The questions' texts go to
  // `questions`, but the workspace's trust question (asked once a project file names
  // programs), which is no question about a call, goes to `trust` when given.
  Json ChatAnsweringNo(const std::string& session, const std::string& content, std::vector<std::string>* questions,
                       std::vector<std::string>* trust = nullptr) {
    const size_t from = Count();
    const std::string id = "m" + session;
    Send({{"id", id}, {"type", "chat_message"}, {"payload", {{"content", content}, {"session_id", session}}}});
    for (size_t seen = from;;) {
      if (!WaitFor([](const Json&) { return true; }, seen)) {
        ADD_FAILURE() << "no answer to " << id << "\n" << Err();
        return Json();
      }
      const auto lines = Lines();
      for (; seen < lines.size(); ++seen) {
        const Json& l = lines[seen];
        const std::string type = l.value("type", "");
        if (type == "ask_user" || type == "ask_user_choice") {
          const Json& p = l["payload"];
          const std::string question = p.value("question", "");
          if (question.find("is not trusted") == std::string::npos) {
            questions->push_back(question);
          } else if (trust) {
            trust->push_back(question);
          }
          Json no = "no";
          if (type == "ask_user_choice") {
            const auto choices = p.value("choices", Json::array());
            size_t pick = choices.empty() ? 0 : choices.size() - 1;
            for (size_t c = 0; c < choices.size(); ++c) {
              if (choices[c] == "No") pick = c;
            }
            no = static_cast<int>(pick);
          }
          Send({{"id", l["id"]}, {"type", "response"}, {"payload", no}});
        } else if (type == "response" && l.value("id", Json()) == Json(id)) {
          return l;
        }
      }
    }
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::vector<Json> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_, err_;
  std::vector<Json> lines_;
  std::unique_ptr<platform::Process> proc_;
};

// The terminal id in start_terminal's answer ("Terminal started. ID: <id>. Use ...").
inline std::string TerminalID(const std::string& started) {
  const std::string mark = "ID: ";
  auto at = started.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return started.substr(at, started.find(". ", at) - at);
}

}  // namespace quorvane::cmd
