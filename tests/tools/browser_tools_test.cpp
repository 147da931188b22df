// The browser tools over a recording driver: their texts, the consent they ask, the
// local files they refuse before anything loads, and where screenshots land. (The
// driver itself, against a real browser, is tested in tests/browser.)
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/net.hpp"
#include "protocol/context_values.hpp"
#include "tools/browser_tools.hpp"
#include "tools/peers.hpp"

namespace quorvane::tools::test {
namespace {

namespace fs = std::filesystem;

// Records every call; answers with `fail` when set. A navigation puts the addresses of
// `asked` to the call's judge first, as a page's requests would be.
class RecordingDriver : public BrowserDriver {
 public:
  // One call as the driver got it. Fields an operation does not use stay empty: a click has no
  // `text`, and an open has neither `selector` nor `text`.
  struct Call {
    std::string op, url, selector, text;
    std::optional<std::string> upload;
    // What the upload held while the call ran: its content and the modes of the file
    // and of its folder.
    std::string upload_content;
    unsigned upload_mode = 0, upload_folder_mode = 0;
  };
  // Verdicts are stored in the order of `asked`, so a test can match `verdicts[i]` to `asked[i]`.
  // Loads are judged before connections, which lets an approved page count when a connection to
  // its host and port comes up. A refusal does not stop the navigation: the call is still recorded
  // and succeeds unless `fail` is set.
  base::Status Navigate(const base::Context& ctx, const std::string& url, const PageJudge& judge) override {
    for (const auto& a : asked) verdicts.push_back(judge.load(ctx, a));
    for (const auto& c : connects) connected.push_back(judge.connect(ctx, c));
    return Record({"open", url});
  }
  base::Result<std::string> Screenshot(const base::Context&, const std::string& url, const PageJudge&) override {
    if (auto st = Record({"shot", url}); !st) return base::Fail(st.error());
    // The length is given by hand: eight bytes of PNG signature and four of "fake" make 12. A test
    // compares the saved file with the same 12 bytes.
    return std::string("\x89PNG\r\n\x1a\nfake", 12);
  }
  base::Status Click(const base::Context&, const std::string& url, const std::string& selector,
                     const PageJudge&) override {
    return Record({"click", url, selector});
  }
  base::Status Type(const base::Context&, const std::string& url, const std::string& selector,
                    const std::string& text, const std::optional<std::string>& upload, const PageJudge&) override {
    Call c{"type", url, selector, text, upload};
    // The upload must be read now, while the call runs, because the tool's copy and its folder are
    // expected to be gone once the call has answered.
    if (upload) {
      std::ifstream in(*upload, std::ios::binary);
      std::stringstream body;
      body << in.rdbuf();
      c.upload_content = body.str();
      std::error_code ec;
      // `perms::all` is 0777, so the mask keeps the read, write and execute bits and drops the
      // file type's extras such as the sticky bit. A file that its owner alone may read and write
      // gives 0600.
      c.upload_mode = static_cast<unsigned>(fs::status(*upload, ec).permissions() & fs::perms::all);
      c.upload_folder_mode =
          static_cast<unsigned>(fs::status(fs::path(*upload).parent_path(), ec).permissions() & fs::perms::all);
    }
    return Record(std::move(c));
  }
  // Returns a copy taken under the lock, so a test can look through it while holding nothing.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // `mu` covers `calls`. Tests set `fail`, `asked` and `connects` before a run and read `verdicts`
  // and `connected` after it.
  std::mutex mu;
  std::vector<Call> calls;
  std::optional<std::string> fail;
  std::vector<std::string> asked;
  std::vector<base::Result<LoadVerdict>> verdicts;
  // Connections put to the judge as the browser's would be, and its answers.
  std::vector<ConnectRequest> connects;
  std::vector<base::Result<std::vector<std::string>>> connected;

 private:
  // The call is recorded before `fail` is looked at. An empty `Calls()` therefore means that a
  // tool stopped before it reached the driver, not that the driver failed.
  base::Status Record(Call c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
    if (fail) return base::Fail(*fail);
    return base::Ok();
  }
};

// Wires an executor to a temporary workspace, a scripted editor and the recording driver. The
// editor says yes unless a test changes its answer, so a call refused under the default setting
// was refused by a rule and not by the user.
struct BrowserTools : ::testing::Test {
  BrowserTools() {
    ExecutorDeps deps;
    deps.host = editor.host();
    deps.browser = driver;
    // The project's rules as a workspace without a permissions file has them.
    deps.safeguard = std::make_shared<safeguard::Manager>(ws.path(), nullptr, nullptr);
    exec = NewNativeExecutor(std::move(deps));
    editor.AnswerText("yes");
  }
  // Folds the result into one string, "ok: " plus the tool's answer or "error: " plus the message,
  // so a single comparison checks both the outcome and the text. The calls of a test share the
  // session id `s-1`.
  std::string Run(const std::string& tool, const base::Json& args) {
    auto r = exec->Execute(protocol::WithSessionID(base::Context::Background(), "s-1"), tool,
                           base::RawJson{base::json::Dump(args)});
    return r ? "ok: " + *r : "error: " + r.error().message();
  }
  std::string Ws() const { return ws.path().string(); }

