// A browser made ready and a screenshot of a loopback page through our browser code,
// each beside what chromium alone does for it in the same run.
//
//   build/perf/bench/browser_bench
//
// BM_BrowserReady          a local browser started with a fresh profile until its first
//                          tab is attached and ready for actions (the browser ended and
//                          its profile removed outside the timing).
// BM_ChromiumReady         chromium alone with the same flags and a fresh profile until
//                          it says "DevTools listening": the anchor. It listens before
//                          it has made its profile or started a page's process.
// BM_ChromiumTabReady      the same tab made ready by a bare loop over chromium's pipe
//                          (the same commands, no connection, no tab object): what is
//                          chromium's own in BM_BrowserReady.
// BM_ScreenshotTool        one browser_screenshot call: a headless chromium started
//                          with a fresh profile, the page loaded, captured as PNG,
//                          written to the workspace, the browser ended and its profile
//                          removed.
// BM_ChromiumScreenshotCli `chromium --headless --screenshot` of the same page with the
//                          same flags and a fresh profile each time: the anchor.
// BM_PageLoadThroughDoor   a loopback page with 40 pictures loaded in a browser that
//                          reaches the network through the calls' proxy (one connection
//                          per request, each judged), the browser started outside the
//                          timing.
// BM_PageLoadDirect        the same page in the same browser without the proxy: the
//                          anchor.
// Goal: each within 1.5x of its anchor.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "base/log.hpp"
#include "browser/endpoints.hpp"
#include "browser/manager.hpp"
#include "browser/tab.hpp"
#include "config/auto_approval.hpp"
#include "host/native_host.hpp"
#include "platform/forward_proxy.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/pipe_child.hpp"
#include "platform/process.hpp"
#include "safeguard/manager.hpp"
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
    // Beside our own browser's profiles, so the anchors write where we do.
    root = *platform::MakeTempDir(platform::ScratchDir(), "qv-browser-bench-");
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
  // A loopback page is put to the user as an outside read: settings that approve those,
  // as a user's would, let it load unasked.
  deps.safeguard = std::make_shared<safeguard::Manager>(ws, nullptr, nullptr);
  deps.safeguard->SetAutoApproval(
      config::NewAutoApprovalHolder({.enabled = true, .read_files_external = true, .use_browser = true}));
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

void BM_BrowserReady(benchmark::State& state) {
  for (auto _ : state) {
    auto b = browser::LocalBrowser::Launch({});
    if (!b) {
      state.SkipWithError(b.error().message().c_str());
      break;
    }
    auto tab = browser::Tab::Open(base::Context::Background(), (*b)->connection(), {.own_browser = true});
    state.PauseTiming();
    const bool ok = tab.has_value();
    if (tab) tab->reset();
    (*b)->Shutdown();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError(tab.error().message().c_str());
      break;
    }
  }
}

