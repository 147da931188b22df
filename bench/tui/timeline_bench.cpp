// The timeline's cost in a long session:
//   - frame: one message (an output chunk, an assistant delta, a tool event) through
//     Update, View and the frame writer's diff, headless at 120x40, in a session of
//     2,000 timeline entries and 500 Markdown blocks; anchored by the same messages in
//     an empty session (counters p50_ms, p99_ms);
//   - memory: 20,000 entries and 100 MB of command output through Update and View;
//     counter rss_growth_mib beside output_fed_mib;
//   - follow: a writer appends 2,000 lines at 100 a second; `less +F` follows the file
//     and `quorvane` shows the lines as a running command's output, with 2,000 entries
//     already in its timeline, both in a 120x40 pseudo-terminal; counters p50_ms and
//     p99_ms (from the line's write to its bytes on the terminal) and bytes_per_line.
//     The quorvane run is the real executable against a loopback model service that
//     asks for 2,000 file reads and then the command.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "config/settings.hpp"
#include "platform/process_stats.hpp"
#include "platform/fs.hpp"
#include "platform/pty.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "tui/agent_port.hpp"
#include "tui/kit/screen.hpp"
#include "tui/model.hpp"

namespace qv = quorvane;
namespace tui = quorvane::tui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- headless sessions

class NoAgent : public tui::AgentPort {
 public:
  qv::base::Status Chat(const qv::base::Context&, const tui::ChatPrompt&, const tui::ChatSink&) override {
    return qv::base::Ok();
  }
  void AbortCurrentSession() override {}
  std::string CreateSession() override { return "bench"; }
  void SetMainSessionID(const std::string&) override {}
  tui::PlanPort* Plans() override { return nullptr; }
  std::shared_ptr<qv::config::ProvidersManager> Providers() override { return nullptr; }
};

struct Session {
  qv::test::TempDir dir{"qv-timeline-bench"};
  std::shared_ptr<qv::config::Store> store =
      std::make_shared<qv::config::Store>(dir / "settings.json", qv::config::Settings{});
  std::unique_ptr<tui::Model> model;
  tui::kit::FrameWriter writer;
  int seq = 0;

  Session() {
    model = tui::NewModel("/work/project", "bench-model", nullptr, std::make_shared<NoAgent>(),
                          {.open_settings = [this] { return store; }, .version = "dev"});
    Frame(tui::kit::WindowSize{120, 40});
  }

  // One message through Update, View and the frame writer; the bytes written.
  size_t Frame(const tui::kit::Msg& msg) {
    (void)model->Update(msg);
    tui::kit::Screen s = model->View();
    std::string bytes = writer.Render(tui::kit::Frame::FromBlock(s.body, 120, 40, s.cursor, s.title));
    benchmark::DoNotOptimize(bytes.data());
    return bytes.size();
  }

  tui::CommandEventMsg Chunk(const std::string& id, std::string text) {
    qv::protocol::CommandEvent e;
    e.Event = "command_output";
    e.ToolUseID = id;
    e.Stream = "stdout";
    e.Sequence = ++seq;
    e.OutputChunk = std::move(text);
    return {e};
  }

  // Entry k of a session's mix: a command with a few lines of output, a file read, a
  // notice, a failed edit with its output.
  void AddEntry(int k) {
    const std::string id = "call-" + std::to_string(k);
    switch (k % 4) {
      case 0: {
        qv::protocol::CommandEvent e;
        e.ToolUseID = id;
        e.Command = fmt::format("go test ./pkg/{}/...", k);
        e.Cwd = "/work/project";
        e.Event = "command_started";
        Frame(tui::CommandEventMsg{e});
        Frame(Chunk(id, fmt::format("ok  pkg/{} 0.1s\nok  pkg/{}/sub 0.2s\n", k, k)));
        e.Event = "command_succeeded";
        e.Status = "completed";
        e.DurationMs = 1200;
        e.CompletedAt = 1700000000000;
        Frame(tui::CommandEventMsg{e});
        break;
      }
      case 1: {
        qv::protocol::ToolLifecycleEvent t;
        t.ToolUseID = id;
        t.ToolName = "read_file";
        t.ArgsSummary = fmt::format("path=src/file{}.go L1-L120", k);
        t.Status = "running";
        Frame(tui::ToolLifecycleMsg{t});
        t.Status = "completed";
        t.DurationMs = 14;
        Frame(tui::ToolLifecycleMsg{t});
        break;
      }
      case 2:
        Frame(tui::TimelineNoticeMsg{.Kind = "Context", .Title = "Context", .Status = "completed",
                                     .Detail = "12.5% (16000/128000 tokens)", .Timestamp = 1700000000000 + k});
        break;
      default: {
        qv::protocol::ToolLifecycleEvent t;
        t.ToolUseID = id;
        t.ToolName = "replace_file_content";
        t.ArgsSummary = fmt::format("path=src/file{}.go", k);
        t.Status = "failed";
        t.Error = "target text not found";
        t.OutputPreview = "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\n";
        Frame(tui::ToolLifecycleMsg{t});
        break;
      }
    }
  }