  // The order of the members matters: `editor` is built from the path of `ws`, so `ws` comes
  // first. `exec` is last and so is destroyed first, while the editor whose host it was given
  // still exists.
  quorvane::test::TempWorkspace ws;
  Editor editor{ws.path().string()};
  // Shared with the executor, so the test can script the driver and read its records after `exec`
  // has been built.
  std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
  std::unique_ptr<NativeExecutor> exec;
};

// Pairs an address with the local path it reads, or with nothing when it is no file address. Dot
// segments are decoded but not resolved: `/ws/%2e%2E/etc/passwd` becomes `/ws/../etc/passwd`,
// leaving the caller to resolve it. The host is ignored, backslashes become slashes, the query and
// fragment are cut, and a broken escape such as `%zz` stays as written. A tab or line break inside
// the scheme is dropped, while a space there makes it no file address.
TEST(LocalFileOfURL, ReadsAddressesAsABrowserDoes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///etc/passwd", "/etc/passwd"},
      {"FILE:///etc/passwd", "/etc/passwd"},
      {"  \tfi\nle:///etc/pa\tsswd \x01", "/etc/passwd"},  // blanks around, tabs and breaks anywhere
      {"file:/etc/passwd", "/etc/passwd"},
      {"file:etc/passwd", "/etc/passwd"},
      {"file://localhost/etc/passwd", "/etc/passwd"},
      {"file://elsewhere/etc/passwd", "/etc/passwd"},
      {"file://", "/"},
      {"view-source:file:///etc/passwd", "/etc/passwd"},
      {"view-source:view-source:FILE:///etc/passwd", "/etc/passwd"},
      {"file:///ws/%2e%2E/etc/passwd?x=1#top", "/ws/../etc/passwd"},
      {"file:///ws\\..\\etc\\passwd", "/ws/../etc/passwd"},
      {"file:///ws/caf%C3%A9%zz", "/ws/café%zz"},
      {"http://127.0.0.1/file:///etc/passwd", std::nullopt},
      {"view-source:http://127.0.0.1/", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"c:/etc/passwd", std::nullopt},
      {"fi le:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(detail::LocalFileOfURL(url), want) << url;
}

TEST(LocalNetworkOfURL, NamesAddressesOfThisMachinesNetwork) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:8080/admin", "loopback"},
      {"https://127.9.9.9/", "loopback"},
      {"http://0.0.0.0:5000/", "loopback"},
      {"http://localhost/", "loopback"},
      {"http://LOCALHOST./x", "loopback"},
      {"http://app.localhost:3000/", "loopback"},
      {"http://[::1]:8080/", "loopback"},
      {"http://[::]/", "loopback"},
      {"http://[::ffff:7f00:1]/", "loopback"},
      {"http://user:pw@127.0.0.1/", "loopback"},
      {"ws://127.0.0.1:9222/devtools", "loopback"},
      {"http://169.254.169.254/latest/meta-data/", "link-local"},
      {"http://[fe80::1]/", "link-local"},
      {"http://10.0.0.5/", "private"},
      {"http://172.16.0.1/", "private"},
      {"http://172.31.255.255/", "private"},
      {"http://192.168.1.1/", "private"},
      {"http://100.64.0.1/", "private"},
      {"http://[fd00::1]/", "private"},
      {"http://[::ffff:a00:1]/", "private"},
      // Public addresses and names, and what is no web address.
      {"http://172.32.0.1/", std::nullopt},
      {"http://8.8.8.8/", std::nullopt},
      {"https://example.test/127.0.0.1", std::nullopt},
      {"http://127.0.0.1.example.test/", std::nullopt},
      {"http://[2001:db8::1]/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/html,127.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(detail::LocalNetworkOfURL(url), want) << url;
}

TEST(PageAddresses, OnlyPagesGoToTheBrowserAndHostsAreShownAsItReachesThem) {
  const std::vector<std::pair<std::string, bool>> pages = {
      {"http://example.test/", true},
      {"HTTPS://example.test/", true},
      {" file:///ws/index.html", true},
      {"about:blank", true},
      {"about:blank#top", true},
      {"chrome://version", false},
      {" CHROME://settings", false},
      {"chr\tome://history", false},
      {"about:version", false},
      {"about:srcdoc", false},
      {"devtools://devtools/bundled/inspector.html", false},
      {"chrome-extension://abc/x.html", false},
      {"view-source:http://example.test/", false},
      {"view-source:file:///ws/index.html", false},
      {"data:text/html,<p>x", false},
      {"javascript:alert(1)", false},
      {"blob:http://example.test/1", false},
      {"example.test", false},
      {"", false},
  };
  for (const auto& [url, page] : pages) EXPECT_EQ(detail::IsPageAddress(url), page) << url;

  // As the browser maps them (its own answers, read from new URL(...).host).
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"example.test", "example.test"},
      {"EXAMPLE.test", "example.test"},
      {"\xD0\xB0" "dmin.example", "xn--dmin-43d.example"},  // a Cyrillic а
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example", "xn--e1afmkfd.example"},
      {"B\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},
      {"\xEF\xBD\x85\xEF\xBD\x98\xE3\x80\x82test", "ex.test"},  // full-width letters and full stop
  };
  for (const auto& [host, ascii] : hosts) EXPECT_EQ(detail::AsciiHost(host), ascii) << host;
  // The byte FF never occurs in UTF-8, so this host has no ASCII form and the answer is empty
  // rather than a guess.
  EXPECT_EQ(detail::AsciiHost("bad\xFF.test"), std::nullopt);

  // A host that is already what the browser reaches is shown without a note.
  EXPECT_EQ(detail::ShownPageURL("http://example.test/a"), "http://example.test/a");
  // The literal is split after `\xB0` because the `d` that follows is a hex digit and would be
  // read as part of the escape.
  EXPECT_EQ(detail::ShownPageURL("http://\xD0\xB0" "dmin.example/login"),
            "http://\xD0\xB0" "dmin.example/login (the browser reaches xn--dmin-43d.example)");
  // Everything before the `@` is a user name, so `bank.example` is not the host. The note gives
  // the host alone, without port 8080.
  EXPECT_EQ(detail::ShownPageURL("http://bank.example@127.0.0.1:8080/"),
            "http://bank.example@127.0.0.1:8080/ (the browser reaches 127.0.0.1)");

  // Without a written port the scheme decides: 80 for http, 443 for https. The colons inside
  // `[::1]` and in `u:p@` must not be taken for the port separator. 99999 is above 65535, the
  // highest port, so it gives nothing instead of a wrapped number.
  EXPECT_EQ(detail::PortOfURL("http://example.test/"), 80);
  EXPECT_EQ(detail::PortOfURL("https://example.test"), 443);
  EXPECT_EQ(detail::PortOfURL("http://[::1]:8080/x"), 8080);
  EXPECT_EQ(detail::PortOfURL("http://u:p@example.test:81/"), 81);
  EXPECT_EQ(detail::PortOfURL("http://example.test:99999/"), std::nullopt);
  EXPECT_EQ(detail::PortOfURL("file:///x"), std::nullopt);

  const std::vector<std::string> own = {"127.0.0.1", "198.18.0.1", "2001:db8::5", "fe80::1"};
  EXPECT_EQ(detail::KindOfAddress("198.18.0.1", own), "own");
  EXPECT_EQ(detail::KindOfAddress("::ffff:198.18.0.1", own), "own");
  EXPECT_EQ(detail::KindOfAddress("2001:db8:0:0:0:0:0:5", own), "own");
  EXPECT_EQ(detail::KindOfAddress("127.0.0.2", own), "loopback");
  EXPECT_EQ(detail::KindOfAddress("198.18.0.2", own), std::nullopt);
  EXPECT_EQ(detail::KindOfAddress("example.test", own), std::nullopt);
}

TEST_F(BrowserTools, AnswersAndAsksAsTheToolsSay) {
  const std::string url = "http://127.0.0.1:9/page";
  EXPECT_EQ(Run("browser_open", {{"url", url}}), "ok: Successfully opened " + url);
  // The argument is spelled `URL` on purpose: it must be accepted as `url`.
  EXPECT_EQ(Run("browser_click", {{"URL", url}, {"selector", "a[href='/x']"}}),
            "ok: Successfully clicked a[href='/x'] on " + url);
  EXPECT_EQ(Run("browser_type", {{"url", url}, {"selector", "#q"}, {"text", "secret words"}}),
            "ok: Successfully typed text into #q on " + url);
  auto questions = editor.Sent("ask_user");
  ASSERT_EQ(questions.size(), 2u);  // open and screenshot ask nothing
  EXPECT_NE(questions[0].dump().find("Click element 'a[href='/x']' on " + url), std::string::npos);
  EXPECT_NE(questions[1].dump().find("Type text into '#q' on " + url), std::string::npos);
  // The question names the selector and the page but must not repeat plain text that is to be
  // typed, since questions are shown in the editor.
  EXPECT_EQ(questions[1].dump().find("secret words"), std::string::npos);

  // The editor still says yes, so click and type pass their question and reach the driver. Its
  // message must come through unchanged behind each tool's own prefix.
  driver->fail = "page load error net::ERR_CONNECTION_REFUSED";
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"browser_open", "error: failed to open URL: page load error net::ERR_CONNECTION_REFUSED"},
      {"browser_screenshot", "error: failed to capture screenshot: page load error net::ERR_CONNECTION_REFUSED"},
      {"browser_click", "error: failed to click element: page load error net::ERR_CONNECTION_REFUSED"},
      {"browser_type", "error: failed to type text: page load error net::ERR_CONNECTION_REFUSED"},
  };
  // All four tools get the same arguments, so open and screenshot must put up with a `selector`
  // and `text` they have no use for.
  for (const auto& [tool, want] : failures) {
    EXPECT_EQ(Run(tool, {{"url", url}, {"selector", "#q"}, {"text", "t"}}), want) << tool;
  }
  // `rfind` with position 0 can match at the start alone, which makes this a test for a prefix.
  // The remainder of the message is left open. A URL of the wrong type is an argument error, while
  // a missing one, below, is a failure of the tool itself.
  EXPECT_EQ(Run("browser_open", {{"url", 5}}).rfind("error: invalid arguments: ", 0), 0u);
  EXPECT_EQ(Run("browser_open", base::Json::object()), "error: failed to open URL: no URL given");
}

