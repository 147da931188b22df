// The tools that bring outside or set-aside text in: web_search against a loopback
// search page, document_parse over workspace files (with the read checks of read_file),
// research_doctor, and retrieve_context_original over the real store of originals.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "context/compressor.hpp"
#include "platform/env.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/search_page.hpp"
#include "tools/document_tools.hpp"
#include "tools/executor.hpp"
#include "tools/peers.hpp"
#include "tools/web_search.hpp"

namespace quorvane::tools::test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using quorvane::test::HttpResponse;
using quorvane::test::HttpServer;
using quorvane::test::SearchHit;
using namespace std::chrono_literals;

// Folds both outcomes into one string, so a single comparison covers value and failure. The "<ok:
// ...>" wrapper keeps a success from passing for an expected error text, and shows the value when
// a call succeeds unexpectedly.
std::string ErrorOf(const base::Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

// A loopback search page named by the setting, and an executor to call web_search on.
struct Search {
  // Members are built in declaration order, so page already listens when its url() goes into the
  // environment variable. Moving env above page would read an unbuilt server.
  Search() : env("QUORVANE_WEB_SEARCH_URL", page.url()) {
    ExecutorDeps deps;
    deps.host = host::NewNativeHost(ws.path().string());
    exec = NewNativeExecutor(std::move(deps));
  }
  // Queues one response for one request. Tests call it before each Run that should reach the page.
  void Serve(const std::string& html) { page.Enqueue("/html/", HttpResponse::Text(200, html, "text/html")); }
  // Goes through the executor by tool name with arguments as raw JSON text, so argument decoding
  // is exercised too. The default context has no deadline; the stall cases pass their own.
  base::Result<std::string> Run(const Json& args, const base::Context& ctx = base::Context::Background()) {
    return exec->Execute(ctx, "web_search", base::RawJson{base::json::Dump(args)});
  }
  // n results whose links are the engine's redirects to https://site<i>.example/.
  std::vector<SearchHit> Hits(int n) {
    // Numbering starts at 1 to match the positions the tool prints, so result k must show Title k
    // with site k. A title paired with the wrong link would be visible.
    std::vector<SearchHit> hits;
    for (int i = 1; i <= n; ++i) {
      hits.push_back({fmt::format("Title {}", i), quorvane::test::RedirectLink(page, fmt::format("https://site{}.example/", i)),
                      fmt::format("Snippet {}", i)});
    }
    return hits;
  }

  HttpServer page;
  quorvane::test::ScopedEnv env;
  quorvane::test::TempWorkspace ws;
  std::unique_ptr<NativeExecutor> exec;
};

TEST(WebSearch, PostsTheQueryAndListsTheResults) {
  Search s;
  // The second result's link is relative and gets dropped without using up a slot: with
  // max_results 3, the third and fourth results are listed as 2 and 3.
  s.Serve(quorvane::test::SearchResultsHtml({
      {" <b>Go</b> &amp; docs ", quorvane::test::RedirectLink(s.page, "https://go.dev/doc/?a=1&b=2"),
       "  The <b>Go</b> <i>docs</i>  "},
      {"Relative", "/relative/page", "skipped, not counted"},
      {"Google style", "/url?q=https%3A%2F%2Fexample.org%2Fx%3Fy%3D1&sa=U", ""},
      {"Plain", "https://plain.example/p", "Plain snippet"},
  }));
  // The query mixes a space, an ampersand and double quotes, so the form encoding in the request
  // and the escaping in the heading both show.
  auto r = s.Run({{"query", "a b&c \"q\""}, {"max_results", 3}});
  // Pins the text clean-up: <b> tags go but <i> tags stay, the title's &amp; stays encoded, and
  // outer spaces are trimmed. A result without a snippet gets neither a snippet line nor the blank
  // line after it.
  EXPECT_EQ(ErrorOf(r),
            "<ok: ### Web Search Results for: \"a b&c \\\"q\\\"\"\n\n"
            "1. **[Go &amp; docs](https://go.dev/doc/?a=1&b=2)**\n   The Go <i>docs</i>\n\n"
            "2. **[Google style](https://example.org/x?y=1)**\n"
            "3. **[Plain](https://plain.example/p)**\n   Plain snippet\n\n>");

  // Fatal on purpose: LastRequest() below needs a request to have arrived.
  ASSERT_EQ(s.page.RequestCount(), 1u);
  auto req = s.page.LastRequest();
  EXPECT_EQ(req.method, "POST");
  // The query travels in the URL even though the method is POST, and the body stays empty.
  EXPECT_EQ(req.target, "/html/?q=a+b%26c+%22q%22");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.Header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(req.Header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(WebSearch, CountsAndPositions) {
  Search s;
  struct Case {
    Json max_results;
    size_t want;
  };
  // Null stands for an omitted argument. Values outside 1 to 10 fall back to the default of 5
  // rather than being clamped, so 11 gives 5 and not 10.
  const Case cases[] = {{nullptr, 5}, {0, 5}, {-2, 5}, {11, 5}, {1, 1}, {10, 10}};
  for (const auto& c : cases) {
    // Twelve results are more than the largest accepted limit, so the count seen comes from the
    // argument and not from a short page.
    s.Serve(quorvane::test::SearchResultsHtml(s.Hits(12)));
    Json args = {{"query", "many"}};
    if (!c.max_results.is_null()) args["max_results"] = c.max_results;
    auto r = s.Run(args);
    ASSERT_TRUE(r) << r.error().message();
    // The last wanted entry must be there and the next number must not, which fixes the count
    // exactly: for 5, "5. **[Title 5]" is present and "6. **" absent.
    EXPECT_NE(r->find(fmt::format("{}. **[Title {}](https://site{}.example/)**", c.want, c.want, c.want)),
              std::string::npos)
        << c.max_results;
    EXPECT_EQ(r->find(fmt::format("{}. **", c.want + 1)), std::string::npos) << c.max_results;
  }

  // Two snippets, three links and three titles: only the first two positions count.
  std::string html = quorvane::test::SearchResultsHtml(s.Hits(2));
  html += R"(<a class="result__url" href="https://third.example/">x</a>)"
          R"(<h2 class="result__title"><a href="https://third.example/">Third</a></h2>)";
  s.Serve(html);
  auto r = s.Run({{"query", "q"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("2. **[Title 2]"), std::string::npos) << *r;
  EXPECT_EQ(r->find("Third"), std::string::npos) << *r;

  // A page without results, or with only links that stay relative.
  s.Serve("<html><body>No more results.</body></html>");
  // Finding nothing is a success with a message, not an error. The query is echoed untrimmed,
  // hence the two spaces after the colon.
  EXPECT_EQ(ErrorOf(s.Run({{"query", " spaced "}})), "<ok: No results found for:  spaced >");
  // The link is shaped like a redirect but names another host than the search page, so it is not
  // unwrapped to its target and is skipped as relative.
  s.Serve(quorvane::test::SearchResultsHtml({{"Rel", "//elsewhere.example/l/?uddg=https%3A%2F%2Fx", "s"}}));
  EXPECT_EQ(ErrorOf(s.Run({{"query", "q"}})), "<ok: No results found for: q>");
}

TEST(WebSearch, FailuresCarryTheirCause) {
  Search s;
  // A failure before the response headers names the method and URL; one while reading the body
  // does not. The two stalled cases below differ in just that.
  const std::string addr = "Post \"" + s.page.url() + "/html/\"";
  struct Case {
    std::string name;
    HttpResponse response;
    std::string want;
  };
  // Headers and a first chunk go out, then the body stalls for 30 seconds, far beyond the 500 ms
  // deadline used below.
  HttpResponse stalled_body = HttpResponse::Chunked({{"<html><body>", {}}, {"", 30s}}, "text/html");
  HttpResponse stalled_headers = HttpResponse::Text(200, "late");
  stalled_headers.header_delay = 30s;
  const std::vector<Case> cases = {
      {"rate limited", HttpResponse::Text(429, "slow down"), "web search failed: 429 Too Many Requests"},
      {"unavailable", HttpResponse::Text(503, "down"), "web search failed: 503 Service Unavailable"},
      {"stalled headers", stalled_headers, "web search failed: " + addr + ": context deadline exceeded"},
      {"stalled body", stalled_body, "web search failed: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    s.page.Enqueue("/html/", c.response);
    // Each case gets a fresh deadline, so time spent in one stalled case does not eat into the
    // next.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
    EXPECT_EQ(ErrorOf(s.Run({{"query", "q"}}, ctx)), c.want) << c.name;
  }

  // An oversized page is read up to 2 MiB: the results before the cut count.
  std::string big = quorvane::test::SearchResultsHtml(s.Hits(1));
  // The padding alone equals the limit, so with the first result in front of it the second block
  // starts past the cut. The cut itself is not an error: the call still succeeds with one entry.
  big += std::string(kWebSearchMaxBody, ' ');
  big += quorvane::test::SearchResultsHtml(s.Hits(3));
  s.Serve(big);
  auto r = s.Run({{"query", "big"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("1. **[Title 1]"), std::string::npos);
  EXPECT_EQ(r->find("2. **"), std::string::npos) << *r;

  EXPECT_EQ(ErrorOf(s.Run({{"query", ""}})), "query is required");
  // A number written as a string is refused, not converted.
  EXPECT_EQ(ErrorOf(s.Run({{"query", "q"}, {"max_results", "3"}})),
            "invalid arguments: cannot decode string into field max_results of type integer");
  // Four failure cases plus the oversized page make five requests; the two refused calls add none.
  EXPECT_EQ(s.page.RequestCount(), 5u) << "refused arguments send nothing";
}

TEST(WebSearch, TheAddressSetting) {
  struct Case {
    std::string address;
    std::string origin;  // empty: refused
    std::string prefix;
  };
  // The accepted rows show the normal form: the scheme is lowercased, a trailing slash is dropped,
  // and an explicit port is kept even when it is the default 80. Plain http passes for loopback
  // hosts only. A path, credentials, a non-numeric port, another scheme or no scheme is refused.
  const Case cases[] = {
      {"https://search.example", "https://search.example", "//search.example/l/?uddg="},
      {"https://search.example:8443/", "https://search.example:8443", "//search.example:8443/l/?uddg="},
      {"HTTP://127.0.0.1:9", "http://127.0.0.1:9", "//127.0.0.1:9/l/?uddg="},
      {"http://localhost:80", "http://localhost:80", "//localhost:80/l/?uddg="},
      {"http://[::1]:7", "http://[::1]:7", "//[::1]:7/l/?uddg="},
      {"http://search.example", "", ""},
      {"https://search.example/html/", "", ""},
      {"https://user:pw@search.example", "", ""},
      {"https://search.example:x", "", ""},
      {"ftp://search.example", "", ""},
      {"search.example", "", ""},
  };
  for (const auto& c : cases) {
    auto e = WebSearchEndpointFrom(c.address);
    if (c.origin.empty()) {
      EXPECT_FALSE(e) << c.address;
      continue;
    }
    ASSERT_TRUE(e) << c.address << ": " << e.error().message();
    EXPECT_EQ(e->origin, c.origin);
    // The prefix is the origin without its scheme plus "/l/?uddg=", so redirects are recognised
    // for the configured host and port only.
    EXPECT_EQ(e->redirect_prefix, c.prefix);
  }
  Search s;
  // Overrides the setting after the executor in s was built. The call still fails on the new
  // value, so the address is read when the tool runs.
  quorvane::test::ScopedEnv plain("QUORVANE_WEB_SEARCH_URL", "http://search.example");
  EXPECT_EQ(ErrorOf(s.Run({{"query", "q"}})),
            "web search failed: invalid QUORVANE_WEB_SEARCH_URL \"http://search.example\": use https, or http to a "
            "loopback host");
  // The address is judged before anything is sent, so the page still listening at the earlier
  // address sees no request.
  EXPECT_EQ(s.page.RequestCount(), 0u);
}

// ---- document_parse -------------------------------------------------------------------

// document_parse registered with a guarded executor (ignore file, project permissions).
struct Documents {
  Documents() {
    w.ws.Write(".quorvaneignore", "private/\n");
    // The deny pattern has to win over the allow pattern, which matches keys.secret as well.
    w.ws.Write(".quorvane/permissions.yaml", "files:\n  allow: ['**']\n  deny: ['**/*.secret']\n");
    // GuardedWorkspace has already opened once in its own constructor. Opening again gives a
    // manager and an executor built with both rule files in place.
    w.Open();
    // Must follow Open(), which replaces the executor and would lose an earlier registration. The
    // tool also holds a plain pointer to this executor, so another Open() would need a new
    // registration.
    EXPECT_TRUE(w.exec->RegisterTool(std::make_shared<DocumentParseTool>(w.Workspace(), w.exec.get())));
  }
  // Takes the tool name so that the same arguments can go to document_parse and read_file and
  // their refusals be compared.
  base::Result<std::string> Run(const std::string& tool, const Json& args) {
    return w.exec->Execute(base::Context::Background(), tool, base::RawJson{base::json::Dump(args)});
  }
  // For calls that should succeed. A failure is recorded and null JSON returned, because gtest's
  // fatal ASSERT macros cannot be used in a function that returns a value.
  Json Parse(const Json& args) {
    auto r = Run("document_parse", args);
    EXPECT_TRUE(r) << args.dump() << ": " << r.error().message();
    auto j = r ? base::json::Parse(*r) : base::Result<Json>(Json());
    EXPECT_TRUE(j);
    return j ? *j : Json();
  }
  GuardedWorkspace w;
};

TEST(DocumentParse, AnswersOneBoundedBlock) {
  Documents d;
  d.w.ws.Write("notes.md", "# Notes\nline\n");
  // Pins the whole answer, with keys in alphabetical order. chars is 13: seven for "# Notes", four
  // for "line" and two line breaks. The hash is the first 16 hex digits of the content's SHA-1.
  EXPECT_EQ(ErrorOf(d.Run("document_parse", {{"path", "notes.md"}})),
            "<ok: {\n"
            "  \"blocks\": [\n"
            "    {\n"
            "      \"content\": \"# Notes\\nline\\n\",\n"
            "      \"kind\": \"markdown\"\n"
            "    }\n"
            "  ],\n"
            "  \"chars\": 13,\n"
            "  \"hash\": \"" + base::Sha1Hex("# Notes\nline\n").substr(0, 16) + "\",\n"
            "  \"note\": \"Parsed locally. Attach only bounded fragments to model context.\",\n"
            "  \"path\": \"notes.md\",\n"
            "  \"truncated\": false,\n"
            "  \"type\": \"text\"\n"
            "}>");

  // 20,000 bytes without a limit: 12,000 of them and the marker.
  std::string text;
  // Each line is 11 bytes, so the loop stops after 1819 lines at 20,009 bytes and the resize trims
  // that to 20,000. Numbered lines make a misplaced cut visible.
  for (int i = 0; text.size() < 20000; ++i) text += fmt::format("line {:05}\n", i);
  text.resize(20000);
  d.w.ws.Write("big.txt", text);
  Json big = d.Parse({{"path", "big.txt"}});
  // The marker comes on top of the 12,000 bytes, so the content is longer than the limit. chars
  // and hash still describe the whole file.
  EXPECT_EQ(big["blocks"][0]["content"], text.substr(0, 12000) + "\n\n[...document_parse truncated by max_chars...]");
  EXPECT_EQ(big["chars"], 20000);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["hash"], base::Sha1Hex(text).substr(0, 16));

  // Two-byte letters cut at 3 keep one letter; bad bytes become U+FFFD.
  d.w.ws.Write("letters.txt", "éééé");
  Json cut = d.Parse({{"path", "letters.txt"}, {"max_chars", 3}});
  EXPECT_EQ(cut["blocks"][0]["content"], "é\n\n[...document_parse truncated by max_chars...]");
  // chars counts bytes, not letters: four letters of two bytes each give 8.
  EXPECT_EQ(cut["chars"], 8);
  d.w.ws.Write("bad.txt", std::string("ok \xff\xfe end"));
  // A negative limit does not cut the text. The two bad bytes are replaced one by one, giving two
  // U+FFFD characters rather than one for the run.
  Json bad = d.Parse({{"path", "bad.txt"}, {"max_chars", -5}});
  EXPECT_EQ(bad["blocks"][0]["content"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(bad["truncated"], false);

  // The path comes back as written, backslashes as slashes; a name that begins with two
  // dots is a file of the workspace, and an absolute path inside is fine.
  d.w.ws.Write("dir\\x.md", "x");
  EXPECT_EQ(d.Parse({{"path", "dir\\x.md"}})["path"], "dir/x.md");
  d.w.ws.Write("..notes.md", "dots");
  EXPECT_EQ(d.Parse({{"path", "..notes.md"}})["blocks"][0]["content"], "dots");
  EXPECT_EQ(d.Parse({{"path", (d.w.ws.path() / "notes.md").string()}})["chars"], 13);
}

// A PDF and an image are read as the files a prompt attaches are, through pdftotext and
// tesseract on this machine; an ignored one is refused before any program runs.
TEST(DocumentParse, ReadsPdfsAndImagesThroughTheLocalPrograms) {
  Documents d;
  // The sample files are found through QV_TEST_DATA, so the test depends on that variable being
  // set.
  const fs::path data = fs::path(platform::env::Get("QV_TEST_DATA")) / "attachments";
  fs::copy_file(data / "invoice.pdf", d.w.ws.path() / "invoice.pdf");
  // The upper-case extension checks that the file type is recognised regardless of letter case.
  fs::copy_file(data / "invoice.png", d.w.ws.path() / "scan.PNG");
  fs::create_directories(d.w.ws.path() / "private");
  fs::copy_file(data / "invoice.pdf", d.w.ws.path() / "private" / "hidden.pdf");

  Json pdf = d.Parse({{"path", "invoice.pdf"}});
  EXPECT_EQ(pdf["type"], "pdf");
  EXPECT_TRUE(base::Contains(pdf["blocks"][0]["content"].get<std::string>(), "Invoice total 4217 euros")) << pdf.dump();
  EXPECT_EQ(pdf["truncated"], false);
  Json image = d.Parse({{"path", "scan.PNG"}});
  EXPECT_EQ(image["type"], "image");
  // Text recognition can vary in wording and spacing, so the image check rests on the number
  // alone.
  EXPECT_TRUE(base::Contains(image["blocks"][0]["content"].get<std::string>(), "4217")) << image.dump();
  // max_chars bounds the text as for any document.
  Json cut = d.Parse({{"path", "invoice.pdf"}, {"max_chars", 7}});
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_TRUE(base::StartsWith(cut["blocks"][0]["content"].get<std::string>(), "Invoice")) << cut.dump();

  auto hidden = d.Run("document_parse", {{"path", "private/hidden.pdf"}});
  auto read = d.Run("read_file", {{"path", "private/hidden.pdf"}});
  // read_file has to fail here, otherwise there is no error text to compare with.
  ASSERT_FALSE(read);
  EXPECT_EQ(ErrorOf(hidden), read.error().message());
}

// The program reads the bytes of the file that was judged, on its standard input: it is
// never handed a name it could open again (after a link was put in the file's place).
TEST(DocumentParse, TheProgramIsGivenTheJudgedBytesNeverAName) {
  Documents d;
  quorvane::test::TempDir bin;
  // Stands in for the real program and reports its arguments and the number of bytes on its
  // standard input; that output comes back as the document's text.
  bin.Write("pdftotext", "#!/bin/sh\necho \"args: $*\"\necho \"stdin: $(wc -c)\"\n");
  fs::permissions(bin.path() / "pdftotext", fs::perms::owner_all);
  quorvane::test::ScopedEnv path("PATH", bin.path().string() + ":" + platform::env::Get("PATH"));
  d.w.ws.Write("report.pdf", std::string(1234, 'p'));

  const std::string text = d.Parse({{"path", "report.pdf"}})["blocks"][0]["content"];
  // For pdftotext a dash in place of a file name means standard input, then standard output, so
  // neither argument is a name on disk.
  EXPECT_TRUE(base::Contains(text, "args: -layout -q - -")) << text;
  EXPECT_TRUE(base::Contains(text, "stdin: 1234")) << text;
  EXPECT_FALSE(base::Contains(text, "report.pdf")) << text;
}

TEST(DocumentParse, RefusesWhatReadFileRefuses) {
  Documents d;
  d.w.elsewhere.Write("outside.md", "outside");
  // The link's own path lies inside the workspace, so the refusal has to come from where it leads.
  fs::create_symlink(d.w.elsewhere.path() / "outside.md", d.w.ws.path() / "link.md");
  d.w.ws.Write("private/plan.txt", "hidden");
  d.w.ws.Write("keys.secret", "k");
  fs::create_directories(d.w.ws.path() / "sub");

  const std::string inside = "document path must be inside workspace";
  // The error names the resolved path, so the expected text is built from the canonical workspace
  // directory; the two would differ if the temporary directory were reached through a link.
  const std::string missing = "open " + (fs::canonical(d.w.ws.path()) / "scan.PDF").string() + ": no such file or directory";
  struct Case {
    std::string path;
    std::string want;
  };
  // Paths that leave the workspace must be refused for their place, not reported as missing.
  // "sub/../../outside.md" goes down one level and up two, ending one above the workspace.
  const Case cases[] = {
      {"../outside.md", inside},
      {"sub/../../outside.md", inside},
      {"link.md", inside},
      {(d.w.elsewhere.path() / "outside.md").string(), inside},
      {"scan.PDF", missing},  // no program runs for a file that is not there
      {"  ", "path is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(d.Run("document_parse", {{"path", c.path}})), c.want) << c.path;

  // Ignored and denied files get read_file's own texts.
  for (const char* path : {"private/plan.txt", "keys.secret"}) {
    auto parsed = d.Run("document_parse", {{"path", path}});
    auto read = d.Run("read_file", {{"path", path}});
    ASSERT_FALSE(read) << path;
    // Comparing with read_file's live answer instead of a fixed string fails the test as soon as
    // the two tools' refusals drift apart.
    EXPECT_EQ(ErrorOf(parsed), read.error().message()) << path;
  }
  EXPECT_EQ(ErrorOf(d.Run("document_parse", {{"path", "missing.md"}})),
            "open " + (fs::canonical(d.w.ws.path()) / "missing.md").string() + ": no such file or directory");
  // The decoding error comes without the "invalid arguments: " prefix that web_search puts before
  // its own.
  EXPECT_EQ(ErrorOf(d.Run("document_parse", {{"path", 5}})), "cannot decode number into field path of type string");
}

// ---- research_doctor, retrieve_context_original -------------------------------------

TEST(ResearchDoctor, AlwaysTheSameReport) {
  ResearchDoctorTool tool;
  const std::string want = R"({
  "available_sources": [
    {
      "available": true,
      "permission": "explicit tool call",
      "source": "web",
      "tool": "web_search"
    },
    {
      "available": true,
      "permission": "explicit query/citation",
      "source": "github",
      "tool": "web_search"
    }
  ],
  "disabled_sources": [
    {
      "reason": "adapter not configured; requires explicit connector or approved web workflow",
      "source": "reddit"
    },
    {
      "reason": "adapter not configured; requires explicit connector or approved parser",
      "source": "youtube_transcripts"
    },
    {
      "reason": "cookie/API scraping is opt-in only and not enabled",
      "source": "x"
    }
  ],
  "policy": "Quorvane research is opt-in. Do not use cookies, logged-in sessions, or paid APIs without explicit user configuration.",
  "status": "ok"
})";
  // The arguments are not looked at: empty text, broken JSON and an unknown field give the same
  // report, not a decoding error.
  for (const char* args : {"", "{}", "{bad", R"({"source":"x"})"}) {
    EXPECT_EQ(ErrorOf(tool.Execute(base::Context::Background(), base::RawJson{args})), "<ok: " + want + ">") << args;
  }
  EXPECT_EQ(tool.Definition().Name, "research_doctor");
}

TEST(RetrieveContextOriginal, ReadsTheStoreAndWrapsItsErrors) {
  quorvane::test::TempDir store("qv-originals");
  // The tool is built without a path and finds the store through this setting, while the
  // compressor below gets the directory directly. Both must name the same one.
  quorvane::test::ScopedEnv env("QUORVANE_CONTEXT_STORE", store.path().string());
  auto compressor = context::NewContextCompressor(store.path().string());
  std::string text;
  for (int i = 1; i <= 2000; ++i) text += fmt::format("original line {} with some words to count\n", i);
  // Compressing puts the original in the store; the fragment's hash is the key the tool looks it
  // up by.
  auto compressed = compressor.CompressText("m1", "tool_output", "test", text);
  ASSERT_TRUE(compressed);
  const std::string hash = compressed->Fragment.Hash;

  RetrieveContextOriginalTool tool;
  auto run = [&](const Json& args) {
    return ErrorOf(tool.Execute(base::Context::Background(), base::RawJson{base::json::Dump(args)}));
  };
  // Without a range the original comes back byte for byte, final line break included.
  EXPECT_EQ(run({{"hash", hash}}), "<ok: " + text + ">");
  // The range counts from 1 and includes both ends. The lines are joined by breaks, with none
  // after the last.
  EXPECT_EQ(run({{"hash", hash}, {"start_line", 2}, {"end_line", 3}}),
            "<ok: original line 2 with some words to count\noriginal line 3 with some words to count>");
  // With no end_line the end defaults to the last line. 2000 line breaks split the text into 2001
  // lines, so the message reads 2002-2001.
  EXPECT_EQ(run({{"hash", hash}, {"start_line", 2002}}),  // line 2001 is the empty one after the last break
            "failed to retrieve compressed original: line range 2002-2001 is outside original content");
  EXPECT_EQ(run({{"hash", ""}}), "failed to retrieve compressed original: hash is required");
  EXPECT_EQ(run(Json::object()), "failed to retrieve compressed original: hash is required");
  // The wrapper text is exactly 40 characters long; comparing just that much leaves the cause
  // after it open.
  EXPECT_EQ(run({{"hash", std::string(40, 'a')}}).substr(0, 40), "failed to retrieve compressed original: ");
  // A file path given as a hash must fail like an unknown one and return no content.
  EXPECT_EQ(run({{"hash", "../../etc/passwd"}}).substr(0, 40), "failed to retrieve compressed original: ");
  // Decoding fails before the store is consulted, so this error is not wrapped.
  EXPECT_EQ(run({{"hash", hash}, {"start_line", "1"}}), "cannot decode string into field start_line of type integer");
}

}  // namespace
}  // namespace quorvane::tools::test
