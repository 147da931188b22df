// The browser tools against a real headless chromium and pages served on loopback.
// Every test checks on its way out that no browser process and no profile folder of
// its own outlived it.
#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "browser/endpoints.hpp"
#include "browser/manager.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "protocol/context_values.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"
#include "tools/executor.hpp"
#include "tools/peers.hpp"

namespace quorvane::browser {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using quorvane::test::HttpRequest;
using quorvane::test::HttpResponse;
using quorvane::test::HttpServer;

// ---- a PNG reader (8-bit RGB or RGBA, not interlaced: what the browser writes) --------

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;  // rows of width * channels bytes

  std::array<uint8_t, 3> At(uint32_t x, uint32_t y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * static_cast<size_t>(channels);
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }
};

uint32_t BigEndian(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

std::optional<Image> DecodePng(const std::string& png) {
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Image img;
  std::string idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t len = BigEndian(png, at);
    std::string type = png.substr(at + 4, 4);
    if (at + 12 + len > png.size()) return std::nullopt;
    if (type == "IHDR") {
      img.width = BigEndian(png, at + 8);
      img.height = BigEndian(png, at + 12);
      int depth = static_cast<uint8_t>(png[at + 16]);
      int color = static_cast<uint8_t>(png[at + 17]);
      if (depth != 8 || (color != 2 && color != 6) || png[at + 20] != 0) return std::nullopt;
      img.channels = color == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      idat += png.substr(at + 8, len);
    }
    at += 12 + len;
  }
  const size_t stride = static_cast<size_t>(img.width) * img.channels;
  std::vector<uint8_t> raw((stride + 1) * img.height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size()) {
    return std::nullopt;
  }
  img.pixels.resize(stride * img.height);
  const int bpp = img.channels;
  for (size_t y = 0; y < img.height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* out = &img.pixels[y * stride];
    const uint8_t* up = y ? &img.pixels[(y - 1) * stride] : nullptr;
    for (size_t x = 0; x < stride; ++x) {
      int a = x >= static_cast<size_t>(bpp) ? out[x - bpp] : 0;
      int b = up ? up[x] : 0;
      int c = (up && x >= static_cast<size_t>(bpp)) ? up[x - bpp] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: return std::nullopt;
      }
      out[x] = static_cast<uint8_t>(in[x] + pred);
    }
  }
  return img;
}

// ---- processes ---------------------------------------------------------------------------

// Live (not zombie) processes whose environment mentions `marker`: a local browser and
// everything it starts inherit variables that point into its profile folder. Nullopt
// when /proc could not be listed whole.
std::optional<std::vector<int>> LiveProcessesWithEnv(const std::string& marker) {
  return test::LiveProcessesWhere("environ", [&](std::string_view env) { return env.find(marker) != env.npos; });
}

// ---- the pages -----------------------------------------------------------------------

constexpr const char* kBoxes = R"html(<!doctype html><html><body style="margin:0">
<div style="position:absolute;left:0;top:0;width:300px;height:200px;background:#ff0000"></div>
<div style="position:absolute;left:0;top:2500px;width:300px;height:200px;background:#00ff00"></div>
</body></html>)html";

// The button sits far below the first screen: clicking it needs a scroll.
constexpr const char* kClick = R"html(<!doctype html><html><body style="margin:0">
<div style="height:1800px"></div>
<button id="go" style="width:160px;height:50px" onclick="fetch('/marker?clicked=' + this.id)">Go</button>
<div style="height:1800px"></div></body></html>)html";

constexpr const char* kType = R"html(<!doctype html><html><body>
<input id="name" style="width:400px" oninput="fetch('/typed?v=' + encodeURIComponent(this.value))">
</body></html>)html";

// A page that lies through every script-level way of finding, measuring and clicking
// elements, and holds its load with alerts.
constexpr const char* kHostile = R"html(<!doctype html><html><head><script>
const realFetch = window.fetch.bind(window);
document.querySelector = () => null;
document.querySelectorAll = () => [];
Element.prototype.querySelector = () => null;
Element.prototype.querySelectorAll = () => [];
document.getElementById = () => null;
HTMLElement.prototype.click = function () { realFetch('/marker?clicked=fake'); };
HTMLElement.prototype.focus = function () {};
Element.prototype.getBoundingClientRect = () => ({x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0});
Element.prototype.getClientRects = () => [];
Element.prototype.scrollIntoView = function () {};
window.addEventListener('load', () => { alert('still loading?'); });
alert('wait for me');
</script></head><body style="margin:0">
<div style="height:1200px"></div>
<button id="go" style="width:160px;height:50px" onclick="realFetch('/marker?clicked=' + this.id)">Go</button>
</body></html>)html";