TEST_F(BrowserTools, ARefusalLoadsNothing) {
  editor.AnswerText("no");
  EXPECT_EQ(Run("browser_click", {{"url", "http://127.0.0.1:9/"}, {"selector", "#go"}}),
            "error: action was rejected by user");
  EXPECT_EQ(Run("browser_type", {{"url", "http://127.0.0.1:9/"}, {"selector", "#q"}, {"text", "x"}}),
            "error: action was rejected by user");
  // Recorded calls would show up even if they failed, so this proves that the question comes
  // before the driver is used.
  EXPECT_TRUE(driver->Calls().empty());
}

TEST_F(BrowserTools, LocalFilesOutsideTheWorkspaceAreRefusedBeforeAnythingLoads) {
  quorvane::test::TempDir elsewhere{"qv-elsewhere"};
  const auto secret = elsewhere.Write("secret.html", "<p>secret</p>");
  ws.Write("site/index.html", "<p>ours</p>");
  // The link lies inside the workspace but its target does not, so comparing the path's text would
  // let it through; the link has to be followed.
  fs::create_symlink(elsewhere.path(), ws.path() / "escape");
  // The relative part is the secret's path as seen from the workspace's parent. With a workspace
  // `/tmp/a` and a secret `/tmp/b/secret.html` it is `b/secret.html`, so the third address reads
  // `/tmp/a/../b/secret.html`. The fourth starts in `site` and therefore needs two steps up, both
  // percent-encoded.
  const std::string outside_urls[] = {
      "file://" + secret.string(),
      "view-source:file://" + secret.string(),
      "file://" + Ws() + "/../" + secret.lexically_relative(ws.path().parent_path()).string(),
      "file://" + Ws() + "/site/%2e%2e/%2E%2E/" + secret.lexically_relative(ws.path().parent_path()).string(),
      "file://" + Ws() + "/escape/secret.html",  // a link inside that leads out
      // A NUL cuts the path short for the file system, not for the browser's dot segments.
      "file://" + Ws() + "/site%00/../../" + secret.lexically_relative(ws.path().parent_path()).string(),
  };
  for (const auto& url : outside_urls) {
    const std::string refusal =
        "refusing to load " + base::Quote(url) + ": it reads a local file outside the workspace";
    EXPECT_EQ(Run("browser_open", {{"url", url}}), "error: failed to open URL: " + refusal);
    EXPECT_EQ(Run("browser_screenshot", {{"url", url}}), "error: failed to capture screenshot: " + refusal);
    EXPECT_EQ(Run("browser_click", {{"url", url}, {"selector", "p"}}), "error: failed to click element: " + refusal);
    EXPECT_EQ(Run("browser_type", {{"url", url}, {"selector", "p"}, {"text", "x"}}),
              "error: failed to type text: " + refusal);
  }
  EXPECT_TRUE(driver->Calls().empty());
  // The editor would have said yes, so a question count of zero shows that these refusals cannot
  // be overruled by the user.
  EXPECT_EQ(editor.Questions(), 0u);

  // Inside, but kept from read_file: the default deny list and the ignore file.
  ws.Write(".env", "TOKEN=1");
  ws.Write("site/private.html", "<p>private</p>");
  ws.Write(".quorvaneignore", "private.html\n");
  // Neither file is outside the workspace, so being inside is not enough. `.env` is refused
  // without being listed in the ignore file written above.
  for (const std::string kept : {"/.env", "/site/private.html"}) {
    const std::string url = "file://" + Ws() + kept;
    const std::string refusal = "error: failed to open URL: refusing to load " + base::Quote(url);
    // The comparison stops after the quoted address, so the reason that follows may differ between
    // the deny list and the ignore file.
    EXPECT_EQ(Run("browser_open", {{"url", url}}).rfind(refusal, 0), 0u) << url;
  }
  EXPECT_TRUE(driver->Calls().empty());

  const std::string inside = "file://" + Ws() + "/site/index.html";
  EXPECT_EQ(Run("browser_open", {{"url", inside}}), "ok: Successfully opened " + inside);
  // With no leading slash the address still means `/site/../site/index.html`, not a path under the
  // workspace, although a file of that relative name exists there.
  EXPECT_EQ(Run("browser_open", {{"url", "file:site/../site/index.html"}}).rfind("error: ", 0), 0u)
      << "a relative file address is taken from the root, outside the workspace";
}

