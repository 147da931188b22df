/*
 * Plays the host's part from a script: calls are recorded, and their results come from queues the
 * test filled beforehand. Questions, choices, requests and commands each have a queue of their
 * own, used first in, first out. Files live in a map keyed by normalized absolute path, and
 * folders exist only as parts of those keys. One mutex guards the queues, the records and the
 * files, so the test can look while another thread calls in.
 */
#include "support/scripted_host.hpp"

#include <filesystem>

#include <fmt/core.h>

#include "base/json.hpp"

namespace quorvane::test {

namespace {

// Takes the front of `queue`, or fails naming the call that found it empty.
template <typename T>
base::Result<T> Next(std::deque<base::Result<T>>& queue, std::string_view call) {
  // The caller must hold the mutex. An empty queue gives an error at once instead of blocking, and
  // a scripted error comes out just as a value does.
  if (queue.empty()) return base::Fail(fmt::format("scripted host: no answer left for {}", call));
  auto v = std::move(queue.front());
  queue.pop_front();
  return v;
}

}  // namespace

void ScriptedHost::AddAnswer(base::Result<std::string> answer) {
  std::lock_guard lk(mu_);
  answers_.push_back(std::move(answer));
}

void ScriptedHost::AddChoice(base::Result<int> index) {
  std::lock_guard lk(mu_);
  choices_.push_back(std::move(index));
}

void ScriptedHost::AddRequestAnswer(base::Result<base::RawJson> payload) {
  std::lock_guard lk(mu_);
  request_answers_.push_back(std::move(payload));
}

void ScriptedHost::AddCommandResult(base::Result<host::CommandResult> result) {
  std::lock_guard lk(mu_);
  command_results_.push_back(std::move(result));
}

void ScriptedHost::PutFile(const std::string& path, std::string content) {
  std::lock_guard lk(mu_);
  // With "/w" as working folder, "a.txt" and "/w/./a.txt" name the same entry; a second put
  // replaces the first.
  files_[Absolute(path)] = std::move(content);
}

std::vector<ScriptedHost::Question> ScriptedHost::Questions() const {
  // Returns a copy, so the caller can go through it while further calls are recorded.
  std::lock_guard lk(mu_);
  return questions_;
}

std::vector<protocol::RPCMessage> ScriptedHost::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

std::vector<ScriptedHost::Notice> ScriptedHost::Notices() const {
  std::lock_guard lk(mu_);
  return notices_;
}

std::vector<std::string> ScriptedHost::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

std::optional<std::string> ScriptedHost::File(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(Absolute(path));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

size_t ScriptedHost::Remaining() const {
  std::lock_guard lk(mu_);
  // Zero means the script was used up. Files and records do not count.
  return answers_.size() + choices_.size() + request_answers_.size() + command_results_.size();
}

base::Result<std::string> ScriptedHost::AskUser(const base::Context& ctx, const std::string& session_id,
                                                const std::string& question) {
  std::lock_guard lk(mu_);
  // Recorded before the context is checked: a cancelled call still appears among the questions but
  // leaves its answer in the queue for the next one.
  questions_.push_back(Question{"ask_user", session_id, question, {}, ""});
  if (auto err = ctx.Err()) return base::Fail(*err);
  return Next(answers_, "ask_user");
}

base::Result<int> ScriptedHost::AskUserChoice(const base::Context& ctx, const std::string& session_id,
                                              const std::string& question, const std::vector<std::string>& choices) {
  std::lock_guard lk(mu_);
  questions_.push_back(Question{"ask_user_choice", session_id, question, choices, ""});
  if (auto err = ctx.Err()) return base::Fail(*err);
  return Next(choices_, "ask_user_choice");
}

base::Result<base::RawJson> ScriptedHost::SendRequest(const base::Context& ctx, const std::string& method,
                                                      const base::Json& payload) {
  std::lock_guard lk(mu_);
  // Requests share the list of questions, with the method as the kind and the payload as text.
  // Answers are handed out in order whatever the method, so the test must queue them in the order
  // of the calls.
  questions_.push_back(Question{method, "", "", {}, base::json::Dump(payload)});
  if (auto err = ctx.Err()) return base::Fail(*err);
  return Next(request_answers_, method);
}

void ScriptedHost::SendMessage(const protocol::RPCMessage& msg) {
  std::lock_guard lk(mu_);
  messages_.push_back(msg);
}

void ScriptedHost::ShowMessage(const std::string& level, const std::string& text) {
  std::lock_guard lk(mu_);
  notices_.push_back(Notice{level, text});
}

base::Result<host::CommandResult> ScriptedHost::ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                               const host::CommandRun& run) {
  std::lock_guard lk(mu_);
  commands_.push_back(command);
  // A refused command is already recorded but takes no result from the queue.
  if (run.confine) return base::Fail("this host cannot run a command confined");
  if (auto err = ctx.Err()) return base::Fail(*err);
  return Next(command_results_, "command " + command);
}

// A scripted command has its result as soon as ExecuteCommand returns, so there is none in the
// background to report on or stop.
std::optional<host::CommandStatus> ScriptedHost::GetCommandStatus(const std::string&) { return std::nullopt; }

std::optional<host::CommandStatus> ScriptedHost::StopCommand(const base::Context&, const std::string&, bool) {
  return std::nullopt;
}

std::string ScriptedHost::Absolute(const std::string& path) const {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(cwd_) / p;
  // Works on the text alone, without looking at the disk: in "/w", "sub/../a.txt" becomes
  // "/w/a.txt". Trailing slashes go next, so "/w/dir/" and "/w/dir" are one key, while "/" itself
  // stays.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

base::Result<std::string> ScriptedHost::ReadFile(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = files_.find(Absolute(path));
  // The error names the path as the caller gave it, not the normalized key.
  if (it == files_.end()) return base::Fail(base::NotFoundError("open " + path + ": no such file or directory"));
  return it->second;
}

base::Status ScriptedHost::WriteFile(const std::string& path, std::string_view data) {
  // The file tools write a local workspace through the folder they hold open
  // ("/proc/self/fd/<n>/<name>"): the file is kept under the folder's own path.
  std::string key = path;
  constexpr std::string_view kHeld = "/proc/self/fd/";
  if (key.starts_with(kHeld)) {
    // For "/proc/self/fd/7/a.txt" this is the slash after the 7. The link "/proc/self/fd/7" is
    // read, and if it points to "/w" the key becomes "/w/a.txt". If the link cannot be read or no
    // name follows, the path is kept as given.
    const size_t slash = key.find('/', kHeld.size());
    std::error_code ec;
    auto folder = std::filesystem::read_symlink(key.substr(0, slash), ec);
    if (!ec && slash != std::string::npos) key = (folder / key.substr(slash + 1)).string();
  }
  std::lock_guard lk(mu_);
  files_[Absolute(key)] = std::string(data);
  return {};
}

base::Result<std::vector<host::FileInfo>> ScriptedHost::ListDir(const std::string& path) {
  std::lock_guard lk(mu_);
  std::string dir = Absolute(path);
  // The closing slash keeps "/w" from matching "/work/a.txt"; the root already ends in one.
  std::string prefix = dir == "/" ? dir : dir + "/";
  // Keyed by name, which sorts the listing and merges the many files of a subfolder into one
  // entry.
  std::map<std::string, host::FileInfo> entries;
  for (const auto& [file, content] : files_) {
    if (!file.starts_with(prefix)) continue;
    std::string rest = file.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      entries[rest] = host::FileInfo{rest, static_cast<int64_t>(content.size()), false};
    } else {
      // Files "/w/a.txt", "/w/src/b" and "/w/src/c" list "/w" as the file "a.txt" and a single
      // folder "src" of size 0.
      std::string name = rest.substr(0, slash);
      entries[name] = host::FileInfo{name, 0, true};
    }
  }
  // A folder is known only through the files below it, so one without any is reported as missing.
  if (entries.empty()) return base::Fail(base::NotFoundError("open " + path + ": no such file or directory"));
  std::vector<host::FileInfo> out;
  for (auto& [name, info] : entries) out.push_back(std::move(info));
  return out;
}

}  // namespace quorvane::test
