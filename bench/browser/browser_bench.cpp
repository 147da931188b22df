// A screenshot of a loopback page through the browser_screenshot tool, beside the
// browser's own command-line screenshot of the same page.
//
//   build/perf/bench/browser_bench
//
// BM_ScreenshotTool        one browser_screenshot call: a headless chromium started
//                          with a fresh profile, the page loaded, captured as PNG,
//                          written to the workspace, the browser ended and its profile
//                          removed.
// BM_ChromiumScreenshotCli `chromium --headless --screenshot` of the same page with the
//                          same flags and a fresh profile each time: the anchor.
// Goal: the tool within 1.5x of the anchor.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/log.hpp"
#include "browser/endpoints.hpp"
#include "browser/manager.hpp"
#include "host/native_host.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"
#include "tools/executor.hpp"

namespace {

using namespace quorvane;
namespace stdfs = std::filesystem;

constexpr const char* kPage = R"html(<!doctype html><html><head><title>bench</title></head>
<body style="margin:0;font:16px sans-serif">
<div style="height:120px;background:#c33"></div>
<h1>Quarterly report</h1><p>Some text, a table and a box: what a page the model looks at holds.</p>
<table border="1"><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>
<div style="height:200px;background:linear-gradient(#39c,#fff)"></div>
</body></html>)html";

struct Env {
  test::HttpServer server;
  stdfs::path root;
  Env() {
    base::log::UseCapture();
    server.SetHandler([](const test::HttpRequest&) { return test::HttpResponse::Text(200, kPage, "text/html"); });
    root = *platform::MakeTempDir("qv-browser-bench-");
  }
  ~Env() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

Env& Shared() {
  static Env env;
  return env;
}

void BM_ScreenshotTool(benchmark::State& state) {
  Env& env = Shared();
  const stdfs::path ws = env.root / "ws";
  stdfs::create_directories(ws);
  tools::ExecutorDeps deps;
  deps.host = host::NewNativeHost(ws.string());
  deps.browser = browser::NewBrowserManager("");
  auto exec = tools::NewNativeExecutor(std::move(deps));
  const base::RawJson args{base::json::Dump(base::Json{{"url", env.server.url() + "/"}})};
  for (auto _ : state) {
    auto r = exec->Execute(base::Context::Background(), "browser_screenshot", args);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  std::error_code ec;
  stdfs::remove_all(ws, ec);
}

void BM_ChromiumScreenshotCli(benchmark::State& state) {
  Env& env = Shared();
  auto program = browser::FindLocalBrowser("");
  if (!program) {
    state.SkipWithError(program.error().message().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const stdfs::path profile = env.root / fmt::format("cli-{}", n++);
    platform::ProcessOptions o;
    // The tool's flags, with the screenshot switch in place of the pipe.
    o.args = browser::LocalBrowserArgs(*program, profile.string(), platform::RunningAsSuperuser());
    std::erase(o.args, std::string("--remote-debugging-pipe"));
    std::erase(o.args, std::string("about:blank"));
    o.args.push_back("--screenshot=" + (env.root / "cli.png").string());
    o.args.push_back(env.server.url() + "/");
    o.extra_env = {"XDG_CONFIG_HOME=" + (profile / "config").string(), "XDG_CACHE_HOME=" + (profile / "cache").string()};
    o.on_stdout = [](std::string_view) {};
    o.on_stderr = [](std::string_view) {};
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    if (!r || !r->Success()) {
      state.SkipWithError("chromium --screenshot failed");
      break;
    }
    std::error_code ec;
    stdfs::remove_all(profile, ec);
  }
}

BENCHMARK(BM_ScreenshotTool)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChromiumScreenshotCli)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