// A page's request for a workspace file is answered with the bytes of the file judged,
// typed by its name; the browser is never told to open it. A folder, a link out and a
// file read_file may not read are refused; the network is let through.
TEST_F(BrowserTools, APagesWorkspaceFilesAreAnsweredWithTheirBytes) {
  quorvane::test::TempDir elsewhere{"qv-elsewhere"};
  elsewhere.Write("secret.html", "<p>secret</p>");
  fs::create_symlink(elsewhere.path(), ws.path() / "escape");
  ws.Write("site/index.html", "<p>ours</p>");
  ws.Write("site/style.css", "p{}");
  // The length is passed because the content starts with a NUL; without it the string would end
  // there and be empty. The byte-for-byte comparison below also covers content that is not text.
  ws.Write("site/data.bin", std::string("\0\x01", 2));
  ws.Write(".env", "TOKEN=1");
  struct Row {
    std::string url;
    std::optional<std::string> body, mime;  // a body: answered; none: let through or refused
    std::string refusal;                    // a part of the refusal; empty: not refused
  };
  const std::vector<Row> rows = {
      {"file://" + Ws() + "/site/index.html?x=1#top", "<p>ours</p>", "text/html", ""},
      {"file://" + Ws() + "/site/style.css", "p{}", "text/css", ""},
      {"file://" + Ws() + "/site/data.bin", std::string("\0\x01", 2), "application/octet-stream", ""},
      {"file://" + Ws() + "/site", std::nullopt, std::nullopt, "it is a folder"},
      {"file://" + Ws() + "/site/missing.html", std::nullopt, std::nullopt, "refusing to load"},
      {"file://" + Ws() + "/escape/secret.html", std::nullopt, std::nullopt, "outside the workspace"},
      {"file://" + Ws() + "/.env", std::nullopt, std::nullopt, "refusing to load"},
      {"https://example.test/a.html", std::nullopt, std::nullopt, ""},
  };
  // The driver puts these to the judge in the same order during the one navigation below, which is
  // what lets row `i` be checked against verdict `i`.
  for (const auto& row : rows) driver->asked.push_back(row.url);
  // The answer names what was refused.
  const std::string answer = Run("browser_open", {{"url", "https://example.test/"}});
  // Refused requests of a page do not fail the call: the page itself opened, so the answer is "ok"
  // and lists them after "Not loaded:".
  EXPECT_EQ(answer.rfind("ok: Successfully opened https://example.test/\nNot loaded:\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("it is a folder"), std::string::npos) << answer;
  ASSERT_EQ(driver->verdicts.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& v = driver->verdicts[i];
    SCOPED_TRACE(rows[i].url);
    if (!rows[i].refusal.empty()) {
      // Stops the test here if the request was let through, because the next line reads the error,
      // which a successful verdict does not have.
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().message().find(rows[i].refusal), std::string::npos) << v.error().message();
      continue;
    }
    // The streamed part is evaluated only when the check fails, so `error()` is not called on a
    // good verdict.
    ASSERT_TRUE(v) << v.error().message();
    // For the https row both sides are empty, so a body supplied for a network address would fail
    // here. The type is compared just where a row gives one.
    EXPECT_EQ(v->body, rows[i].body);
    if (rows[i].mime) { EXPECT_EQ(v->mime, *rows[i].mime); }
  }
}

// A name is judged by where this machine's resolver takes it: a name that leads to this
// machine is asked about, the question saying where it leads; an answer of no keeps it
// from loading. The machine's own name leads here on a usual system.
TEST_F(BrowserTools, ANameThatLeadsToThisMachineIsAskedAbout) {
  // The buffer is zeroed and one byte is held back, so the name ends in a NUL even if
  // `gethostname` cuts it short without writing one.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string host = base::ToLower(name);
  // A failed lookup counts as not local, and the test is then skipped instead of failing. One
  // local address among several is enough.
  auto addresses = platform::HostAddresses(host);
  const bool local = addresses && std::any_of(addresses->begin(), addresses->end(), [](const std::string& a) {
    return detail::LocalNetworkOfHost(a).has_value();
  });
  // Also skipped when the name is already recognised as local without a lookup, since the test is
  // about what the resolver adds.
  if (!local || detail::LocalNetworkOfHost(host)) GTEST_SKIP() << "this machine's name does not lead to it";
  editor.AnswerText("no");
  // The second address is the control: it must load without a question, which the count of exactly
  // one question below confirms.
  driver->asked = {"http://" + host + ":9/admin", "https://example.test/"};
  EXPECT_EQ(Run("browser_open", {{"url", "https://example.test/"}}).rfind("ok: Successfully opened", 0), 0u);
  ASSERT_EQ(driver->verdicts.size(), 2u);
  ASSERT_FALSE(driver->verdicts[0]);
  EXPECT_NE(driver->verdicts[0].error().message().find("refusing to load"), std::string::npos)
      << driver->verdicts[0].error().message();
  EXPECT_TRUE(driver->verdicts[1]) << driver->verdicts[1].error().message();
  auto questions = editor.Sent("ask_user");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].dump().find(host + " resolves to "), std::string::npos) << questions[0].dump();
}

