// Peers of the executor tests: an editor behind a stdio host, an MCP source, a
// messenger, and an executor wired to a permission store in a temporary home.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "config/auto_approval.hpp"
#include "host/native_host.hpp"
#include "host/stdio_host.hpp"
#include "safeguard/manager.hpp"
#include "support/fixtures.hpp"
#include "tools/executor.hpp"

namespace quorvane::tools::test {

// An editor on the other end of a StdioHost: every line the host writes is kept, and
// questions and proposals are answered at once by `answer` (nullopt: no answer).
class Editor {
 public:
  using Answer = std::function<std::optional<std::string>(const base::Json& msg)>;

  explicit Editor(const std::string& cwd) {
    host::StdioHostOptions opts;
    opts.writer = [this](std::string_view line) { OnLine(line); };
    host_ = std::make_shared<host::StdioHost>(cwd, std::move(opts));
  }

  const std::shared_ptr<host::StdioHost>& host() const { return host_; }
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Answers every question with the same text and every proposal with `proposal`.
  void AnswerText(const std::string& text) {
    SetAnswer([text](const base::Json& m) -> std::optional<std::string> {
      if (m.value("type", "") == "ask_user") return base::json::Dump(base::Json(text));
      return std::nullopt;
    });
  }
  // The messages of one type, in order.
  std::vector<base::Json> Sent(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<base::Json> out;
    for (const auto& m : sent_) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  size_t Questions() const { return Sent("ask_user").size(); }

 private:
  void OnLine(std::string_view line) {
    auto msg = base::json::Parse(line);
    if (!msg) return;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(*msg);
      answer = answer_;
    }
    if (!answer) return;
    auto reply = answer(*msg);
    if (reply) host_->HandleResponse(msg->value("id", ""), base::RawJson{*reply});
  }

  mutable std::mutex mu_;
  std::vector<base::Json> sent_;
  Answer answer_;
  std::shared_ptr<host::StdioHost> host_;
};

class FakeLiveMode : public LiveModeProvider {
 public:
  base::Result<std::string> AskUserRemote(const base::Context&, const std::string& prompt) override {
    std::lock_guard lock(mu);
    prompts.push_back(prompt);
    return answer;
  }
  bool IsEnabled() const override { return enabled; }

  std::mutex mu;
  std::vector<std::string> prompts;
  std::string answer = "yes";
  bool enabled = true;
};

// A permission store in a temporary home, a safeguard manager over the workspace with
// an auto-approval holder, and an executor on the editor's host.
struct GuardedWorkspace {
  GuardedWorkspace() : editor(ws.path().string()) {
    Open();
  }
  // Builds the manager and executor again over the same store file, as a new process.
  void Open() {
    exec.reset();
    auto store = safeguard::NewPermissionStoreAt(home.ProductDir());
    if (!store) throw std::runtime_error(store.error().message());
    guard = std::make_shared<safeguard::Manager>(ws.path(), nullptr, std::move(*store));
    guard->SetAutoApproval(flags);
    ExecutorDeps deps;
    deps.host = editor.host();
    deps.safeguard = guard;
    exec = NewNativeExecutor(std::move(deps));
  }
  safeguard::PermissionStore& store() { return *guard->Store(); }
  std::string Workspace() const { return ws.path().string(); }

  quorvane::test::TempHome home;
  quorvane::test::TempWorkspace ws;
  quorvane::test::TempDir elsewhere{"qv-elsewhere"};
  Editor editor;
  std::shared_ptr<config::AutoApprovalHolder> flags = config::NewAutoApprovalHolder();
  std::shared_ptr<safeguard::Manager> guard;
  std::unique_ptr<NativeExecutor> exec;
};

}  // namespace quorvane::tools::test
