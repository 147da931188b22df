// Saving and loading a long session (5,000 messages, about 9 MB: tool calls with 4 KB
// results, thinking blocks with signatures), beside python3 doing the same with its
// json module (json.dumps with indent 2, write, fsync, os.replace; json.load), so the
// numbers can be read against a familiar baseline.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "agent/session/session.hpp"
#include "base/context.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

using namespace quorvane;
using agent::session::SessionData;
using agent::session::SessionManager;

// The generator is seeded only from the argument, so the same size and seed give the same text on
// every run, and the stored session keeps its contents between runs.
std::string Filler(size_t n, unsigned seed) {
  static const char* words[] = {"func", "return", "err", "nil", "if", "for", "range", "string", "int", "map",
                                "struct", "package", "import", "type", "the", "value", "index", "result"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += (rng() % 9 == 0) ? "\n" : " ";
  }
  // The loop stops at or just past n, so the text is cut to exactly n bytes, perhaps inside a
  // word; all of it is ASCII, so no character is split.
  s.resize(n);
  return s;
}

std::vector<protocol::Message> LongConversation() {
  std::vector<protocol::Message> out;
  // Each pass adds four messages, so 1,250 passes end at exactly 5,000, the count BM_LoadSession
  // checks. With three a pass the loop would end at 5,001 and that check would fail.
  for (int i = 0; out.size() < 5000; ++i) {
    protocol::Message user;
    user.ID = fmt::format("u{}", i);
    user.Role = "user";
    user.Content = Filler(300, static_cast<unsigned>(i));
    protocol::Message call;
    call.Role = "assistant";
    call.Content = Filler(200, static_cast<unsigned>(i) + 1);
    call.Thinking = {{"thinking", Filler(900, static_cast<unsigned>(i) + 2), std::string(300, 'S'), ""}};
    // The doubled braces are fmt escapes: pass 41 gives
    // {"path":"src/pkg1/file41.go","offset":0,"limit":400}. The call ID must match the one in the
    // tool result below.
    call.ToolUse = {{fmt::format("call_{}", i), "read_file",
                     base::RawJson{fmt::format(R"({{"path":"src/pkg{}/file{}.go","offset":0,"limit":400}})", i % 40, i)},
                     ""}};
    protocol::Message result;
    result.Role = "user";
    result.ToolResults = {{fmt::format("call_{}", i), Filler(4096, static_cast<unsigned>(i) + 3), false}};
    protocol::Message answer;
    answer.Role = "assistant";
    answer.Content = Filler(1400, static_cast<unsigned>(i) + 4);
    // The list holds pointers because the elements of an initializer list are const: listing the
    // messages themselves would copy their text instead of moving it.
    for (auto* m : {&user, &call, &result, &answer}) out.push_back(std::move(*m));
  }
  return out;
}

struct Fixture {
  std::filesystem::path dir;
  std::string file;
  Fixture() {
    dir = platform::TempDir() / fmt::format("qv-session-bench-{}", std::random_device{}());
    std::filesystem::create_directories(dir);
    SessionManager store(dir);
    auto s = store.CreateSessionWithID("s_bench");
    s->StateHandler().SetMessages(LongConversation());
    (void)store.Save("s_bench");
    file = (dir / "s_bench.json").string();
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code form reports a failure without throwing, which in a destructor would end the
    // program. It also removes the files the Python script leaves here.
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  // Built once, by whichever benchmark asks first, and destroyed at exit. Callers fetch it before
  // their loop, so making the session is not timed.
  static Fixture f;
  return f;
}

void BM_SaveSession(benchmark::State& state) {
  auto& f = Shared();
  SessionManager store(f.dir);
  for (auto _ : state) {
    if (!store.Save("s_bench")) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(f.file)));
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond);

void BM_LoadSession(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    // A new manager each time, so nothing an earlier iteration loaded can be reused; its
    // construction is part of the measured time.
    SessionManager store(f.dir);
    auto s = store.GetSession("s_bench");
    if (!s || s->StateHandler().Count() != 5000) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond);

// Runs python3 over the same file; the script times `rounds` operations itself and
// prints the mean in seconds, which becomes the iteration time.
void RunPython(benchmark::State& state, const char* op) {
  auto& f = Shared();
  // The script parses the file before its clock starts, as "save" needs the data. It replaces path
  // + ".py" and not the session file, so the other benchmarks still read what the fixture wrote.
  static const char* kScript = R"PY(
import json, os, sys, time
path, op, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path) as fh:
    data = json.load(fh)
tmp = os.path.join(os.path.dirname(path), ".py.json.tmp")
start = time.perf_counter()
for _ in range(rounds):
    if op == "save":
        text = json.dumps(data, indent=2, ensure_ascii=False)
        with open(tmp, "w") as fh:
            fh.write(text)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, path + ".py")
    else:
        with open(path) as fh:
            json.load(fh)
print((time.perf_counter() - start) / rounds)
)PY";
  for (auto _ : state) {
    platform::ProcessOptions o;
    // What follows the script becomes sys.argv[1] to [3]: the file, the operation and three
    // rounds.
    o.args = {"python3", "-c", kScript, f.file, op, "3"};
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    if (!r || !r->Success()) {
      state.SkipWithError("python3 did not run");
      return;
    }
    // Only the printed mean counts, so interpreter start-up and the first parse stay out of the
    // result. This takes effect only with UseManualTime on the registration.
    state.SetIterationTime(std::stod(r->stdout_text));
  }
}

void BM_Python3Save(benchmark::State& state) { RunPython(state, "save"); }
BENCHMARK(BM_Python3Save)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Python3Load(benchmark::State& state) { RunPython(state, "load"); }
BENCHMARK(BM_Python3Load)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