// The browser's own pages (and any address that is no page) are refused by every tool
// before anything loads or anyone is asked.
TEST_F(BrowserTools, TheBrowsersOwnPagesAreRefusedBeforeAnythingLoads) {
  // The list has addresses that would never touch the network or a file, so the refusal goes by
  // the kind of address and not by where it leads.
  for (const std::string url : {"chrome://version", "about:version", "devtools://devtools/bundled/inspector.html",
                                "view-source:http://127.0.0.1:9/", "data:text/html,x", "javascript:alert(1)"}) {
    SCOPED_TRACE(url);
    const std::string refusal = "refusing to load " + base::Quote(url) +
                                ": the browser loads only http, https and file addresses and about:blank";
    EXPECT_EQ(Run("browser_open", {{"url", url}}), "error: failed to open URL: " + refusal);
    EXPECT_EQ(Run("browser_screenshot", {{"url", url}}), "error: failed to capture screenshot: " + refusal);
    EXPECT_EQ(Run("browser_click", {{"url", url}, {"selector", "p"}}), "error: failed to click element: " + refusal);
    EXPECT_EQ(Run("browser_type", {{"url", url}, {"selector", "p"}, {"text", "x"}}),
              "error: failed to type text: " + refusal);
  }
  EXPECT_TRUE(driver->Calls().empty());
  EXPECT_EQ(editor.Questions(), 0u);
  EXPECT_EQ(Run("browser_open", {{"url", "about:blank"}}), "ok: Successfully opened about:blank");
  // A host that hides what the browser reaches is shown beside it.
  Run("browser_click", {{"url", "http://\xD0\xB0" "dmin.example/"}, {"selector", "#go"}});
  // This is the first question of the whole test: the refused calls and `about:blank` asked
  // nothing, so the click alone accounts for it.
  ASSERT_EQ(editor.Questions(), 1u);
  EXPECT_NE(editor.Sent("ask_user")[0].dump().find("(the browser reaches xn--dmin-43d.example)"), std::string::npos)
      << editor.Sent("ask_user")[0].dump();
}