  void AddMarkdownBlocks(int count) {
    for (int i = 0; i < count; i += 2) {
      model->AppendUserBlock(fmt::format("Question {}: how does **module {}** work?", i, i));
      model->AppendOutput(fmt::format(
          "## Module {}\n\nIt reads the *input*, then:\n\n- parses `config.yaml`\n- starts the workers\n- "
          "reports to the [log](https://example.com)\n\n```go\nfunc Run(ctx context.Context) error {{\n\treturn "
          "nil\n}}\n```\n\nThat is all for module {}.\n",
          i, i));
    }
    model->UpdateViewport();
  }
};

struct Latencies {
  std::vector<double> ms;
  void Report(benchmark::State& state) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  }
};

enum class Kind { kChunk, kDelta, kTool };

void Frames(benchmark::State& state, Kind kind, bool big) {
  Session s;
  if (big) {
    s.AddMarkdownBlocks(500);
    for (int k = 0; k < 2000; ++k) s.AddEntry(k);
  }
  // A running command and an assistant answer under way, as in a live run.
  qv::protocol::CommandEvent live;
  live.ToolUseID = "live";
  live.Command = "make -j8";
  live.Event = "command_started";
  s.Frame(tui::CommandEventMsg{live});
  s.Frame(tui::StreamMsg{"**Quorvane**: ", false});
  Latencies lat;
  int i = 0;
  for (auto _ : state) {
    for (int n = 0; n < 300; ++n, ++i) {
      tui::kit::Msg msg;
      if (kind == Kind::kChunk) {
        msg = s.Chunk("live", fmt::format("[{}/300] compiling src/unit{}.cc\n", i, i));
      } else if (kind == Kind::kDelta) {
        msg = tui::StreamMsg{fmt::format("word{} ", i), false};
      } else {
        qv::protocol::ToolLifecycleEvent t;
        t.ToolUseID = "bench-tool-" + std::to_string(i / 2);
        t.ToolName = "grep_search";
        t.ArgsSummary = "query=TODO path=src";
        t.Status = i % 2 == 0 ? "running" : "completed";
        msg = tui::ToolLifecycleMsg{t};
      }
      auto t0 = Clock::now();
      s.Frame(msg);
      lat.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  lat.Report(state);
  state.counters["entries"] = static_cast<double>(s.model->Timeline.size());
  state.counters["blocks"] = static_cast<double>(s.model->Blocks.size());
}

void BM_Frame_OutputChunk(benchmark::State& state) { Frames(state, Kind::kChunk, true); }
void BM_Frame_OutputChunk_Empty(benchmark::State& state) { Frames(state, Kind::kChunk, false); }
void BM_Frame_AssistantDelta(benchmark::State& state) { Frames(state, Kind::kDelta, true); }
void BM_Frame_AssistantDelta_Empty(benchmark::State& state) { Frames(state, Kind::kDelta, false); }
void BM_Frame_ToolEvent(benchmark::State& state) { Frames(state, Kind::kTool, true); }
void BM_Frame_ToolEvent_Empty(benchmark::State& state) { Frames(state, Kind::kTool, false); }

// A field of this process's status in KiB ("VmRSS", "VmHWM"), 0 when unreadable.
int64_t ProcStatusKiB(std::string_view key) { return qv::platform::ProcessStatusField(0, key).value_or(0); }

void BM_Memory_LongSession(benchmark::State& state) {
  for (auto _ : state) {
    Session s;
    const int64_t rss0 = ProcStatusKiB("VmRSS");
    // 100 MB of output through 40 long commands, among 20,000 entries.
    const std::string chunk = [] {
      std::string c;
      for (int i = 0; c.size() < 64 * 1024; ++i) c += fmt::format("output line {} of a long build log\n", i);
      return c;
    }();
    const size_t total = 100 * 1000 * 1000;
    const int entries = 20000, long_commands = 40;
    size_t fed = 0;
    int k = 0;
    for (int c = 0; c < long_commands; ++c) {
      for (; k < (c + 1) * (entries - long_commands) / long_commands; ++k) s.AddEntry(k);
      qv::protocol::CommandEvent e;
      e.ToolUseID = "long-" + std::to_string(c);
      e.Command = "make all";
      e.Event = "command_started";
      s.Frame(tui::CommandEventMsg{e});
      for (size_t share = 0; share < total / long_commands; share += chunk.size()) {
        s.Frame(s.Chunk(e.ToolUseID, chunk));
        fed += chunk.size();
      }
    }
    const int64_t rss1 = ProcStatusKiB("VmRSS");
    state.counters["entries"] = static_cast<double>(s.model->Timeline.size());
    state.counters["output_fed_mib"] = static_cast<double>(fed) / (1024.0 * 1024.0);
    state.counters["rss_growth_mib"] = static_cast<double>(rss1 - rss0) / 1024.0;
  }
}

// ---------------------------------------------------------------- following output

// A program in a 120x40 pseudo-terminal; a task gathers its output with the time each
// piece came.
class Terminal {
 public:
  Terminal(std::vector<std::string> args, const std::string& dir, std::vector<std::string> env) {
    qv::platform::PtyOptions o;
    o.args = std::move(args);
    o.dir = dir;
    o.extra_env = std::move(env);
    o.extra_env.push_back("TERM=xterm-256color");
    o.rows = 40;
    o.cols = 120;
    auto p = qv::platform::Pty::Start(o);
    if (!p) std::abort();
    pty_ = std::move(*p);
    tasks_.Spawn("pty reader", [this](const qv::base::Context&) {
      for (;;) {
        auto chunk = pty_->Read();
        std::lock_guard lock(mu_);
        if (!chunk || chunk->empty()) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        out_ += *chunk;
        arrivals_.push_back({out_.size(), Clock::now()});
        cv_.notify_all();
      }
    });
  }
  ~Terminal() {
    pty_->Kill();
    pty_->Close();
    tasks_.Join();
    (void)pty_->Wait();
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  void Type(std::string_view keys) { (void)pty_->Write(keys); }
  bool WaitFor(std::string_view text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || ended_; }) &&
           out_.find(text) != std::string::npos;
  }
  void Settle(std::chrono::milliseconds quiet) {
    for (;;) {
      size_t before = Size();
      std::this_thread::sleep_for(quiet);
      if (Size() == before) return;
    }
  }
  // When `text` first came whole at or after byte `from`; nullopt when it never did.
  std::optional<Clock::time_point> Arrival(std::string_view text, size_t from) {
    std::lock_guard lock(mu_);
    size_t at = out_.find(text, from);
    if (at == std::string::npos) return std::nullopt;
    auto it = std::lower_bound(arrivals_.begin(), arrivals_.end(), at + text.size(),
                               [](const auto& a, size_t end) { return a.first < end; });
    return it == arrivals_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::unique_ptr<qv::platform::Pty> pty_;
  qv::base::TaskGroup tasks_{"bench"};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::vector<std::pair<size_t, Clock::time_point>> arrivals_;  // end offset of each piece
  bool ended_ = false;
};

// Line i's mark: four characters of a 60-letter alphabet, each of which differs from the
// character in the same place of the 19 lines before it, so a screen that redraws only
// the cells that changed still writes the whole mark however many lines one frame
// brings; together they name the line (for i below 3,600). No place holds the same
// character on every line: a writer skips such a cell, and the mark would never come
// whole.
std::string Mark(int i) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567";
  const int q = i / 60;
  const int places[] = {i % 60, (q + i) % 60, (7 * q + 2 * i) % 60, (11 * q + 3 * i) % 60};
  std::string m;
  for (int p : places) m += kAlphabet[p];
  return m;
}

// Appends 2,000 lines to `file` at 100 a second while `t` shows them; reports the time
// from each line's write to its mark on the terminal, and the bytes written per line.
void Follow(benchmark::State& state, Terminal& t, const std::string& file) {
  constexpr int kLines = 2000;
  std::vector<Clock::time_point> wrote(kLines);
  std::vector<size_t> offset(kLines);
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (f == nullptr) {
    state.SkipWithError("cannot open the followed file");
    return;
  }
  const size_t bytes0 = t.Size();
  auto next = Clock::now();
  for (int i = 0; i < kLines; ++i) {
    std::this_thread::sleep_until(next);
    next += 10ms;
    std::string line = fmt::format("{} [{:04}/2000] compiling src/module_{}/unit.cc\n", Mark(i), i, i % 37);
    offset[i] = t.Size();
    wrote[i] = Clock::now();
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  std::fclose(f);
  std::this_thread::sleep_for(1500ms);
  Latencies lat;
  int missing = 0;
  for (int i = 0; i < kLines; ++i) {
    auto got = t.Arrival(Mark(i), offset[i]);
    if (!got) {
      ++missing;
      continue;
    }
    lat.ms.push_back(std::chrono::duration<double, std::milli>(*got - wrote[i]).count());
  }
  if (lat.ms.empty()) {
    state.SkipWithError("no line reached the screen");
    return;
  }
  lat.Report(state);
  state.counters["lines_not_seen"] = missing;
  state.counters["bytes_per_line"] = static_cast<double>(t.Size() - bytes0) / kLines;
}

void BM_Follow_LessF(benchmark::State& state) {
  for (auto _ : state) {
    qv::test::TempDir dir{"qv-follow"};
    auto file = dir.Write("build.log", "");
    Terminal t({"less", "+F", file.string()}, dir.path().string(), {"LESSHISTFILE=-"});
    t.Settle(500ms);
    Follow(state, t, file.string());
  }
}

// The model service: 2,000 file reads in one turn, then the command that shows the file
// as it grows, then an answer.
std::vector<std::string> ReadsThenFollow(const std::string& file) {
  auto tool_call = [](const std::string& id, int index, const std::string& name, const std::string& args) {
    qv::base::Json call = {{"index", index}, {"id", id}, {"type", "function"},
                           {"function", {{"name", name}, {"arguments", args}}}};
    qv::base::Json delta = {{"role", "assistant"}, {"tool_calls", qv::base::Json::array({call})}};
    qv::base::Json ev = {{"id", "r"}, {"choices", qv::base::Json::array({{{"index", 0}, {"delta", delta}}})}};
    return qv::test::SseEvent(ev.dump());
  };
  auto finish = [](const char* reason) {
    qv::base::Json ev = {{"id", "r"},
                         {"choices", qv::base::Json::array({{{"index", 0}, {"delta", qv::base::Json::object()},
                                                             {"finish_reason", reason}}})}};
    return qv::test::SseEvent(ev.dump());
  };
  std::string reads;
  for (int i = 0; i < 2000; ++i) {
    reads += tool_call(fmt::format("call_r{}", i), i, "read_file",
                       qv::base::Json{{"path", fmt::format("src/f{}.txt", i)}}.dump());
  }
  reads += finish("tool_calls") + qv::test::SseEvent("[DONE]");
  std::string follow = tool_call("call_tail", 0, "execute_command",
                                 qv::base::Json{{"command", "tail -n +1 -f " + file}}.dump()) +
                       finish("tool_calls") + qv::test::SseEvent("[DONE]");
  return {reads, follow};
}

void BM_Follow_Quorvane(benchmark::State& state) {
  for (auto _ : state) {
    qv::test::TempDir dir{"qv-follow"};
    for (int i = 0; i < 2000; ++i) dir.Write(fmt::format("ws/src/f{}.txt", i), std::string(40, 'x') + "\n");
    auto file = dir.Write("build.log", "");
    std::vector<std::string> turns = ReadsThenFollow(file.string());
    std::mutex mu;
    size_t next = 0;
    qv::test::HttpServer server([&](const qv::test::HttpRequest&) {
      std::lock_guard lock(mu);
      if (next >= turns.size()) return qv::test::HttpResponse::Json(500, R"({"error":{"message":"end"}})");
      // One piece per event would be as many writes; the stream goes in one piece.
      return qv::test::HttpResponse::Sse({turns[next++]});
    });
    dir.Write("home/.quorvane/providers.yaml",
              fmt::format("default_provider: openai\nproviders:\n  openai:\n    enabled: true\n    key: sk-bench\n"
                          "    base_url: http://127.0.0.1:{}/v1\n    models:\n      - id: bench-model\n"
                          "        supports_tools: true\n",
                          server.port()));
    dir.Write("home/.quorvane/settings.json",
              R"({"provider": {"provider": "openai", "model": "bench-model"},
                  "auto_approval": {"enabled": true, "execute_all_commands": true}})");
    Terminal t({QV_BINARY, "--tui"}, (dir / "ws").string(),
               {"HOME=" + (dir / "home").string(), "ASAN_OPTIONS=detect_leaks=0"});
    if (!t.WaitFor("Ask Quorvane", 20s)) {
      state.SkipWithError("the UI did not start");
      return;
    }
    t.Settle(300ms);
    auto t0 = Clock::now();
    // Typed as keys: the prompt, then enter.
    t.Type("read the sources, then follow the build log\r");
    // The screen is written as changes only, so its text cannot be searched for the
    // command's heading: the run has reached the command once the service handed it
    // out (the spinner keeps the screen busy, so a quiet screen is no sign either).
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (next == turns.size()) break;
      }
      if (Clock::now() - t0 > 600s) {
        state.SkipWithError("the run never asked for the follow command");
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(2s);
    state.counters["setup_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    Follow(state, t, file.string());
  }
}

}  // namespace

BENCHMARK(BM_Frame_OutputChunk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame_OutputChunk_Empty)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame_AssistantDelta)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame_AssistantDelta_Empty)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame_ToolEvent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame_ToolEvent_Empty)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_LongSession)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Follow_Quorvane)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Follow_LessF)->Iterations(1)->Unit(benchmark::kSecond);