constexpr const char* kHidden = R"html(<!doctype html><html><body>
<div id="ghost" style="display:none">boo</div><div id="flat" style="width:0;height:0"></div>
</body></html>)html";

constexpr const char* kFileInput = R"html(<!doctype html><html><body>
<input type="file" id="f" onchange="fetch('/files?n=' + this.files.length + '&name=' + encodeURIComponent(this.files.length ? this.files[0].name : ''))">
</body></html>)html";

// Clicking opens another window (a click is a user gesture, so no blocker stops it).
constexpr const char* kPopup = R"html(<!doctype html><html><body>
<button id="pop" style="width:160px;height:50px" onclick="window.open('/opened', '_blank')">Open</button>
</body></html>)html";

HttpResponse Page(const char* html) { return HttpResponse::Text(200, html, "text/html; charset=utf-8"); }

// ---- fixtures ------------------------------------------------------------------------

// A fresh private folder in the scratch folder (memory-backed where the machine has one).
class ScratchFolder {
 public:
  ScratchFolder() : path_(*platform::MakeTempDir(platform::ScratchDir(), "qv-browser-run-")) {}
  ~ScratchFolder() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// The profiles of local browsers in the folder, while a call runs or left behind.
std::vector<std::string> Profiles(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (base::StartsWith(e.path().filename().string(), "quorvane-browser-")) out.push_back(e.path().string());
  }
  return out;
}