// Every connection the browser makes is judged as the pages are, once per host and port
// in a call, with one answer for what the tab showed and what it did not: this
// machine's network is asked about, and the addresses judged are the ones it may go to.
TEST_F(BrowserTools, EveryConnectionIsJudgedAndGoesWhereItWasJudged) {
  editor.SetAnswer([](const base::Json& m) -> std::optional<std::string> {
    if (m.value("type", "") != "ask_user") return std::nullopt;
    return base::json::Dump(base::Json(m.dump().find("127.0.0.1:7/") != std::string::npos ? "yes" : "no"));
  });
  // This load is judged and approved before the connections below, which is why the first of them
  // needs no question.
  driver->asked = {"http://127.0.0.1:7/app"};
  driver->connects = {
      {"127.0.0.1", 7, ""},                       // the page approved above: not asked again
      {"127.0.0.1", 9, ""},                       // a tunnel to another port: asked, refused
      {"127.0.0.1", 9, "http://127.0.0.1:9/x"},   // the same port again: refused unasked
      {"localhost", 8080, ""},                    // a name of loopback
      {"192.0.2.10", 443, ""},                    // a public address: unasked
  };
  // Two different refusals are expected in the answer, for port 9 and for localhost. With a line
  // break after the opened address, one after "Not loaded:" and one between the two refusals, the
  // answer holds three; the repeated refusal of port 9 must not add a fourth.
  const std::string answer = Run("browser_open", {{"url", "https://example.test/"}});
  EXPECT_EQ(answer.rfind("ok: Successfully opened https://example.test/\nNot loaded:\n", 0), 0u) << answer;
  ASSERT_EQ(driver->connected.size(), 5u);
  ASSERT_TRUE(driver->connected[0]);
  // A permitted connection is answered with the addresses it may go to, not with a bare yes, so
  // the browser is held to what was judged.
  EXPECT_EQ(*driver->connected[0], std::vector<std::string>{"127.0.0.1"});
  ASSERT_FALSE(driver->connected[1]);
  EXPECT_EQ(driver->connected[1].error().message(), "refusing to connect to 127.0.0.1:9: action was rejected by user");
  // The second try at port 9 is refused by the remembered answer. Its page address differs from
  // the first try, yet host and port are the same, so no new question appears.
  ASSERT_FALSE(driver->connected[2]);
  ASSERT_FALSE(driver->connected[3]);
  ASSERT_TRUE(driver->connected[4]);
  EXPECT_EQ(*driver->connected[4], std::vector<std::string>{"192.0.2.10"});
  std::vector<std::string> questions;
  for (const auto& q : editor.Sent("ask_user")) questions.push_back(q["payload"].value("question", ""));
  // Five connections and one page lead to three questions: the page on port 7, the tunnel to port
  // 9 and localhost on 8080.
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_NE(questions[0].find("Load " + base::Quote("http://127.0.0.1:7/app") + " in the browser: a loopback address"),
            std::string::npos)
      << questions[0];
  EXPECT_NE(questions[1].find("Let the browser connect to 127.0.0.1:9: a loopback address"), std::string::npos)
      << questions[1];
  EXPECT_NE(questions[2].find("localhost resolves to 127.0.0.1, a loopback address"), std::string::npos)
      << questions[2];
  // Each refusal is named once.
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 3) << answer;
}

