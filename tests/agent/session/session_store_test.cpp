/*
 * Checks how sessions are kept in JSON files: the exact bytes, what a store loads and refuses, and
 * how saves hold up against other stores, threads and killed processes. A SessionManager works on
 * one folder and hands out shared sessions; a session's StateHandler changes the messages, and
 * once SaveOnChange is set such a change leads to a save in the background. Tests that then read
 * the file call Flush first, or SaveSession to get the result of a write directly.
 * EncodeSessionData and DecodeSessionData turn a session into text and back, and many tests decode
 * the file to see what was really stored.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "agent/session/queue.hpp"
#include "agent/session/session.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/fs.hpp"
#include "platform/websocket.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::session {
namespace {

using protocol::Message;

// A missing file gives a text that is not JSON, so a comparison or a decode of it fails with a
// readable result.
std::string Slurp(const fs::path& p) {
  auto r = platform::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// The file with its created_at value replaced by a fixed word.
std::string WithoutTime(const std::string& text) {
  // The match stops at the next quote, which is enough because a time holds none; the rest of the
  // file stays as it is for an exact comparison.
  return std::regex_replace(text, std::regex("\"created_at\": \"[^\"]*\""), "\"created_at\": \"T\"");
}

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Two stores over one folder stand for two processes on one session.
TEST(SessionStore, AStoreSeesWhatAnotherStoredAndNeverWritesOverIt) {
  test::TempDir dir;
  SessionManager ui(dir.path());      // made before the session exists
  SessionManager daemon(dir.path());
  const fs::path file = dir / "x.json";

  // An id no store and no file knows is said so, and nothing is made.
  auto missing = ui.Reload("x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "session x does not exist");
  EXPECT_FALSE(fs::exists(file));

  auto d = daemon.CreateSessionWithID("x");
  daemon.SaveOnChange(d);
  d->StateHandler().AddMessage(Msg("user", "one"));
  ASSERT_TRUE(daemon.SaveSession(d));
  auto count = [&] { return DecodeSessionData(Slurp(file))->Messages.size(); };

  // The other store loads it as stored, writing nothing, and continues from it.
  auto u = ui.Reload("x");
  ASSERT_TRUE(u);
  ui.SaveOnChange(*u);
  EXPECT_EQ((*u)->StateHandler().Count(), 1u);
  (*u)->StateHandler().AddMessage(Msg("user", "two"));
  ASSERT_TRUE(ui.SaveSession(*u));
  EXPECT_EQ(count(), 2u);
  // A copy with nothing unsaved catches up at its next look-up.
  EXPECT_EQ(daemon.GetSession("x")->StateHandler().Count(), 2u);

  // Both change it: the later write is refused, naming the earlier writer, whose
  // messages stay in the file.
  SetWriterRole("the daemon");
  // d is still the pointer from the creation. The look-up above refreshed that same object in
  // place, which is why this save adds a third message to "one" and "two" instead of being
  // refused.
  d->StateHandler().AddMessage(Msg("assistant", "from the daemon"));
  ASSERT_TRUE(daemon.SaveSession(d));
  // The role belongs to the process and not to a store, so it is switched between the two saves.
  // Both stores run here, so the pid in the refusal is this process's own.
  SetWriterRole("quorvane");
  (*u)->StateHandler().AddMessage(Msg("assistant", "from the ui"));
  auto refused = ui.SaveSession(*u);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Contains(refused.error().message(),
                             fmt::format("the daemon (pid {}) changed this session since it was loaded here",
                                         platform::ws::CurrentProcess())))
      << refused.error().message();
  auto on_disk = DecodeSessionData(Slurp(file));
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->Messages.size(), 3u);
  EXPECT_EQ(on_disk->Messages[2].Content, "from the daemon");
  // A resume takes the file's conversation.
  ASSERT_TRUE(ui.Reload("x"));
  EXPECT_EQ((*u)->StateHandler().GetMessages().back().Content, "from the daemon");

  // Refused again, the refused copy takes the file up at its next look-up (what a turn
  // or a client's request makes) and saves from there: later turns do not keep failing.
  d->StateHandler().AddMessage(Msg("user", "daemon again"));
  ASSERT_TRUE(daemon.SaveSession(d));
  (*u)->StateHandler().AddMessage(Msg("user", "ui again"));
  ASSERT_FALSE(ui.SaveSession(*u));
  auto taken = ui.GetSession("x");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->StateHandler().GetMessages().back().Content, "daemon again");
  taken->StateHandler().AddMessage(Msg("assistant", "continued in the ui"));
  ASSERT_TRUE(ui.SaveSession(taken));
  on_disk = DecodeSessionData(Slurp(file));
  ASSERT_TRUE(on_disk);
  // The five are "one", "two", "from the daemon", "daemon again" and "continued in the ui"; the
  // two ui messages whose saves were refused are gone.
  ASSERT_EQ(on_disk->Messages.size(), 5u);
  EXPECT_EQ(on_disk->Messages[3].Content, "daemon again");
  EXPECT_EQ(on_disk->Messages[4].Content, "continued in the ui");
  // A copy that was never refused keeps unsaved changes and waits for its write (held
  // back here: its scheduled write, refused, would take the file up after it).
  d->StateHandler().SetOnChanged({});
  d->StateHandler().AddMessage(Msg("user", "not yet saved"));
  EXPECT_EQ(daemon.GetSession("x")->StateHandler().GetMessages().back().Content, "not yet saved");
}

TEST(SessionFile, NewSessionIsWrittenWithNullTodosAndNoQueue) {
  test::TempDir dir;
  SessionManager store(dir.path());
  auto s = store.CreateSessionWithID("s_1");
  ASSERT_TRUE(s);
  std::string text = Slurp(dir / "s_1.json");
  EXPECT_EQ(WithoutTime(text),
            "{\n"
            "  \"id\": \"s_1\",\n"
            "  \"messages\": [],\n"
            "  \"todos\": null,\n"
            "  \"plan_approved\": false,\n"
            "  \"plan_review_requested\": false,\n"
            "  \"created_at\": \"T\",\n"
            "  \"saved_by\": \"" + WriterName() + "\"\n"
            "}");
  EXPECT_NE(text.find(base::FormatRFC3339Nano(s->CreatedAt())), std::string::npos);
  EXPECT_EQ(platform::FileMode(dir / "s_1.json").value_or(0), 0600u);
}

TEST(SessionFile, StorageFolderIsCreatedPrivate) {
  test::TempDir dir;
  SessionManager store(dir / "a" / "sessions");
  // The mask keeps the group and other bits, which must be clear. The path is two folders deep, so
  // the missing parent has to be made as well.
  EXPECT_EQ(platform::FileMode(dir / "a" / "sessions").value_or(0) & 0077, 0u);
}

SessionData FullData() {
  SessionData d;
  d.ID = "s_full";
  Message user = Msg("user", "fix the bug");
  user.ID = "m1";
  user.Via = "cli";
  Message asst = Msg("assistant", "Looking");
  asst.ReasoningContent = "think";
  asst.Thinking = {{"thinking", "step one", "sig-abc", ""}, {"redacted_thinking", "", "", "ENCRYPTED"}};
  // The input is raw JSON with a blank after the colon, which shows that it is written as it came
  // and not laid out again.
  protocol::ToolUseBlock call{"call_1", "read_file", base::RawJson{"{\"path\": \"a.go\"}"}, "ts-sig"};
  asst.ToolUse = {call};
  Message results = Msg("user", "");
  results.ToolResults = {{"call_1", "package a", false}, {"call_2", "boom", true}};
  d.Messages = {user, asst, results};
  d.Todos = std::vector<protocol::Todo>{{"write tests", "current", "high", true}, {"ship", "pending", "", false}};
  protocol::QueuedMessage q;
  q.ID = "q1";
  q.SessionID = "s_full";
  q.Text = " later ";
  q.Delivery = "steer";
  q.Timestamp = 1700000000000;
  d.MessageQueue = {q};
  d.Sandbox = {.BatchWorkerID = "w1", .AllowedRoot = "/tmp/wt", .ScopePaths = {"src", "docs"}, .IsolatedAutoApprove = true};
  d.PlanApproved = true;
  d.CreatedAt = base::FromUnixMilli(1700000000123);
  return d;
}

TEST(SessionFile, FullSessionBytesAndReload) {
  SessionData d = FullData();
  std::string text = EncodeSessionData(d);
  std::string stamp = base::FormatRFC3339Nano(d.CreatedAt);
  // Members with empty values are left out (the first message has no tool_use, the second no id),
  // but content and the plan flags are written even when empty or false. The tool input stays on
  // one line inside the indented text. There is no saved_by, since the data is encoded directly
  // and not saved by a store.
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"s_full\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"id\": \"m1\",\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"fix the bug\",\n"
            "      \"via\": \"cli\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"assistant\",\n"
            "      \"content\": \"Looking\",\n"
            "      \"reasoning_content\": \"think\",\n"
            "      \"tool_use\": [\n"
            "        {\n"
            "          \"id\": \"call_1\",\n"
            "          \"name\": \"read_file\",\n"
            "          \"input\": {\"path\": \"a.go\"},\n"
            "          \"thought_signature\": \"ts-sig\"\n"
            "        }\n"
            "      ],\n"
            "      \"thinking_blocks\": [\n"
            "        {\n"
            "          \"type\": \"thinking\",\n"
            "          \"thinking\": \"step one\",\n"
            "          \"signature\": \"sig-abc\"\n"
            "        },\n"
            "        {\n"
            "          \"type\": \"redacted_thinking\",\n"
            "          \"data\": \"ENCRYPTED\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"\",\n"
            "      \"tool_results\": [\n"
            "        {\n"
            "          \"tool_use_id\": \"call_1\",\n"
            "          \"content\": \"package a\"\n"
            "        },\n"
            "        {\n"
            "          \"tool_use_id\": \"call_2\",\n"
            "          \"content\": \"boom\",\n"
            "          \"is_error\": true\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"todos\": [\n"
            "    {\n"
            "      \"text\": \"write tests\",\n"
            "      \"status\": \"current\",\n"
            "      \"priority\": \"high\",\n"
            "      \"changed\": true\n"
            "    },\n"
            "    {\n"
            "      \"text\": \"ship\",\n"
            "      \"status\": \"pending\"\n"
            "    }\n"
            "  ],\n"
            "  \"message_queue\": [\n"
            "    {\n"
            "      \"id\": \"q1\",\n"
            "      \"session_id\": \"s_full\",\n"
            "      \"text\": \" later \",\n"
            "      \"delivery\": \"steer\",\n"
            "      \"timestamp\": 1700000000000\n"
            "    }\n"
            "  ],\n"
            "  \"batch_worker_id\": \"w1\",\n"
            "  \"allowed_root\": \"/tmp/wt\",\n"
            "  \"scope_paths\": [\n"
            "    \"src\",\n"
            "    \"docs\"\n"
            "  ],\n"
            "  \"isolated_auto_approve\": true,\n"
            "  \"plan_approved\": true,\n"
            "  \"plan_review_requested\": false,\n"
            "  \"created_at\": \"" +
                stamp +
                "\"\n"
                "}");
  auto back = DecodeSessionData(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, d);
}

// The message list is read in the pass that finds the file's members when it is the one
// "messages" member in the plain form; every other form reads as it always did: the
// last of several members matching the name ignoring case counts, null leaves the
// list empty, and a bad list fails the file.
TEST(SessionFile, MessageMembersOfEveryForm) {
  struct Case {
    std::string members;
    std::string want;  // the contents in order, or "error"
  };
  // With two members a later list replaces the earlier one, "b" over "a", but a later null changes
  // nothing, so "a" stays. An unknown member is skipped, while a number as role, a comma before
  // the closing bracket or an object in place of the list is an error.
  const Case cases[] = {
      {R"("messages": [{"role":"user","content":"a"}, {"role":"assistant","content":"b"}])", "a b "},
      {R"("messages": [ ] )", ""},
      {R"("messages": null)", ""},
      {R"("Messages": [{"role":"user","content":"a"}])", "a "},
      {R"("messages": [{"role":"user","content":"a"}], "MESSAGES": [{"role":"user","content":"b"}])", "b "},
      {R"("messages": [{"role":"user","content":"a"}], "messages": null)", "a "},
      {R"("messages": [{"role":"user","content":"a","extra":1e3}])", "a "},
      {R"("messages": [{"role":"user","content":"caf\u00e9"}])", "caf\xc3\xa9 "},
      {R"("messages": [{"role":1}])", "error"},
      {R"("messages": [{"role":"user"},])", "error"},
      {R"("messages": {"role":"user"})", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // The id before the list must still be read whatever form the list takes. An empty created_at
    // is accepted, unlike the "yesterday" in the folder test below.
    auto d = DecodeSessionData("{\"id\": \"s_m\", " + c.members + ", \"created_at\": \"\"}");
    if (c.want == "error") {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    std::string got;
    for (const auto& m : d->Messages) got += m.Content + " ";
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(d->ID, "s_m");
  }
}

TEST(SessionFile, StoreReloadsWhatItSaved) {
  test::TempDir dir;
  SessionData d = FullData();
  {
    // The first store is gone at the end of this block, so the second has nothing but the file to
    // go by.
    SessionManager store(dir.path());
    auto s = store.CreateSessionWithID(d.ID);
    s->StateHandler().SetMessages(d.Messages);
    ASSERT_TRUE(store.Update(s, [&](SessionFields& f) {
      f.Todos = d.Todos;
      f.MessageQueue = d.MessageQueue;
      f.Sandbox = d.Sandbox;
      f.PlanApproved = true;
      f.TotalCost = 1.5;
      return true;
    }));
  }
  SessionManager again(dir.path());
  auto s = again.GetSession(d.ID);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->StateHandler().GetMessages(), d.Messages);
  auto f = s->Fields();
  EXPECT_EQ(f.Todos, d.Todos);
  EXPECT_EQ(f.MessageQueue, d.MessageQueue);
  EXPECT_EQ(f.Sandbox, d.Sandbox);
  EXPECT_TRUE(f.PlanApproved);
  EXPECT_EQ(f.TotalCost, 0);  // cost is not kept in the file
}

TEST(SessionFile, InvalidUtf8IsReplacedOnSave) {
  SessionData d;
  d.ID = "s_u";
  // C3 opens a two-byte character, but "!" cannot be its second byte. The single broken byte
  // becomes U+FFFD, written EF BF BD, and the "!" is kept.
  d.Messages = {Msg("user", std::string("caf\xC3", 4) + "!")};
  // Raw input goes into the file's text as well, so a bad byte there would spoil the whole file
  // unless it is replaced too.
  d.Messages[0].ToolUse = {{"c", "t", base::RawJson{std::string("{\"a\":\"\xFF\"}")}, ""}};
  std::string text = EncodeSessionData(d);
  EXPECT_TRUE(base::ValidUTF8(text));
  auto back = DecodeSessionData(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Messages[0].Content, "caf\xEF\xBF\xBD!");
}

TEST(SessionStore, LoadAllSkipsLeftoversAndBrokenFilesAndKeysByInnerID) {
  test::TempDir dir;
  auto file = [](const std::string& id, const std::string& created) {
    return "{\"id\": \"" + id + "\", \"messages\": [{\"role\": \"user\", \"content\": \"" + id +
           "\"}], \"todos\": null, \"created_at\": \"" + created + "\"}";
  };
  // These two hold good sessions, so only their file names can keep them out.
  dir.Write(".s_1.json.tmp-1", file("tmp", "2026-01-01T10:00:00Z"));
  dir.Write("notes.txt", file("notes", "2026-01-01T10:00:00Z"));
  dir.Write("broken.json", "{\"id\": \"broken\", \"messages\": [");
  dir.Write("badtime.json", "{\"id\": \"badtime\", \"created_at\": \"yesterday\"}");
  // The file name and the id inside differ; the session is found as "xyz" and not as "abc".
  dir.Write("abc.json", file("xyz", "2026-01-01T10:00:00Z"));
  dir.Write("one-a.json", file("dup", "2026-01-01T10:05:00Z"));
  // Same id as one-a.json, an earlier time and no messages: the count of 0 below proves that the
  // file later in name order wins, not the one with the later created_at.
  dir.Write("one-b.json", "{\"id\": \"dup\", \"messages\": [], \"created_at\": \"2026-01-01T10:01:00Z\"}");
  dir.Write("ok.json", file("ok", "2026-01-01T09:00:00Z"));
  std::filesystem::create_directory(dir / "folder.json");

  SessionManager store(dir.path());
  std::vector<std::string> ids;
  for (const auto& s : store.ListSessions()) ids.push_back(s->ID());
  // Newest first: dup (10:01, the later file wins), xyz (10:00), ok (09:00).
  EXPECT_EQ(ids, (std::vector<std::string>{"dup", "xyz", "ok"}));
  EXPECT_EQ(store.GetSession("dup")->StateHandler().Count(), 0u);
  EXPECT_EQ(store.GetSession("xyz")->StateHandler().GetMessages()[0].Content, "xyz");
  EXPECT_FALSE(store.GetSession("abc"));
  EXPECT_FALSE(store.GetSession("tmp"));

  // A save goes to the file named by the id and leaves the file the session was loaded from where
  // it is.
  ASSERT_TRUE(store.Save("xyz"));
  EXPECT_TRUE(std::filesystem::exists(dir / "xyz.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "abc.json"));
  EXPECT_EQ(Slurp(dir / "broken.json"), "{\"id\": \"broken\", \"messages\": [");
}

TEST(SessionStore, LookupsCreationAndDeletion) {
  test::TempDir dir;
  SessionManager store(dir.path());
  EXPECT_FALSE(store.GetSession("nope"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nope.json"));
  // The look-up itself makes "default" and its file, while "nope" above is not made. A second
  // look-up gives the same object.
  auto def = store.GetSession("default");
  ASSERT_TRUE(def);
  EXPECT_TRUE(std::filesystem::exists(dir / "default.json"));
  EXPECT_EQ(store.GetSession("default"), def);

  auto fresh = store.CreateSession();
  // The id is "s_" and a random UUID: the fixed 4 is its version, and 8, 9, a or b opens the
  // variant field.
  EXPECT_TRUE(std::regex_match(fresh->ID(), std::regex("s_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << fresh->ID();
  // The new file is there at once; a writer then takes it to the disk.
  EXPECT_EQ(DecodeSessionData(Slurp(dir / (fresh->ID() + ".json")))->ID, fresh->ID());
  store.Flush();
  // An existing session is returned unchanged and not rewritten.
  fresh->StateHandler().AddMessage(Msg("user", "hi"));
  EXPECT_EQ(store.CreateSessionWithID(fresh->ID()), fresh);
  // SaveOnChange was not called here, so "hi" lives only in memory; a rewrite by the second
  // creation would have brought it to the file.
  EXPECT_EQ(DecodeSessionData(Slurp(dir / (fresh->ID() + ".json")))->Messages.size(), 0u);

  EXPECT_EQ(store.Save("ghost").error().message(), "session not found: ghost");
  store.DeleteSession(fresh->ID());
  EXPECT_FALSE(std::filesystem::exists(dir / (fresh->ID() + ".json")));
  EXPECT_FALSE(store.GetSession(fresh->ID()));
  store.DeleteSession("never-existed");
}

TEST(SessionStore, ASessionDeletedRightAfterItsCreationLeavesNoFile) {
  test::TempDir dir;
  SessionManager store(dir.path());
  // The creation's write to the disk is still queued when the session goes.
  for (int i = 0; i < 20; ++i) {
    auto s = store.CreateSession();
    store.DeleteSession(s->ID());
  }
  // Waits for the writes still queued; one carried out after its session's deletion would bring
  // the file back.
  store.Flush();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SessionStore, IdsThatCannotNameAFileStayInMemory) {
  test::TempDir dir;
  SessionManager store(dir / "sessions");
  for (std::string id : {"../x", "a/b", "a\\b", "..", "."}) {
    auto s = store.CreateSessionWithID(id);
    ASSERT_TRUE(s) << id;
    EXPECT_EQ(store.GetSession(id), s);
    EXPECT_FALSE(store.Save(id)) << id;
    store.DeleteSession(id);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.json"));
  // The id "." names the folder itself, so deleting that session must not take the folder away.
  EXPECT_TRUE(std::filesystem::exists(dir / "sessions"));
}

TEST(SessionStore, TheRuleOfIdsThatCanNameAFile) {
  struct Case {
    std::string id;
    bool storable;
  };
  // The NUL case gives its length of 3, since a string built from the literal alone would end at
  // "a". The two long ids lie on each side of the limit, 228 and 229 bytes.
  const Case cases[] = {
      {"s_1", true},
      {"feature-login", true},
      {"..x", true},
      {"ünï cødé", true},
      {std::string(kMaxSessionIDBytes, 'x'), true},  // its temporary file's name fills 255 bytes
      {"", false},
      {".", false},
      {"..", false},
      {"feature/login", false},
      {"/abs", false},
      {"../../../x", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {std::string(kMaxSessionIDBytes + 1, 'x'), false},
  };
  test::TempDir dir;
  SessionManager store(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.id.substr(0, 20)));
    auto rule = CheckSessionID(c.id);
    EXPECT_EQ(rule.has_value(), c.storable);
    EXPECT_EQ(IsStorableSessionID(c.id), c.storable);
    // What the rule allows is what the store can write, and the other way round.
    auto s = store.CreateSessionWithID(c.id);
    s->StateHandler().AddMessage(Msg("user", "hi"));
    auto saved = store.SaveSession(s);
    EXPECT_EQ(saved.has_value(), c.storable) << (saved ? "" : saved.error().message());
    if (!c.storable) {
      // The store refuses with the rule's own words, so a caller that checks first and one that
      // only saves report the same thing.
      EXPECT_EQ(saved.error().message(), rule.error().message());
      EXPECT_NE(rule.error().message().find(
                    "cannot name a session file: an id is 1 to 228 bytes without \"/\", backslash or NUL, and is not "
                    "\".\" or \"..\""),
                std::string::npos)
          << rule.error().message();
    }
  }
  EXPECT_EQ(CheckSessionID("feature/login").error().message(),
            "session id \"feature/login\" cannot name a session file: an id is 1 to 228 bytes without \"/\", "
            "backslash or NUL, and is not \".\" or \"..\"");
}

TEST(SessionStore, MessageChangesSaveUntilTheSessionIsDeleted) {
  test::TempDir dir;
  SessionManager store(dir.path());
  auto s = store.CreateSessionWithID("s_live");
  store.SaveOnChange(s);
  s->StateHandler().AddMessage(Msg("user", "one"));
  s->StateHandler().UpdateMessage(0, Msg("user", "uno"));
  store.Flush();  // the session's writer saves in the background
  auto d = DecodeSessionData(Slurp(dir / "s_live.json"));
  ASSERT_TRUE(d);
  // One message and not two: the update replaced the first entry, and the file shows the last
  // state.
  EXPECT_EQ(d->Messages, std::vector<Message>{Msg("user", "uno")});
  store.DeleteSession("s_live");
  // A run still holding the session must not bring its file back.
  s->StateHandler().AddMessage(Msg("assistant", "late"));
  (void)store.Update(s, [](SessionFields& f) {
    f.PlanApproved = true;
    return true;
  });
  EXPECT_FALSE(std::filesystem::exists(dir / "s_live.json"));
}

TEST(SessionStore, SessionAsTheDaemonAnswersIt) {
  SessionManager store("");
  auto s = store.CreateSessionWithID("s_j");
  ASSERT_TRUE(store.Update(s, [](SessionFields& f) {
    f.TotalCost = 0.25;
    f.Sandbox.ScopePaths = {"src"};
    return true;
  }));
  // This form has total_cost, which the file lacks, and leaves out messages and saved_by.
  EXPECT_EQ(base::json::Dump(ToJson(*s)),
            "{\"id\":\"s_j\",\"todos\":null,\"scope_paths\":[\"src\"],\"total_cost\":0.25,\"plan_approved\":false,"
            "\"plan_review_requested\":false,\"created_at\":\"" +
                base::FormatRFC3339Nano(s->CreatedAt()) + "\"}");
}

TEST(SessionStore, EmptyFolderKeepsEverythingInMemory) {
  test::TempWorkspace ws(true);
  SessionManager store("");
  auto s = store.CreateSessionWithID("s_mem");
  // Saving succeeds with no folder to write to, unlike the case of an id that cannot name a file,
  // where Save fails.
  EXPECT_TRUE(store.Save("s_mem"));
  EXPECT_TRUE(std::filesystem::is_empty(ws.path()));
}

TEST(MessageState, ChangesRunTheCallbackOutsideTheLock) {
  MessageStateHandler h("s");
  int calls = 0;
  // The callback reads the handler, which would deadlock inside the lock.
  h.SetOnChanged([&] {
    ++calls;
    (void)h.Count();
  });
  h.AddMessage(Msg("user", "a"));
  h.AddMessage(Msg("assistant", "b"));
  h.UpdateMessage(1, Msg("assistant", "B"));
  // The valid indexes are 0 and 1, so -1 and 2 are just outside; neither changes a message.
  for (int64_t bad : {int64_t{-1}, int64_t{2}}) h.UpdateMessage(bad, Msg("x", "x"));
  EXPECT_EQ(h.GetMessages(), (std::vector<Message>{Msg("user", "a"), Msg("assistant", "B")}));
  EXPECT_EQ(h.GetLastMessage()->Content, "B");
  // Two adds, one valid update and the two updates out of range, which run the callback although
  // they change nothing: 2 + 1 + 2 = 5.
  EXPECT_EQ(calls, 5);
  h.SetMessages({});
  EXPECT_FALSE(h.GetLastMessage());
}

TEST(SessionStore, ConcurrentWritersAndQueueLoseNothing) {
  test::TempDir dir;
  SessionManager store(dir.path());
  auto s = store.CreateSessionWithID("s_race");
  store.SaveOnChange(s);
  MessageQueue queue(store);
  // 8 x 250 = 2000 messages must all be in the file, and the 200 queued ones must come out once
  // and in order.
  constexpr int kThreads = 8, kEach = 250, kQueued = 200;
  std::atomic<bool> done{false};
  // Needs no lock: the drainer alone appends until it is joined, and the main thread only after
  // that.
  std::vector<std::string> drained;
  std::thread drainer([&] {
    while (!done.load()) {
      for (auto& m : queue.DrainQueuedMessages("s_race")) drained.push_back(m.Text);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread enqueuer([&] {
    // An ASSERT in a thread only leaves this lambda; the test goes on, and the number of drained
    // messages then falls short.
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(queue.EnqueueUserMessage("s_race", "", fmt::format("q{}", i), "cli"));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) s->StateHandler().AddMessage(Msg("user", fmt::format("{}-{}", t, i)));
    });
  }
  for (auto& w : writers) w.join();
  enqueuer.join();
  // Set only after the enqueuer has ended, so the drainer stays active throughout. A message
  // queued after its last pass is taken by the drain below.
  done = true;
  drainer.join();
  for (auto& m : queue.DrainQueuedMessages("s_race")) drained.push_back(m.Text);
  store.Flush();  // the session's writer saves in the background

  auto file = DecodeSessionData(Slurp(dir / "s_race.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Messages.size(), size_t{kThreads * kEach});
  EXPECT_TRUE(file->MessageQueue.empty());
  ASSERT_EQ(drained.size(), size_t{kQueued});
  // Order holds across drains, because one thread queues and each drain takes out all that wait.
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(drained[static_cast<size_t>(i)], fmt::format("q{}", i));
}

TEST(SessionStore, FileAlwaysParsesWhenTheWriterIsKilled) {
  test::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // Made after the fork, since a fork copies only the calling thread and a background thread
      // of a store would be missing in the child.
      SessionManager store(dir.path());
      auto s = store.CreateSessionWithID("s_kill");
      for (int i = 0;; ++i) {
        s->StateHandler().AddMessage(Msg("user", std::string(2000, static_cast<char>('a' + i % 26))));
        (void)store.Save("s_kill");
        // Sent after the third save, which is why the parent can ask for at least 3 messages.
        if (i == 2) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until that byte comes. As the parent has closed its own write end, a child that dies
    // early gives 0 here instead of a wait without end.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer died early";
    ::close(ready[0]);
    // Delays of 0, 7, 14, 21, 28, 5 ms and so on, different in each of the 20 rounds, move the
    // kill to different points of the child's loop.
    std::this_thread::sleep_for(std::chrono::milliseconds((round * 7) % 30));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto d = DecodeSessionData(Slurp(dir / "s_kill.json"));
    ASSERT_TRUE(d) << "round " << round << ": " << d.error().message();
    EXPECT_EQ(d->ID, "s_kill");
    EXPECT_GE(d->Messages.size(), 3u);
  }
}

TEST(SessionStore, AKillDuringAutoSavesLeavesEveryFileWholeAndAtLeastItsLastCompletedSave) {
  test::TempDir dir;
  for (int round = 0; round < 10; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      SessionManager store(dir.path());
      std::vector<SessionPtr> sessions{store.CreateSessionWithID("s_a"), store.CreateSessionWithID("s_b")};
      for (auto& s : sessions) store.SaveOnChange(s);
      // Counts from 1, so that after pass i each session has i messages.
      for (uint32_t i = 1;; ++i) {
        for (auto& s : sessions)
          s->StateHandler().AddMessage(Msg("user", std::string(3000, static_cast<char>('a' + i % 26))));
        // Every few messages a save completes; its count goes to the parent.
        if (i % 4 == 0) {
          // Flush comes before the report: the count sent is already saved in both files, so the
          // parent can use it as a lower bound.
          store.Flush();
          (void)!::write(report[1], &i, sizeof i);
        }
      }
    }
    ::close(report[1]);
    uint32_t last = 0;
    ASSERT_EQ(::read(report[0], &last, sizeof last), static_cast<ssize_t>(sizeof last)) << "the writer died early";
    std::this_thread::sleep_for(std::chrono::milliseconds((round * 7) % 40));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Reads the counts left in the pipe until its end. This needs both write ends closed, the
    // parent's by close and the child's by its death, or the last read would block.
    for (uint32_t n = 0; ::read(report[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) last = n;
    ::close(report[0]);
    for (const char* id : {"s_a", "s_b"}) {
      auto d = DecodeSessionData(Slurp(dir / (std::string(id) + ".json")));
      ASSERT_TRUE(d) << "round " << round << " " << id << ": " << d.error().message();
      // A background save may have gone further than the last reported Flush, so more messages are
      // fine and fewer are a loss.
      EXPECT_GE(d->Messages.size(), last) << "round " << round << " " << id;
    }
    // Each round must start without files: messages loaded from the round before would raise the
    // counts and could hide a lost save.
    for (const char* id : {"s_a", "s_b"}) std::filesystem::remove(dir / (std::string(id) + ".json"));
  }
}

}  // namespace
}  // namespace quorvane::agent::session