// Local browsers make their profiles in the scratch folder, here a private one for the
// test ($XDG_RUNTIME_DIR), so what they leave behind can be found.
class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() : tmp_env_("TMPDIR", tmp_.path().string()), run_env_("XDG_RUNTIME_DIR", run_.path().string()) {
    server_.SetHandler([this](const HttpRequest& req) { return Serve(req); });
    editor_.AnswerText("yes");
  }

  void TearDown() override {
    // Everything of ours is gone by the time a call returns.
    // The browser's crash handler leaves the process group and ends by itself once the
    // browser is gone: give it up to 30 s on a loaded machine.
    const std::string marker = (run_.path() / "quorvane-browser-").string();
    auto live = LiveProcessesWithEnv(marker);
    for (int i = 0; i < 300 && (!live || !live->empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      live = LiveProcessesWithEnv(marker);
    }
    EXPECT_EQ(live, std::vector<int>{});
    EXPECT_EQ(Profiles(run_.path()), std::vector<std::string>{});
    EXPECT_EQ(Profiles(tmp_.path()), std::vector<std::string>{});
  }

  virtual HttpResponse Serve(const HttpRequest& req) {
    if (req.path == "/boxes") return Page(kBoxes);
    if (req.path == "/click") return Page(kClick);
    if (req.path == "/type") return Page(kType);
    if (req.path == "/hostile") return Page(kHostile);
    if (req.path == "/hidden") return Page(kHidden);
    if (req.path == "/upload") return Page(kFileInput);
    if (req.path == "/judged") {
      return HttpResponse::Text(200,
                                "<!doctype html><img src=\"/img.png?a=1\"><iframe src=\"http://localhost:" +
                                    std::to_string(server_.port()) + "/inner\"></iframe>",
                                "text/html");
    }
    if (req.path == "/inner") return Page("<!doctype html><script src=\"/inner-script.js\"></script>");
    if (req.path == "/inner-script.js") return HttpResponse::Text(200, "1;", "text/javascript");
    if (req.path == "/refresh") return Page("<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=/blocked-refresh#r\">");
    if (req.path == "/download") {
      return HttpResponse::Text(200, "not for you", "application/octet-stream")
          .Header("Content-Disposition", "attachment; filename=\"loot.bin\"");
    }
    if (req.path == "/popup") return Page(kPopup);
    if (req.path == "/set-cookie") return Page("<p>set</p>").Header("Set-Cookie", "qv=kept; Path=/");
    if (req.path == "/slow") {
      profiles_while_loading_ = Profiles(run_.path()).size();
      HttpResponse r = Page("<p>late</p>");
      r.header_delay = 30s;
      return r;
    }
    return HttpResponse::Text(200, "ok");
  }

  std::unique_ptr<tools::NativeExecutor> Executor(ManagerOptions opts) {
    tools::ExecutorDeps deps;
    deps.host = editor_.host();
    deps.browser = std::make_shared<BrowserManager>(std::move(opts));
    return tools::NewNativeExecutor(std::move(deps));
  }
  std::unique_ptr<tools::NativeExecutor> Executor() { return Executor({.timeout = 30s}); }

  static std::string Call(tools::NativeExecutor& exec, const std::string& tool, const base::Json& args,
                          const base::Context& ctx = base::Context::Background()) {
    auto r = exec.Execute(protocol::WithSessionID(ctx, "s-1"), tool, base::RawJson{base::json::Dump(args)});
    return r ? "ok: " + *r : "error: " + r.error().message();
  }

  // The requests to `path` so far, waiting up to 30 s for at least `n` of them (a page's
  // own fetch may arrive after the call that caused it returned; on a loaded machine late).
  std::vector<HttpRequest> Requests(const std::string& path, size_t n = 1) {
    std::vector<HttpRequest> out;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
      out.clear();
      for (auto& r : server_.Requests()) {
        if (r.path == path) out.push_back(r);
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string Url(const std::string& path) const { return server_.url() + path; }

  quorvane::test::TempDir tmp_{"qv-browser-tmp"};
  ScratchFolder run_;
  quorvane::test::ScopedEnv tmp_env_;
  quorvane::test::ScopedEnv run_env_;
  // Profile folders counted by the /slow handler; kNotCounted until it has run.
  static constexpr size_t kNotCounted = SIZE_MAX;
  std::atomic<size_t> profiles_while_loading_{kNotCounted};
  quorvane::test::TempWorkspace ws_;
  tools::test::Editor editor_{ws_.path().string()};
  HttpServer server_;
};

TEST_F(BrowserTest, ScreenshotCapturesTheWholePageAsPng) {
  auto exec = Executor();
  const std::string out = Call(*exec, "browser_screenshot", {{"url", Url("/boxes")}});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("ok: Screenshot captured and saved to (.*)"))) << out;
  const stdfs::path file = m[1].str();
  EXPECT_EQ(file.parent_path(), ws_.path() / ".quorvane" / "screenshots");  // made on the way
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(screenshot_\d+\.png)"))) << file;
  EXPECT_EQ(platform::FileMode(file).value_or(0), 0600u);  // the page's picture is the user's alone
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto img = DecodePng(bytes.str());
  ASSERT_TRUE(img.has_value()) << "not a PNG the test can read";
  EXPECT_EQ(img->height, 2700u);  // the page, not the window
  ASSERT_GE(img->width, 300u);
  EXPECT_EQ(img->At(100, 100), (std::array<uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(img->At(100, 2600), (std::array<uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(img->At(100, 1200), (std::array<uint8_t, 3>{255, 255, 255}));
}

TEST_F(BrowserTest, ParallelScreenshotsEachKeepTheirFile) {
  auto exec = Executor();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return Call(*exec, "browser_screenshot", {{"url", Url("/boxes")}});
    }));
  }
  std::vector<std::string> files;
  for (auto& c : calls) {
    std::string out = c.get();
    ASSERT_TRUE(base::StartsWith(out, "ok: Screenshot captured and saved to ")) << out;
    files.push_back(out.substr(std::string("ok: Screenshot captured and saved to ").size()));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(std::unique(files.begin(), files.end()), files.end());
  size_t on_disk = 0;
  for (const auto& e : stdfs::directory_iterator(ws_.path() / ".quorvane" / "screenshots")) {
    EXPECT_TRUE(base::EndsWith(e.path().string(), ".png")) << e.path();
    ++on_disk;
  }
  EXPECT_EQ(on_disk, 3u);
}

TEST_F(BrowserTest, ClickAndTypeReachThePage) {
  auto exec = Executor();
  EXPECT_EQ(Call(*exec, "browser_click", {{"url", Url("/click")}, {"selector", "#go"}}),
            "ok: Successfully clicked #go on " + Url("/click"));
  auto marks = Requests("/marker");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].QueryParam("clicked"), "go");

  const std::string text = "Grüße, 世界 😀 ok";
  EXPECT_EQ(Call(*exec, "browser_type", {{"url", Url("/type")}, {"selector", "input#name"}, {"text", text}}),
            "ok: Successfully typed text into input#name on " + Url("/type"));
  // One input event per character: the last one typed carries the whole text. The page
  // reports each with a fetch of its own, so they may arrive in any order.
  auto typed = Requests("/typed", base::RuneCount(text));
  ASSERT_EQ(typed.size(), base::RuneCount(text));
  EXPECT_TRUE(std::any_of(typed.begin(), typed.end(), [&](const auto& r) { return r.QueryParam("v") == text; }));
  // Asked once per action, with the selector and URL but never the text; and once per
  // call for loading a page of this machine's network, naming its address.
  std::vector<std::string> actions, loads;
  for (const auto& q : editor_.Sent("ask_user")) {
    const std::string text = q.dump();
    EXPECT_EQ(text.find("Grüße"), std::string::npos);
    (text.find("a loopback address") != std::string::npos ? loads : actions).push_back(text);
  }
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_NE(actions[1].find("Type text into 'input#name' on " + Url("/type")), std::string::npos);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_NE(loads[1].find(Url("/type")), std::string::npos) << loads[1];
}