// A screenshot goes to a page's file input only on the user's own word to a question
// of its own.
TEST_F(BrowserTools, AScreenshotIsGivenToAPageOnlyOnTheUsersWord) {
  ws.Write(".quorvane/screenshots/screenshot_1.png", "\x89PNG picture of another page");
  // Says yes to the general question about typing and no to the one about the screenshot. A tool
  // that took the first yes as covering both would reach the driver.
  editor.SetAnswer([](const base::Json& m) -> std::optional<std::string> {
    if (m.value("type", "") != "ask_user") return std::nullopt;
    return base::json::Dump(base::Json(m.dump().find("Give the screenshot") != std::string::npos ? "no" : "yes"));
  });
  const std::string url = "http://127.0.0.1:9/form";
  EXPECT_EQ(Run("browser_type",
                {{"url", url}, {"selector", "#f"}, {"text", ".quorvane/screenshots/screenshot_1.png"}}),
            "error: action was rejected by user");
  // The refusal of the second question must stop the whole call, so not even the path is typed as
  // plain text.
  EXPECT_TRUE(driver->Calls().empty());
  const auto questions = editor.Sent("ask_user");
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_NE(questions[1].dump().find("Give the screenshot .quorvane/screenshots/screenshot_1.png to a file input on " +
                                     url),
            std::string::npos)
      << questions[1].dump();
  // Said yes: it goes.
  editor.AnswerText("yes");
  EXPECT_EQ(Run("browser_type",
                {{"url", url}, {"selector", "#f"}, {"text", ".quorvane/screenshots/screenshot_1.png"}}),
            "ok: Successfully typed text into #f on " + url);
  // The one call is the approved one, since the refused attempt left no record. What it uploaded
  // is the file's content, read while the call ran.
  ASSERT_EQ(driver->Calls().size(), 1u);
  EXPECT_EQ(driver->Calls()[0].upload_content, "\x89PNG picture of another page");
}

