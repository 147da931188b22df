/*
 * Runs a program with its output gathered in memory, and builds and reads the chat-completions
 * traffic that a loopback model service exchanges with it. Process callbacks append to two buffers
 * under one mutex and wake the waiting calls, which search everything gathered so far. The turn
 * builders produce event streams that end in a finish reason and "[DONE]"; the readers pull tool
 * and user texts back out of the requests. The daemon starter ties the pieces together by polling
 * a program's error output.
 */
#include "support/program.hpp"

#include "platform/websocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quorvane::test {

using base::Json;

Program::Program(const std::string& binary, std::vector<std::string> args, const std::filesystem::path& home,
                 const std::filesystem::path& cwd, std::vector<std::string> env, bool pipe_stdin) {
  platform::ProcessOptions o;
  o.args = {binary};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = cwd.string();
  o.extra_env = {"HOME=" + home.string(), "ASAN_OPTIONS=detect_leaks=0"};
  o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
  o.stdin_mode = pipe_stdin ? platform::StdinMode::kPipe : platform::StdinMode::kNull;
  // The callbacks use this object's buffers and mutex. `proc_` is declared last and so destroyed
  // first, while these still exist.
  o.on_stdout = [this](std::string_view s) { Append(out_, s); };
  o.on_stderr = [this](std::string_view s) { Append(err_, s); };
  o.timeout = std::chrono::seconds(120);
  auto p = platform::Process::Start(base::Context::Background(), std::move(o));
  // A failed start marks the test as failed but does not stop it: `proc_` stays null, so started()
  // must be checked before proc() is used.
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  if (p) proc_ = std::move(*p);
}

bool Program::WaitFor(const std::string& text, bool on_stdout, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The search covers the whole stream from its beginning, so text that came before the call
  // counts at once, and a second wait for the same text is met by its first occurrence.
  return cv_.wait_for(lock, limit, [&] { return (on_stdout ? out_ : err_).find(text) != std::string::npos; });
}

bool Program::WaitForLines(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return out_lines_ >= n; });
}

std::string Program::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Program::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

void Program::Append(std::string& to, std::string_view s) {
  {
    std::lock_guard lock(mu_);
    to.append(s);
    // The buffer's address tells the streams apart, as only standard output is counted. A chunk
    // "a\nb\nc" adds 2; the unfinished "c" counts once its line break arrives.
    if (&to == &out_) out_lines_ += static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }
  cv_.notify_all();
}

std::vector<Json> JsonLines(const std::string& out) {
  std::vector<Json> v;
  size_t start = 0;
  // Text after the last line break is left out, since it may be a line still being written.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto j = base::json::Parse(out.substr(start, nl - start));
    EXPECT_TRUE(j) << out.substr(start, std::min<size_t>(nl - start, 200));
    if (j) v.push_back(*j);
  }
  return v;
}

HttpResponse ToolCallsTurn(const std::string& id, const std::vector<std::pair<std::string, Json>>& tools) {
  Json calls = Json::array();
  for (const auto& [tool, args] : tools) {
    // The size before the push numbers the calls from 0: for id "r1" the call ids are "call_r1_0",
    // "call_r1_1" and so on.
    const int index = static_cast<int>(calls.size());
    calls.push_back({{"index", index},
                     {"id", "call_" + id + "_" + std::to_string(index)},
                     {"type", "function"},
                     {"function", {{"name", tool}, {"arguments", base::json::Dump(args)}}}});
  }
  Json delta = {{"id", id},
                {"choices", Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", calls}}}}})}};
  // The whole calls go out in one event, then the finish reason, then the end mark. `id` is
  // spliced into the second event as it stands, so it must hold nothing that JSON would escape.
  return HttpResponse::Sse({
      SseEvent(base::json::Dump(delta)),
      SseEvent(R"({"id":")" + id + R"(","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
      SseEvent("[DONE]"),
  });
}

HttpResponse ToolCallTurn(const std::string& id, const std::string& tool, const Json& args) {
  return ToolCallsTurn(id, {{tool, args}});
}

HttpResponse AnswerTurn(const std::string& id, const std::string& text) {
  Json delta = {{"id", id}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  return HttpResponse::Sse({
      SseEvent(base::json::Dump(delta)),
      SseEvent(R"({"id":")" + id + R"(","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
      SseEvent("[DONE]"),
  });
}

std::vector<std::string> ToolResults(const HttpRequest& r) {
  std::vector<std::string> out;
  auto body = base::json::Parse(r.body);
  if (!body) return out;
  for (const auto& m : (*body)["messages"]) {
    // Content that is not a string still takes a place, as "", so the results keep their
    // positions.
    if (m["role"] == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
  }
  return out;
}

namespace {

// The string contents of a model request's user messages, in order.
std::vector<std::string> UserMessages(const HttpRequest& r) {
  std::vector<std::string> out;
  auto body = base::json::Parse(r.body);
  if (!body || !body->is_object()) return out;
  for (const auto& m : body->value("messages", Json::array())) {
    // User messages with other content, such as a list of parts, are skipped, so first and last
    // mean the first and last with plain text.
    if (m.is_object() && m.value("role", "") == "user" && m["content"].is_string()) out.push_back(m["content"]);
  }
  return out;
}

}  // namespace

std::string FirstUserText(const HttpRequest& r) {
  auto texts = UserMessages(r);
  return texts.empty() ? std::string() : texts.front();
}

std::string LastUserText(const HttpRequest& r) {
  auto texts = UserMessages(r);
  return texts.empty() ? std::string() : texts.back();
}

std::string UserTexts(const HttpRequest& r) {
  std::string out;
  for (const auto& t : UserMessages(r)) out += t + "\n";
  return out;
}

uint16_t FreePort() {
  // Port 0 lets the system choose. The listener belongs to this function, so the port is no longer
  // held for the caller after the return.
  auto srv = platform::ws::Server::Listen({.port = 0}, {});
  EXPECT_TRUE(srv);
  return srv ? (*srv)->port() : 0;
}

std::unique_ptr<Program> StartListeningDaemon(const std::string& binary, const std::filesystem::path& home,
                                              const std::filesystem::path& cwd, const std::vector<std::string>& env,
                                              uint16_t& port, const std::vector<std::string>& args) {
  std::unique_ptr<Program> p;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    std::vector<std::string> all{"--server", "--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    p = std::make_unique<Program>(binary, std::move(all), home, cwd, env);
    if (!p->started()) return p;
    const std::string listening = "Listening on :" + std::to_string(port);
    bool taken = false;
    // Waits for either outcome, so a taken port is noticed without sitting out the time limit.
    Eventually([&] {
      const std::string err = p->Err();
      taken = err.find("Address already in use") != std::string::npos;
      return taken || err.find(listening) != std::string::npos;
    });
    // Also left when neither text came in time; the expectation below then reports what the
    // program wrote.
    if (!taken) break;
    // The failed program is ended and reaped before the next attempt replaces it. After five taken
    // ports the last one is returned, already ended, with the test marked as failed.
    p->proc().Kill();
    p->proc().Wait();
  }
  EXPECT_NE(p->Err().find("Listening on :" + std::to_string(port)), std::string::npos) << p->Err();
  return p;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Asked once more after the deadline, so a condition met during the last sleep still counts.
  // `done` runs at least once, even with a zero limit, and must bear being called repeatedly.
  return done();
}

}  // namespace quorvane::test