TEST_F(BrowserTest, AHostilePageCannotChangeWhatIsClicked) {
  auto exec = Executor();
  EXPECT_EQ(Call(*exec, "browser_click", {{"url", Url("/hostile")}, {"selector", "#go"}}),
            "ok: Successfully clicked #go on " + Url("/hostile"));
  auto marks = Requests("/marker");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].QueryParam("clicked"), "go");
}

TEST_F(BrowserTest, SelectorsThatNeverServe) {
  // The bound covers starting the browser too, and four browsers start at once: generous
  // enough for a loaded two-core machine.
  // The cases run at once, each with its own browser, so the test waits it only once.
  auto exec = Executor({.timeout = 30s});
  struct Case {
    std::string selector;
    std::string want;  // a regular expression for the whole answer
  };
  const std::vector<Case> cases = {
      {"#nope", R"(error: failed to click element: selector "#nope" did not return any nodes)"},
      {"#ghost", R"(error: failed to click element: timed out after 30s waiting for selector "#ghost" to be visible)"},
      {"#flat", R"(error: failed to click element: timed out after 30s waiting for selector "#flat" to be visible)"},
      {"div[[", R"(error: failed to click element: invalid selector "div\[\[": .+)"},
  };
  std::vector<std::future<std::string>> calls;
  for (const auto& c : cases) {
    calls.push_back(std::async(std::launch::async, [&] {
      return Call(*exec, "browser_click", {{"url", Url("/hidden")}, {"selector", c.selector}});
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string out = calls[i].get();
    EXPECT_TRUE(std::regex_match(out, std::regex(cases[i].want))) << out;
  }
}

TEST_F(BrowserTest, NavigationErrorsAndLocalFiles) {
  auto exec = Executor();
  // A closed port: the browser's own net error, nothing of any page (the browser's proxy
  // closes its connection unanswered when it cannot make the page's).
  HttpServer closed;
  const std::string dead = closed.url() + "/";
  closed.Stop();
  EXPECT_EQ(Call(*exec, "browser_open", {{"url", dead}}),
            "error: failed to open URL: page load error net::ERR_EMPTY_RESPONSE");

  // file: inside the workspace loads; outside it is refused before any browser starts.
  ws_.Write("site/page.html", "<p>local</p>");
  const std::string inside = "file://" + (ws_.path() / "site" / "page.html").string();
  EXPECT_EQ(Call(*exec, "browser_open", {{"url", inside}}), "ok: Successfully opened " + inside);
  quorvane::test::TempDir elsewhere{"qv-elsewhere"};
  const auto secret = elsewhere.Write("secret.html", "<p>secret</p>");
  const std::string outside = "file://" + secret.string();
  EXPECT_EQ(Call(*exec, "browser_screenshot", {{"url", outside}}),
            "error: failed to capture screenshot: refusing to load " + base::Quote(outside) +
                ": it reads a local file outside the workspace");
  EXPECT_FALSE(stdfs::exists(ws_.path() / ".quorvane" / "screenshots"));
}

TEST_F(BrowserTest, AFileInputTakesOnlyWhatReadFileMayReadNamingIt) {
  auto exec = Executor();
  // Names no file: a file input gets nothing.
  EXPECT_EQ(Call(*exec, "browser_type", {{"url", Url("/upload")}, {"selector", "#f"}, {"text", "no-such.txt"}}),
            "error: failed to type text: a file input takes only a file that read_file may read");
  ws_.Write("report.txt", "ours");
  EXPECT_EQ(Call(*exec, "browser_type", {{"url", Url("/upload")}, {"selector", "#f"}, {"text", "report.txt"}}),
            "ok: Successfully typed text into #f on " + Url("/upload"));
  // Outside the workspace: asked as read_file asks, the question naming it (yes here).
  quorvane::test::TempDir elsewhere{"qv-elsewhere"};
  const auto secret = elsewhere.Write("secret.txt", "secret");
  EXPECT_EQ(Call(*exec, "browser_type", {{"url", Url("/upload")}, {"selector", "#f"}, {"text", secret.string()}}),
            "ok: Successfully typed text into #f on " + Url("/upload"));
  auto files = Requests("/files", 2);
  ASSERT_EQ(files.size(), 2u);  // the refused call gave the page nothing
  EXPECT_EQ(files[0].QueryParam("name"), "report.txt");
  EXPECT_EQ(files[1].QueryParam("name"), "secret.txt");
  std::string asked;
  for (const auto& q : editor_.Sent("ask_user")) asked += q.dump() + "\n";
  EXPECT_NE(asked.find("a file input there is given the file report.txt"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Give the file " + stdfs::canonical(secret).string() + " (outside the workspace)"),
            std::string::npos)
      << asked;
}

// Every request of a page waits for the judge: the page with its fragment, its images,
// a frame of another site (another process) and what that frame loads, a later
// navigation of the page's own; what the judge refuses never reaches the server.
TEST_F(BrowserTest, EveryRequestOfAPageGoesToTheJudge) {
  std::mutex mu;
  std::vector<std::string> judged;
  auto seen = [&](std::string_view part) {
    std::lock_guard lock(mu);
    return std::any_of(judged.begin(), judged.end(), [&](const std::string& u) { return base::Contains(u, part); });
  };
  const tools::PageJudge judge{.load = [&](const base::Context&,
                                            const std::string& url) -> base::Result<tools::LoadVerdict> {
    std::lock_guard lock(mu);
    judged.push_back(url);
    if (base::Contains(url, "blocked")) return base::Fail(base::Errorf("refusing to load {}", base::Quote(url)));
    return tools::LoadVerdict{};
  }};
  BrowserManager browser({.timeout = 30s});
  ASSERT_TRUE(browser.Navigate(base::Context::Background(), Url("/judged?q=1#frag"), judge));
  for (const std::string part : {"/judged?q=1#frag", "/img.png?a=1", "localhost:", "/inner-script.js"}) {
    EXPECT_TRUE(seen(part)) << part;
  }
  EXPECT_TRUE(Requests("/inner-script.js").size() == 1u);

  // Refused: the call fails with the judge's word, and nothing reached the server.
  auto refused = browser.Navigate(base::Context::Background(), Url("/blocked#k"), judge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to load " + base::Quote(Url("/blocked#k")));
  // A refresh the page makes by itself is judged too.
  auto st = browser.Run(base::Context::Background(),
                        {[&](const base::Context& c, Tab& tab) { return tab.Navigate(c, Url("/refresh")); },
                         [&](const base::Context& c, Tab&) -> base::Status {
                           while (!seen("/blocked-refresh#r")) {
                             if (c.WaitFor(50ms)) return base::Fail("the refresh was never judged");
                           }
                           return base::Ok();
                         }},
                        judge);
  EXPECT_TRUE(st) << st.error().message();
  for (const auto& r : server_.Requests()) EXPECT_FALSE(base::Contains(r.path, "blocked")) << r.path;
}

// A judge that answers a request with bytes of its own: the page gets them, typed as the
// judge says, and the browser opens nothing by the name (no such file exists here).
TEST_F(BrowserTest, AJudgesOwnBytesAreWhatThePageGets) {
  const std::string report = Url("/report");
  const std::map<std::string, tools::LoadVerdict> answers = {
      {"file:///nowhere/page.html",
       {.body = "<!doctype html><p id=j>from the judge</p><img src=\"pic.svg\" onload=\"new Image().src = '" + report +
                    "?w=' + this.naturalWidth\">",
        .mime = "text/html"}},
      // An image is drawn only when its type says it is one.
      {"file:///nowhere/pic.svg",
       {.body = R"(<svg xmlns="http://www.w3.org/2000/svg" width="7" height="3"></svg>)", .mime = "image/svg+xml"}},
  };
  const tools::PageJudge judge{.load = [&](const base::Context&,
                                            const std::string& url) -> base::Result<tools::LoadVerdict> {
    if (auto it = answers.find(url); it != answers.end()) return it->second;
    if (base::StartsWith(url, report)) return tools::LoadVerdict{};
    return base::Fail(base::Errorf("refusing to load {}", base::Quote(url)));
  }};
  BrowserManager browser({.timeout = 30s});
  auto st = browser.Run(base::Context::Background(),
                        {[&](const base::Context& c, Tab& tab) { return tab.Navigate(c, "file:///nowhere/page.html"); },
                         [&](const base::Context& c, Tab& tab) -> base::Status {
                           auto node = tab.WaitVisible(c, "#j");
                           if (!node) return base::Fail(node.error());
                           return base::Ok();
                         },
                         [&](const base::Context& c, Tab&) -> base::Status {
                           while (Requests("/report", 0).empty()) {
                             if (c.WaitFor(50ms)) return base::Fail("the image was never reported");
                           }
                           return base::Ok();
                         }},
                        judge);
  EXPECT_TRUE(st) << st.error().message();
  auto seen = Requests("/report");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].QueryParam("w"), "7");
}

TEST_F(BrowserTest, DownloadsAreRefused) {
  quorvane::test::TempHome home;  // where the browser would save them
  auto exec = Executor();
  EXPECT_EQ(Call(*exec, "browser_open", {{"url", Url("/download")}}),
            "error: failed to open URL: page load error net::ERR_ABORTED");
  std::vector<std::string> saved;
  for (const auto& e : stdfs::recursive_directory_iterator(home.path())) saved.push_back(e.path().string());
  EXPECT_EQ(saved, std::vector<std::string>{});
}

TEST_F(BrowserTest, ARefusalStartsNoBrowser) {
  auto exec = Executor();
  editor_.AnswerText("no");
  EXPECT_EQ(Call(*exec, "browser_click", {{"url", Url("/click")}, {"selector", "#go"}}),
            "error: action was rejected by user");
  EXPECT_EQ(server_.RequestCount(), 0u);
  // TearDown checks that no profile folder was ever made.
  EXPECT_EQ(Profiles(run_.path()), std::vector<std::string>{});
}

TEST_F(BrowserTest, CookiesAreFreshForEveryLocalCall) {
  auto exec = Executor();
  ASSERT_EQ(Call(*exec, "browser_open", {{"url", Url("/set-cookie")}}), "ok: Successfully opened " + Url("/set-cookie"));
  ASSERT_EQ(Call(*exec, "browser_open", {{"url", Url("/check")}}), "ok: Successfully opened " + Url("/check"));
  auto checks = Requests("/check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Header("cookie"), "");
}

TEST_F(BrowserTest, CancellingMidLoadEndsTheCallAndTheBrowser) {
  auto exec = Executor();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto call = std::async(std::launch::async, [&, c = ctx] {
    return Call(*exec, "browser_open", {{"url", Url("/slow")}}, c);
  });
  ASSERT_EQ(Requests("/slow").size(), 1u);  // the page is loading
  // The server lists a request before its handler runs: wait for the handler's count.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       profiles_while_loading_ == kNotCounted && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(profiles_while_loading_.load(), 1u);  // the browser's profile, in the scratch folder
  const auto start = std::chrono::steady_clock::now();
  cancel();
  EXPECT_EQ(call.get(), "error: failed to open URL: context canceled");
  const auto took = std::chrono::steady_clock::now() - start;
  // Far below the page's 30 s: the call did not wait for it.
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// ---- a running browser that we only visit --------------------------------------------

class RemoteBrowserTest : public BrowserTest {
 protected:
  void SetUp() override {
    auto program = FindLocalBrowser("");
    ASSERT_TRUE(program.has_value()) << program.error().message();
    std::promise<std::string> address;
    auto got = address.get_future();
    auto line = std::make_shared<std::string>();
    auto once = std::make_shared<std::once_flag>();
    platform::ProcessOptions o;
    o.args = {*program,
              "--headless",
              "--disable-gpu",
              "--no-first-run",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--user-data-dir=" + (profile_ / "data").string(),
              "--remote-debugging-port=0",
              "about:blank"};
    if (platform::RunningAsSuperuser()) o.args.push_back("--no-sandbox");
    o.extra_env = {"XDG_CONFIG_HOME=" + (profile_ / "config").string(),
                   "XDG_CACHE_HOME=" + (profile_ / "cache").string(), "HOME=" + profile_.path().string()};
    o.on_stdout = [](std::string_view) {};
    o.on_stderr = [line, once, p = std::make_shared<std::promise<std::string>>(std::move(address))](
                      std::string_view chunk) {
      line->append(chunk);
      std::smatch m;
      static const std::regex re(R"(DevTools listening on (ws://127\.0\.0\.1:(\d+)/\S+))");
      if (std::regex_search(*line, m, re)) {
        std::string port = m[2].str();
        std::call_once(*once, [&] { p->set_value(port); });
      }
    };
    auto proc = platform::Process::Start(base::Context::Background(), std::move(o));
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    chromium_ = std::move(*proc);
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << *line;
    port_ = got.get();
  }

  void TearDown() override {
    chromium_.reset();  // ends its process group
    // Its crash handlers live in sessions of their own and follow it out on their own.
    std::optional<std::vector<int>> left;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      left = LiveProcessesWithEnv(profile_.path().string());
      if (left && left->empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(left, std::vector<int>{});
    BrowserTest::TearDown();
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + port_; }

  // The page tabs the browser lists.
  size_t Tabs() {
    platform::http::Request req{.url = Endpoint() + "/json/list"};
    auto resp = platform::http::Do(base::Context::Background(), req);
    if (!resp || resp->status != 200) return SIZE_MAX;
    auto list = base::json::Parse(resp->body);
    if (!list || !list->is_array()) return SIZE_MAX;
    return static_cast<size_t>(std::count_if(list->begin(), list->end(), [](const base::Json& t) {
      return base::json::GetString(t, "type") == "page";
    }));
  }

  HttpResponse Serve(const HttpRequest& req) override {
    // While the page loads, its call has its own tab open.
    if (req.path == "/during") tabs_during_ = Tabs();
    return BrowserTest::Serve(req);
  }

  quorvane::test::TempDir profile_{"qv-remote-profile"};
  std::unique_ptr<platform::Process> chromium_;
  std::string port_;
  std::atomic<size_t> tabs_during_{0};
};

TEST_F(RemoteBrowserTest, EveryCallOpensAndClosesOneTabAndTheBrowserKeepsItsState) {
  const size_t before = Tabs();
  ASSERT_NE(before, SIZE_MAX);
  for (const std::string& url : {Endpoint(), Endpoint() + "/"}) {
    auto exec = Executor({.remote_url = url, .timeout = 30s});
    ASSERT_EQ(Call(*exec, "browser_open", {{"url", Url("/during")}}), "ok: Successfully opened " + Url("/during"));
    EXPECT_EQ(tabs_during_.load(), before + 1);
    EXPECT_EQ(Tabs(), before);
  }
  // A ws:// address as the browser gives it, and the browser's cookies kept between calls.
  platform::http::Request req{.url = Endpoint() + "/json/version"};
  auto version = platform::http::Do(base::Context::Background(), req);
  ASSERT_TRUE(version.has_value());
  const std::string ws = base::json::GetString(*base::json::Parse(version->body), "webSocketDebuggerUrl");
  ASSERT_TRUE(base::StartsWith(ws, "ws://")) << version->body;
  auto exec = Executor({.remote_url = ws, .timeout = 30s});
  ASSERT_EQ(Call(*exec, "browser_open", {{"url", Url("/set-cookie")}}), "ok: Successfully opened " + Url("/set-cookie"));
  ASSERT_EQ(Call(*exec, "browser_click", {{"url", Url("/click")}, {"selector", "#go"}}),
            "ok: Successfully clicked #go on " + Url("/click"));
  auto clicks = Requests("/click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].Header("cookie"), "qv=kept");
  EXPECT_EQ(Tabs(), before);

  // A window the page opened goes with the call's tab.
  ASSERT_EQ(Call(*exec, "browser_click", {{"url", Url("/popup")}, {"selector", "#pop"}}),
            "ok: Successfully clicked #pop on " + Url("/popup"));
  ASSERT_EQ(Requests("/opened").size(), 1u);
  EXPECT_EQ(Tabs(), before);
  EXPECT_TRUE(chromium_ && !chromium_->Done());
}

// In someone else's browser too, a tab the page opens is attached as it starts and its
// requests go to the call's judge: refused, its page never loads.
TEST_F(RemoteBrowserTest, ATabThePageOpensIsJudgedAsItsOwnTabIs) {
  const size_t before = Tabs();
  std::mutex mu;
  std::vector<std::string> judged;
  auto seen = [&](std::string_view part) {
    std::lock_guard lock(mu);
    return std::any_of(judged.begin(), judged.end(), [&](const std::string& u) { return base::Contains(u, part); });
  };
  const tools::PageJudge judge{.load = [&](const base::Context&,
                                            const std::string& url) -> base::Result<tools::LoadVerdict> {
    std::lock_guard lock(mu);
    judged.push_back(url);
    if (base::Contains(url, "/opened")) return base::Fail(base::Errorf("refusing to load {}", base::Quote(url)));
    return tools::LoadVerdict{};
  }};
  BrowserManager browser({.remote_url = Endpoint(), .timeout = 30s});
  auto st = browser.Run(base::Context::Background(),
                        {[&](const base::Context& c, Tab& tab) { return tab.Navigate(c, Url("/popup")); },
                         [&](const base::Context& c, Tab& tab) -> base::Status {
                           auto node = tab.WaitVisible(c, "#pop");
                           if (!node) return base::Fail(node.error());
                           return tab.Click(c, *node);
                         },
                         [&](const base::Context& c, Tab&) -> base::Status {
                           while (!seen("/opened")) {
                             if (c.WaitFor(50ms)) return base::Fail("the new tab's page was never judged");
                           }
                           return base::Ok();
                         }},
                        judge);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(Requests("/opened", 0).size(), 0u);
  EXPECT_EQ(Tabs(), before);
}

TEST_F(RemoteBrowserTest, DownloadsAreRefusedInTheTab) {
  const size_t before = Tabs();
  auto exec = Executor({.remote_url = Endpoint(), .timeout = 30s});
  const std::string out = Call(*exec, "browser_open", {{"url", Url("/download")}});
  EXPECT_EQ(out, "error: failed to open URL: page load error net::ERR_ABORTED");
  std::vector<std::string> saved;
  for (const auto& e : stdfs::recursive_directory_iterator(profile_.path())) {
    if (e.path().filename() == "loot.bin" || base::EndsWith(e.path().string(), ".crdownload")) {
      saved.push_back(e.path().string());
    }
  }
  EXPECT_EQ(saved, std::vector<std::string>{});
  EXPECT_EQ(Tabs(), before);
}

TEST_F(RemoteBrowserTest, AnUnreachableEndpointFailsTheCall) {
  HttpServer closed;
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
  closed.Stop();
  auto exec = Executor({.remote_url = dead, .timeout = 5s});
  const std::string out = Call(*exec, "browser_open", {{"url", Url("/boxes")}});
  EXPECT_TRUE(base::StartsWith(out, "error: failed to open URL: browser endpoint unreachable: ")) << out;
}

}  // namespace
}  // namespace quorvane::browser
