#include <gtest/gtest.h>

#include "protocol/redact.hpp"

using namespace quorvane::protocol;

TEST(Redact, SecretKeysByTheirWords) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case cases[] = {
      {"api_key", true},       {"API_KEY", true},        {"apiKey", true},     {"x-api-key", true},
      {"OpenAIApiKey", true},  {"apikey", true},         {"token", true},      {"GITHUB_TOKEN", true},
      {"accessToken", true},   {"client_secret", true},  {"Password", true},   {"Authorization", true},
      {"proxy.password", true},
      // Counts, parsers and plain names are no secrets.
      {"max_tokens", false},   {"tokenizer", false},     {"key", false},       {"api", false},
      {"keyboard_api", false}, {"path", false},          {"name", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretKey(c.key), c.secret) << c.key;
}

TEST(Redact, ToolArgumentsMaskSecretsAtAnyDepth) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"an install's environment keeps its names",
       R"({"name":"x","command":"npx","args":["srv"],"env":{"TOKEN":"zz-secret-77","LEVEL":"3"}})",
       R"({"name":"x","command":"npx","args":["srv"],"env":{"TOKEN":"***","LEVEL":"***"}})"},
      {"headers of a remote server, nested",
       R"({"servers":[{"url":"https://h.test","headers":{"Authorization":"Bearer abc","X-Trace":"1"}}]})",
       R"({"servers":[{"url":"https://h.test","headers":{"Authorization":"***","X-Trace":"***"}}]})"},
      {"a secret key of any type, beside numbers that only look like one",
       R"({"api_key":"k-123","retries":{"password":42},"max_tokens":100})",
       R"({"api_key":"***","retries":{"password":"***"},"max_tokens":100})"},
      {"an environment given as a list or a text", R"({"env":["A=1","B=2"],"Headers":"h: v"})",
       R"({"env":["***","***"],"Headers":"***"})"},
      {"a secret under a secret key is masked whole", R"({"secret":{"value":"v","n":1}})", R"({"secret":"***"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactToolArguments(c.in), c.out) << c.name;
}

TEST(Redact, TextWithoutSecretsIsKeptByteForByte) {
  const char* kept[] = {
      R"({ "path" : "a.txt",  "n": 1.50 })",  // spacing and number forms survive
      R"({"token":"","env":{},"password":null})",  // empty values hide nothing
      R"({"env":{"A":"***"}})",                  // already masked
      "[1,2]",
      "",
      "not json at all",
  };
  for (const char* k : kept) EXPECT_EQ(RedactToolArguments(k), k) << k;
  // Broken JSON cannot be taken apart: a secret's kind of name anywhere masks it whole.
  EXPECT_EQ(RedactToolArguments(R"({"env":{"TOKEN":"zz)"), "***");
  EXPECT_EQ(RedactToolArguments(R"({"Api_Key": zz})"), "***");
}

TEST(Redact, TheTextTypedIntoAPageIsNeverShown) {
  EXPECT_EQ(RedactToolCall("browser_type", R"({"url":"u","selector":"#pw","text":"hunter2"})"),
            R"({"url":"u","selector":"#pw","text":"***"})");
  EXPECT_EQ(RedactToolCall("browser_type", R"({"url":"u","text":"hunter2)"), "***");
  EXPECT_EQ(RedactToolCall("browser_type", R"({"url":"u","text":""})"), R"({"url":"u","text":""})");
  // Other tools' texts are theirs to show.
  EXPECT_EQ(RedactToolCall("write_file", R"({"path":"a","text":"x","token":"t"})"),
            R"({"path":"a","text":"x","token":"***"})");
}

TEST(Redact, CommandLinesLogWithoutTheValuesOfSecretNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"(curl -H "Authorization: Bearer sk-live-123" https://h.test/x)",
       R"(curl -H "Authorization: ***" https://h.test/x)"},
      {"curl -H 'x-api-key:k9' -d @f u", "curl -H 'x-api-key:***' -d @f u"},
      {"echo Authorization: Bearer sk-1 done", "echo Authorization: *** done"},
      {"GITHUB_TOKEN=ghp_abc make release && ls", "GITHUB_TOKEN=*** make release && ls"},
      {R"(export API_KEY="a b c"; run)", R"(export API_KEY="***"; run)"},
      {"tool --password hunter2 --user me", "tool --password *** --user me"},
      {"tool --client-secret=s3;next", "tool --client-secret=***;next"},
      {"wget 'https://h.test/a?token=t1&x=2'", "wget 'https://h.test/a?token=***'"},
      // Credentials written into an address, as a token rides in a clone URL.
      {"git clone https://bob:ghp_abc123@example.test/r.git x", "git clone https://bob:***@example.test/r.git x"},
      {"git push 'https://ghp_abc123@example.test/r.git'", "git push 'https://***@example.test/r.git'"},
      {"curl http://u:p%40ss@h.test:8080/a?b#c and https://x:y@h2.test",
       "curl http://u:***@h.test:8080/a?b#c and https://x:***@h2.test"},
      {"fetch HTTPS://A:B@h.test/p@q", "fetch HTTPS://A:***@h.test/p@q"},
      {"ssh://git@example.test/r.git and https://example.test/a@b", "ssh://git@example.test/r.git and https://example.test/a@b"},
      // An address that starts right after another's credentials is masked in the same pass.
      {"a://b@c://d@e", "a://***@c://***@e"},
      // References, counts and bare words give no value away.
      {"echo $GITHUB_TOKEN --max-tokens 5", "echo $GITHUB_TOKEN --max-tokens 5"},
      {"grep -r token src | wc -l", "grep -r token src | wc -l"},
      {"TOKEN= run", "TOKEN= run"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactCommandLine(c.in), c.out) << c.in;
  // In a call's arguments every text is taken as a command line, beside the keys.
  EXPECT_EQ(RedactForLog(R"({"command":"curl -H \"Authorization: Bearer sk-live-123\" u","token":"t"})"),
            R"({"command":"curl -H \"Authorization: ***\" u","token":"***"})");
  EXPECT_EQ(RedactForLog(R"({"path":"a.txt"})"), R"({"path":"a.txt"})");
  // Text that is not JSON: withheld when it hints at a secret, else read as a command line.
  EXPECT_EQ(RedactForLog("not json --password=x"), "***");
  EXPECT_EQ(RedactForLog("ls -la"), "ls -la");
}