TEST_F(BrowserTools, TypingHandsAFileInputOnlyWorkspaceFiles) {
  quorvane::test::TempDir elsewhere{"qv-elsewhere"};
  const auto secret = elsewhere.Write("secret.txt", "s");
  const auto notes = ws.Write("docs/notes.txt", "n");
  ws.Write(".env", "TOKEN=1");
  ws.Write("docs/private.txt", "p");
  ws.Write(".quorvaneignore", "private.txt\n");
  const std::string url = "http://127.0.0.1:9/form";
  // Each row gives the text typed and the file a file input would be offered, or nothing when the
  // text names no file that may be given. The paths are made canonical because the temporary
  // folder may itself be reached through a link.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"docs/notes.txt", fs::canonical(notes).string()},
      {notes.string(), fs::canonical(notes).string()},
      // Outside: asked as read_file asks (the editor says yes here).
      {secret.string(), fs::canonical(secret).string()},
      {"../" + secret.lexically_relative(ws.path().parent_path()).string(), fs::canonical(secret).string()},
      {"", std::nullopt},
      {".env", std::nullopt},              // the default deny list
      {"docs/private.txt", std::nullopt},  // the ignore file
      {"plain words", std::nullopt},  // names no file
  };
  for (const auto& [text, want] : cases) {
    // A denied or ignored file does not fail the call. The text is still typed, just without an
    // upload, so `.env` behaves like `plain words` here.
    ASSERT_EQ(Run("browser_type", {{"url", url}, {"selector", "#f"}, {"text", text}}),
              "ok: Successfully typed text into #f on " + url);
    ASSERT_FALSE(driver->Calls().empty());
    // `Calls()` returns a temporary, so its last element is copied out and not held by reference.
    const auto got = driver->Calls().back();
    // The text goes to the driver as given even when an upload goes with it; the driver gets both.
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.upload.has_value(), want.has_value()) << text;
    if (!want || !got.upload) continue;
    // A private copy of the file under its own name, never the file's own path; gone
    // once the call has answered.
    const fs::path copy = *got.upload;
    // The copy keeps the file's own name, `notes.txt` for instance, although its folder is a
    // different one.
    EXPECT_EQ(copy.filename(), fs::path(*want).filename()) << text;
    // The closing slash keeps a neighbouring folder whose name merely starts the same, such as
    // `/tmp/ab` beside `/tmp/a`, from counting as inside.
    EXPECT_FALSE(base::StartsWith(copy.string(), fs::canonical(ws.path()).string() + "/")) << copy;
    EXPECT_FALSE(base::StartsWith(copy.string(), fs::canonical(elsewhere.path()).string() + "/")) << copy;
    std::ifstream original(*want, std::ios::binary);
    std::stringstream body;
    body << original.rdbuf();
    EXPECT_EQ(got.upload_content, body.str()) << text;
    EXPECT_EQ(got.upload_mode, 0600u) << text;
    EXPECT_EQ(got.upload_folder_mode, 0700u) << text;
    // The folder itself must be gone, not just the file in it, or every upload would leave an
    // empty folder behind. This is also why content and modes were recorded during the call.
    EXPECT_FALSE(fs::exists(copy.parent_path())) << copy;
  }
  // The questions name the file a file input would be given, the outside one as such.
  std::string asked;
  // Joined into one text because the rows ask different numbers of questions, so the position of a
  // given question is not fixed.
  for (const auto& q : editor.Sent("ask_user")) asked += q.dump() + "\n";
  EXPECT_NE(asked.find("a file input there is given the file docs/notes.txt"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Give the file " + fs::canonical(secret).string() + " (outside the workspace)"),
            std::string::npos)
      << asked;
}

TEST_F(BrowserTools, ScreenshotsNeverReplaceAnother) {
  const fs::path dir = ws.path() / ".quorvane" / "screenshots";
  // Whatever second the call lands in, its plain name is already taken.
  const int64_t now = base::UnixSeconds();
  // Takes the plain names for this second and the next two. A call that lands at `now + 1` finds
  // `screenshot_<now + 1>.png` in place and has to move on to the number 2.
  for (int64_t t = now; t <= now + 2; ++t) ws.Write(".quorvane/screenshots/" + detail::ScreenshotName(t, 1), "old");
  const std::string out = Run("browser_screenshot", {{"url", "http://127.0.0.1:9/"}});
  ASSERT_EQ(out.rfind("ok: Screenshot captured and saved to " + dir.string() + "/screenshot_", 0), 0u) << out;
  const fs::path file = out.substr(std::string("ok: Screenshot captured and saved to ").size());
  // 1 is the plain name without a suffix, so the first free name after it ends in `_2`.
  EXPECT_TRUE(base::EndsWith(file.string(), "_2.png")) << file;
  std::ifstream in(file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), std::string("\x89PNG\r\n\x1a\nfake", 12));
  // All three earlier files must still hold their old content, whichever second the call landed
  // in.
  for (int64_t t = now; t <= now + 2; ++t) {
    std::ifstream old(dir / detail::ScreenshotName(t, 1));
    std::string text;
    old >> text;
    EXPECT_EQ(text, "old");
  }
  // A time and a counter make the name: counter 1 adds nothing, and 3 adds `_3`.
  EXPECT_EQ(detail::ScreenshotName(1700000000, 1), "screenshot_1700000000.png");
  EXPECT_EQ(detail::ScreenshotName(1700000000, 3), "screenshot_1700000000_3.png");
}

TEST_F(BrowserTools, AScreenshotFolderThatCannotBeMadeFailsTheCall) {
  // A plain file called `.quorvane` blocks the folder `.quorvane/screenshots`, so creating it
  // fails whatever rights the test runs with.
  ws.Write(".quorvane", "a file where the folder should be");
  const std::string out = Run("browser_screenshot", {{"url", "http://127.0.0.1:9/"}});
  // The end of the message is not compared, because it may depend on the system's wording of the
  // error.
  EXPECT_EQ(out.rfind("error: failed to create screenshot directory: ", 0), 0u) << out;
}

// `deps.browser` is left unset. The executor must still be built and the tool still answer, with
// its usual "failed to open URL" prefix, instead of calling through a null driver.
TEST(BrowserToolsWithoutDriver, SayTheBrowserIsMissing) {
  quorvane::test::TempWorkspace ws;
  Editor editor{ws.path().string()};
  ExecutorDeps deps;
  deps.host = editor.host();
  auto exec = NewNativeExecutor(std::move(deps));
  auto r = exec->Execute(base::Context::Background(), "browser_open", base::RawJson{R"({"url":"http://x/"})"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to open URL: browser automation is not available");
}

}  // namespace
}  // namespace quorvane::tools::test