void BM_ChromiumReady(benchmark::State& state) {
  auto program = browser::FindLocalBrowser("");
  if (!program) {
    state.SkipWithError(program.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    // Where our own browser keeps its profile.
    auto made = platform::MakeTempDir(platform::ScratchDir(), "qv-bench-ready-");
    if (!made) {
      state.SkipWithError(made.error().message().c_str());
      break;
    }
    const stdfs::path profile = *made;
    platform::ProcessOptions o;
    // The same flags, with a port in place of the pipe: the browser names its endpoint
    // on standard error once it listens.
    o.args = browser::LocalBrowserArgs(*program, profile.string(), platform::RunningAsSuperuser());
    std::erase(o.args, std::string("--remote-debugging-pipe"));
    o.args.insert(o.args.end() - 1, "--remote-debugging-port=0");
    o.extra_env = {"XDG_CONFIG_HOME=" + (profile / "config").string(), "XDG_CACHE_HOME=" + (profile / "cache").string()};
    auto said = std::make_shared<std::promise<void>>();
    auto ready = said->get_future();
    auto text = std::make_shared<std::string>();
    auto once = std::make_shared<std::once_flag>();
    o.on_stdout = [](std::string_view) {};
    o.on_stderr = [said, text, once](std::string_view chunk) {
      text->append(chunk);
      if (text->find("DevTools listening") != std::string::npos) std::call_once(*once, [&] { said->set_value(); });
    };
    auto proc = platform::Process::Start(base::Context::Background(), std::move(o));
    if (!proc) {
      state.SkipWithError(proc.error().message().c_str());
      break;
    }
    const bool listening = ready.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    state.PauseTiming();
    (*proc)->Kill();
    (*proc)->Wait();
    std::error_code ec;
    stdfs::remove_all(profile, ec);
    state.ResumeTiming();
    if (!listening) {
      state.SkipWithError("chromium did not say where it listens");
      break;
    }
  }
}

// One command over the pipe and its reply's result, skipping events and other replies.
base::Result<base::Json> Bare(platform::PipeChild& child, browser::FrameReader& frames, int id,
                              const std::string& method, const base::Json& params, const std::string& session = {}) {
  base::Json msg = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = base::json::Dump(msg);
  text.push_back('\0');
  if (auto st = child.Write(base::Context::Background(), text); !st) return base::Fail(st.error());
  char buf[65536];
  for (;;) {
    while (auto frame = frames.Next()) {
      auto doc = base::json::Parse(*frame);
      if (!doc) return base::Fail(doc.error());
      const base::Json* got = base::json::Find(*doc, "id");
      if (!got || !got->is_number_integer() || got->get<int>() != id) continue;
      if (const base::Json* result = base::json::Find(*doc, "result")) return *result;
      return base::Fail(base::Error(method + " failed"));
    }
    auto n = child.Read(base::Context::Background(), buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::Error("the browser closed its pipe"));
    if (auto st = frames.Feed(std::string_view(buf, *n)); !st) return base::Fail(st.error());
  }
}

void BM_ChromiumTabReady(benchmark::State& state) {
  auto program = browser::FindLocalBrowser("");
  if (!program) {
    state.SkipWithError(program.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto made = platform::MakeTempDir(platform::ScratchDir(), "qv-bench-tab-");
    if (!made) {
      state.SkipWithError(made.error().message().c_str());
      break;
    }
    const stdfs::path profile = *made;
    platform::PipeChildOptions o;
    o.args = browser::LocalBrowserArgs(*program, profile.string(), platform::RunningAsSuperuser());
    o.extra_env = {"XDG_CONFIG_HOME=" + (profile / "config").string(), "XDG_CACHE_HOME=" + (profile / "cache").string()};
    auto child = platform::PipeChild::Start(o);
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      break;
    }
    browser::FrameReader frames;
    std::string error;
    auto created = Bare(**child, frames, 1, "Target.createTarget", {{"url", "about:blank"}});
    auto attached = created ? Bare(**child, frames, 2, "Target.attachToTarget",
                                   {{"targetId", base::json::GetString(*created, "targetId")}, {"flatten", true}})
                            : base::Result<base::Json>(base::Fail(created.error()));
    if (attached) {
      const std::string session = base::json::GetString(*attached, "sessionId");
      auto r = Bare(**child, frames, 3, "Page.enable", base::Json::object(), session);
      if (r) r = Bare(**child, frames, 4, "Page.setLifecycleEventsEnabled", {{"enabled", true}}, session);
      if (r) r = Bare(**child, frames, 5, "Browser.setDownloadBehavior", {{"behavior", "deny"}});
      if (!r) error = r.error().message();
    } else {
      error = attached.error().message();
    }
    state.PauseTiming();
    (*child)->Stop(std::chrono::milliseconds(0));
    std::error_code ec;
    stdfs::remove_all(profile, ec);
    state.ResumeTiming();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

// A page of 40 pictures, each address new in every load (nothing comes from the cache).
constexpr int kPictures = 40;

void PageLoad(benchmark::State& state, bool through_door) {
  static test::HttpServer server([](const test::HttpRequest& r) {
    if (r.path == "/img") {
      return test::HttpResponse::Text(
          200, R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>)",
          "image/svg+xml");
    }
    std::string html = "<!doctype html><body>";
    for (int k = 0; k < kPictures; ++k) html += fmt::format("<img src=\"/img?{}-{}\">", r.query, k);
    return test::HttpResponse::Text(200, html, "text/html");
  });
  std::unique_ptr<platform::ForwardProxy> proxy;
  if (through_door) {
    auto started = platform::ForwardProxy::Start(
        base::Context::Background(),
        [](const base::Context&, const platform::ProxyTarget& t) { return platform::HostAddresses(t.host); });
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    proxy = std::move(*started);
  }
  auto b = browser::LocalBrowser::Launch({.proxy_port = proxy ? proxy->Port() : uint16_t{0}});
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return;
  }
  auto tab = browser::Tab::Open(base::Context::Background(), (*b)->connection(), {.own_browser = true});
  if (!tab) {
    state.SkipWithError(tab.error().message().c_str());
    (*b)->Shutdown();
    return;
  }
  int n = 0;
  for (auto _ : state) {
    auto st = (*tab)->Navigate(base::Context::Background(), fmt::format("{}/page?{}", server.url(), ++n));
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  tab->reset();
  (*b)->Shutdown();
}

void BM_PageLoadThroughDoor(benchmark::State& state) { PageLoad(state, true); }
void BM_PageLoadDirect(benchmark::State& state) { PageLoad(state, false); }

BENCHMARK(BM_BrowserReady)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChromiumReady)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChromiumTabReady)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ScreenshotTool)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChromiumScreenshotCli)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PageLoadThroughDoor)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PageLoadDirect)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
