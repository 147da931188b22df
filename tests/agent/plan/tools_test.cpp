// The task tools as the model reaches them, through the tool executor, and the shared
// scratchpad.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/plan/plan_manager.hpp"
#include "agent/plan/scratchpad.hpp"
#include "agent/plan/task_tools.hpp"
#include "agent/session/emitter.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "host/native_host.hpp"
#include "platform/fs.hpp"
#include "protocol/context_values.hpp"
#include "support/fixtures.hpp"
#include "support/scripted_provider.hpp"
#include "tools/executor.hpp"

namespace quorvane::agent::plan {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The events the tools announce, in the order they arrive.
class Events {
 public:
  // Each event is stored as its name, a space and its JSON, with "{}" for an event without a
  // payload. The lock is needed because the listener and the waiting test may run on different
  // threads.
  explicit Events(session::EventEmitter& e) {
    e.Subscribe([this](const session::Event& ev) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::string(session::EventTypeName(ev.Type)) + " " +
                      (ev.Payload ? base::json::Dump(*ev.Payload) : std::string("{}")));
      cv_.notify_all();
    });
  }
  // Returns a copy once n events have arrived or ten seconds have passed. A timeout is no failure
  // here, so the caller has to check the count.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The constructor body runs after the members are initialized, although they are declared below
// it. The tools hold plain pointers to plans_ and emitter_, and exec_ takes over the tools; being
// declared last, it is destroyed before the objects they point to.
class TaskToolsTest : public ::testing::Test {
 protected:
  TaskToolsTest() {
    for (auto& t : NewTaskTools({.plans = &plans_, .events = &emitter_, .provider = provider_, .model = "m-sum"})) {
      EXPECT_TRUE(exec_.RegisterTool(std::move(t)));
    }
  }

  // "ok: <text>" or "error: <text>", as the model reads the call.
  std::string Call(const std::string& tool, const std::string& args, const std::string& session = "s_1") {
    // The session travels in the context and not in the arguments, so a tool picks its plan
    // without the model naming one.
    auto ctx = protocol::WithSessionID(base::Context::Background(), session);
    // The arguments go in as raw text, which lets a test send something that is not JSON.
    auto r = exec_.Execute(ctx, tool, base::RawJson{args});
    return r ? "ok: " + *r : "error: " + r.error().message();
  }
  // Reads the plan directly from the manager, bypassing the tools. The result is not checked, so
  // the session id must be a valid one.
  std::vector<TaskItem> Tasks(const std::string& session = "s_1") { return (*plans_.ForSession(session))->GetTasks(); }

  test::TempDir home_{"qv-task-tools"};
  PlanManager plans_{{.sessions_dir = home_.path() / "sessions"}};
  session::EventEmitter emitter_;
  // Shared with the tools, so a test can queue replies and read the requests while they use it.
  std::shared_ptr<test::ScriptedProvider> provider_ = std::make_shared<test::ScriptedProvider>();
  tools::NativeExecutor exec_{tools::ExecutorDeps{.host = host::NewNativeHost(home_.path().string())}};
};

TEST_F(TaskToolsTest, CallsAndAnswers) {
  struct Case {
    std::string tool;
    std::string args;
    std::string answer;
  };
  // The calls run in order on one plan, and later answers depend on earlier ones. The two refused
  // create calls use up no id, so after task 2 is deleted the highest is 3 and the next is 4. Key
  // names match without regard to case and unknown keys are ignored, but a number given as text is
  // refused.
  const std::vector<Case> cases = {
      {"create_task", R"({"title":"Login form"})", "ok: ✅ Task created with ID: 1"},
      {"create_task", R"({})", "ok: ✅ Task created with ID: 2"},  // no title: an empty one
      {"create_task", R"({"TITLE":"Api","priority":2,"dependencies":["1"],"extra":true})",
       "ok: ✅ Task created with ID: 3"},
      {"create_task", R"({"title":"x","priority":"2"})", "error: invalid arguments: priority: expected integer"},
      {"create_task", R"(not json)", "error: invalid arguments: invalid character 'o' in literal null (expecting 'u')"},
      {"add_subtask", R"({"task_id":"1","title":"fields"})", "ok: ✅ Subtask 'fields' added to parent task 1."},
      {"add_subtask", R"({"task_id":"9","title":"x"})", "error: parent task 9 not found"},
      {"update_task", R"({"task_id":"9"})", "error: task 9 not found"},
      {"update_task", R"({"task_id":"1","priority":0,"preconditions":[]})", "ok: ✅ Task 1 updated."},
      {"delete_task", R"({"task_id":"2"})", "ok: ✅ Task 2 deleted."},
      {"delete_task", R"({"task_id":"2"})", "error: task 2 not found"},
      {"create_task", R"({"title":"after delete"})", "ok: ✅ Task created with ID: 4"},
      {"complete_task", R"({"task_id":"9","output":"x"})", "error: task 9 not found"},
      {"complete_task", R"({"task_id":"1","output":"done it"})", "ok: ✅ Task 1 marked as complete."},
      {"list_tasks", R"({"filter":"nothing"})", "ok: Current tasks (Filter: nothing):\nnull"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.tool, c.args), c.answer) << c.tool << " " << c.args;

  auto t = Tasks();
  // Tasks 1, 3 and 4 are left.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Status, "done");
  EXPECT_EQ(t[0].Column, "done");
  EXPECT_EQ(t[0].Output, "done it");
  EXPECT_EQ(t[0].Subtasks.size(), 1u);
  // Index 1 is the task with id 3, since 2 was deleted. Its dependency, task 1, is complete, and
  // it was given priority 2 while task 4 was given none, so next_task recommends it below.
  EXPECT_EQ(t[1].Title, "Api");
  EXPECT_EQ(t[1].Priority, 2);
  EXPECT_EQ(t[1].Dependencies, std::vector<std::string>{"1"});
  EXPECT_EQ(t[1].CreatedBy, "agent");

  // list_tasks prints the plan file's form; arguments that do not decode list all.
  EXPECT_EQ(Call("list_tasks", R"({"filter":"done"})"),
            "ok: Current tasks (Filter: done):\n" + base::json::Dump(ToJson(std::vector<TaskItem>{t[0]}), 2));
  // Unlike create_task, which refuses arguments it cannot decode, list_tasks falls back to no
  // filter.
  EXPECT_EQ(Call("list_tasks", "{oops"), "ok: Current tasks (Filter: ):\n" + base::json::Dump(ToJson(t), 2));
  EXPECT_EQ(Call("list_tasks", "{}", "s_empty"), "ok: Current tasks (Filter: ):\n[]");
  // next_task: the runnable task, else a plain answer.
  EXPECT_EQ(Call("next_task", "ignored"), "ok: Next recommended task:\n" + base::json::Dump(ToJson(t[1]), 2));
  // Having nothing to run is an ordinary answer for the model and not a failed call.
  EXPECT_EQ(Call("next_task", "{}", "s_empty"),
            "ok: No runnable tasks found in the plan. Consider creating one or updating dependencies.");
}

TEST_F(TaskToolsTest, UpdateTaskKeepsWhatItIsNotGiven) {
  ASSERT_EQ(Call("create_task", R"({"title":"t","description":"d","priority":3,"preconditions":["a"],
                                    "expected_outcome":"e"})"),
            "ok: ✅ Task created with ID: 1");
  // Set through the plan, so the test can see that an update by the tool leaves the column alone.
  ASSERT_TRUE((*plans_.ForSession("s_1"))->SetColumn("1", "review"));
  // null counts as not given: priority stays 3 and the precondition stays.
  EXPECT_EQ(Call("update_task", R"({"task_id":"1","priority":null,"preconditions":null})"), "ok: ✅ Task 1 updated.");
  auto t = Tasks()[0];
  EXPECT_EQ(t.Title, "t");
  EXPECT_EQ(t.Description, "d");
  EXPECT_EQ(t.Priority, 3);
  EXPECT_EQ(t.Preconditions, std::vector<std::string>{"a"});
  EXPECT_EQ(t.ExpectedOutcome, "e");
  EXPECT_EQ(t.Column, "review");
  // Zero and an empty list are real values, so they overwrite: priority goes from 3 to 0 and the
  // preconditions are cleared.
  EXPECT_EQ(Call("update_task", R"({"task_id":"1","title":"T","priority":0,"preconditions":[]})"),
            "ok: ✅ Task 1 updated.");
  t = Tasks()[0];
  EXPECT_EQ(t.Title, "T");
  EXPECT_EQ(t.Priority, 0);
  EXPECT_TRUE(t.Preconditions.empty());
}

TEST_F(TaskToolsTest, EachCallWorksOnItsOwnSessionsPlan) {
  // Ids are counted per plan, so both sessions get a task 1.
  EXPECT_EQ(Call("create_task", R"({"title":"mine"})", "s_a"), "ok: ✅ Task created with ID: 1");
  EXPECT_EQ(Call("create_task", R"({"title":"theirs"})", "s_b"), "ok: ✅ Task created with ID: 1");
  EXPECT_EQ(Tasks("s_a")[0].Title, "mine");
  EXPECT_EQ(Tasks("s_b")[0].Title, "theirs");
  EXPECT_TRUE(fs::exists(home_.path() / "sessions" / "s_a" / "plan.json"));
  // A call without a session works on the main plan.
  ASSERT_TRUE(plans_.SetMainSessionID("s_b"));
  // Executed directly because Call puts a session id into the context each time.
  auto r = exec_.Execute(base::Context::Background(), "list_tasks", base::RawJson{"{}"});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("theirs"), std::string::npos);
  // The missing title would be accepted, so the error comes from the session id alone.
  EXPECT_EQ(Call("create_task", "{}", "../x"), "error: invalid session id \"../x\"");
}

TEST_F(TaskToolsTest, TaskEventsAndSummaries) {
  // Subscribed before the first call, so the events of the created tasks are seen too.
  Events events(emitter_);
  ASSERT_EQ(Call("create_task", R"({"title":"A"})"), "ok: ✅ Task created with ID: 1");
  ASSERT_EQ(Call("create_task", R"({"title":"B"})"), "ok: ✅ Task created with ID: 2");
  ASSERT_EQ(Call("create_task", R"({"title":"C"})"), "ok: ✅ Task created with ID: 3");
  // 500 bytes: no summary request; 501: one, whose reply is the event's summary; a
  // failed request keeps the output. The plan keeps the whole output each time.
  const std::string exact(500, 'x'), over(501, 'y'), failing(600, 'z');
  // The replies are used up in order: the 501-byte output gets the summary and the 600-byte one
  // gets the error. If the 500-byte output sent a request, it would take the first reply and shift
  // the rest.
  provider_->AddReply({.Content = "Short summary."});
  provider_->AddError(base::Error("rate limited"));
  ASSERT_EQ(Call("complete_task", Json{{"task_id", "1"}, {"output", exact}}.dump()), "ok: ✅ Task 1 marked as complete.");
  ASSERT_EQ(Call("complete_task", Json{{"task_id", "2"}, {"output", over}}.dump()), "ok: ✅ Task 2 marked as complete.");
  ASSERT_EQ(Call("complete_task", Json{{"task_id", "3"}, {"output", failing}}.dump()), "ok: ✅ Task 3 marked as complete.");
  // A refused completion announces nothing and asks for no summary; the counts of two requests and
  // six events below depend on that.
  EXPECT_EQ(Call("complete_task", R"({"task_id":"9","output":"x"})"), "error: task 9 not found");

  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Model, "m-sum");
  ASSERT_EQ(requests[0].Messages.size(), 2u);
  EXPECT_EQ(requests[0].Messages[0].Role, "system");
  EXPECT_EQ(requests[0].Messages[0].Content,
            "Summarize the technical output of the completed task into 2-3 concise sentences for a Telegram "
            "notification. Focus on what was achieved.");
  EXPECT_EQ(requests[0].Messages[1].Content, over);
  // The summary goes into the event, while the plan keeps all 501 bytes.
  EXPECT_EQ(Tasks()[1].Output, over);

  // Three tasks started and three finished.
  auto seen = events.Wait(6);
  std::vector<std::string> task_events;
  for (const auto& e : seen) {
    if (e.starts_with("task_")) task_events.push_back(e);
  }
  ASSERT_EQ(task_events.size(), 6u);
  // Sorting puts "task_finished" before "task_started", and within each the payload begins with
  // the id. Indexes 0 to 2 are therefore the finished tasks 1 to 3, and index 3 is the start of
  // task 1.
  std::sort(task_events.begin(), task_events.end());  // one listener task per event: any order
  auto finished = [](const std::string& id, const std::string& title, const std::string& summary) {
    return "task_finished " + base::json::Dump(Json{{"id", id}, {"title", title}, {"summary", summary}});
  };
  EXPECT_EQ(task_events[0], finished("1", "A", exact));
  EXPECT_EQ(task_events[1], R"(task_finished {"id":"2","title":"B","summary":"Short summary."})");
  EXPECT_EQ(task_events[2], finished("3", "C", failing));
  EXPECT_EQ(task_events[3], R"(task_started {"id":"1","title":"A"})");
}

// ------------------------------------------------------------------ scratchpad

TEST(Scratchpad, NotesAndSummary) {
  test::TempDir ws("qv-pad");
  auto pad = NewScratchpadManager(ws.path());
  ASSERT_TRUE(pad);
  EXPECT_EQ((*pad)->GetSummary(), "(No notes in scratchpad)");
  ASSERT_TRUE((*pad)->WriteNote("b", "second"));
  ASSERT_TRUE((*pad)->WriteNote("a", "first"));
  // Writing to an existing name replaces the note, so three writes leave two notes.
  ASSERT_TRUE((*pad)->WriteNote("b", "second again"));
  ws.Write(".quorvane/scratchpad/notes.txt", "not a note");
  // A folder with a note's ending, and next to it a link to a file outside the scratchpad.
  // Together with notes.txt, which has the wrong ending, neither may show up among the notes.
  fs::create_directories(ws.path() / ".quorvane/scratchpad/dir.md");
  fs::create_symlink(ws.path() / "outside.md", ws.path() / ".quorvane/scratchpad/link.md");
  ws.Write("outside.md", "secret");

  auto notes = (*pad)->ReadNotes();
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  // The keys are file names, so the note "b" is found as "b.md".
  const std::string& b = notes->at("b.md");
  // The time in the first line changes from run to run, so just the text around it is checked.
  EXPECT_TRUE(b.starts_with("<!-- Last Updated: ")) << b;
  EXPECT_TRUE(b.ends_with(" -->\nsecond again")) << b;
  EXPECT_EQ(*platform::FileMode(ws.path() / ".quorvane/scratchpad/b.md") & 0777, 0644u);
  // The notes come in order of their names and not of their writing: "b" was written first but
  // follows "a".
  EXPECT_EQ((*pad)->GetSummary(), "=== SHARED SCRATCHPAD ===\n\n### a.md\n" + notes->at("a.md") + "\n\n### b.md\n" + b + "\n");

  for (const char* bad : {"../x", "a/b", "a\\b", ".", "..", ""}) {
    auto st = (*pad)->WriteNote(bad, "x");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), std::string("invalid note name ") + base::Quote(bad));
  }
  // "../x" would have ended up here, one level above the scratchpad folder.
  EXPECT_FALSE(fs::exists(ws.path() / ".quorvane" / "x.md"));

  ASSERT_TRUE((*pad)->Cleanup());
  EXPECT_EQ((*pad)->GetSummary(), "(No notes in scratchpad)");

  // A folder that cannot be made: no scratchpad.
  ws.Write("file", "x");
  // The workspace path is a regular file, so no folder can be made below it.
  auto none = NewScratchpadManager(ws.path() / "file");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("failed to create scratchpad dir: ")) << none.error().message();
}

TEST(Scratchpad, ThePromptCarriesAtMostSixteenKibibytes) {
  const std::string small = "=== SHARED SCRATCHPAD ===\nshort";
  EXPECT_EQ(ScratchpadForPrompt(small), small);
  std::string exact(kScratchpadPromptLimit, 'x');
  // A text of exactly the limit is passed on whole; cutting begins one byte later.
  EXPECT_EQ(ScratchpadForPrompt(exact), exact);
  // A two-byte letter across the limit is not split.
  std::string big = std::string(kScratchpadPromptLimit - 1, 'x') + "é" + std::string(100, 'y');
  // The "é" takes the last byte within the limit and the first one after it, so the cut moves back
  // by one and the letter is dropped whole. The notice is added after the cut and names the tool
  // that reads the rest.
  EXPECT_EQ(ScratchpadForPrompt(big),
            std::string(kScratchpadPromptLimit - 1, 'x') + "\n... (scratchpad truncated; call read_scratchpad)");
}

// A scratchpad folder or note that a repository carries as a link is never written,
// read or emptied through: not the workspace's own AGENTS.md (".." inside the
// workspace), not another project's.
TEST(Scratchpad, LinksAreNotFollowed) {
  test::TempDir other("qv-pad-other");
  other.Write("AGENTS.md", "OTHER");
  struct Case {
    const char* name;
    // Decides what Cleanup must do below: fail when the folder is the link, succeed when a single
    // note is.
    bool folder;  // the folder itself is the link: nothing in it is emptied either
    std::function<void(const fs::path&)> plant;
  };
  // Relative targets resolve from where the link lies: ".." from .quorvane is the workspace
  // itself, and "../../AGENTS.md" from the scratchpad is the workspace's own file.
  const Case cases[] = {
      {"folder to the workspace", true, [](const fs::path& ws) { fs::create_directory_symlink("..", ws / ".quorvane/scratchpad"); }},
      {"folder to another project", true,
       [&](const fs::path& ws) { fs::create_directory_symlink(other.path(), ws / ".quorvane/scratchpad"); }},
      {"note to a file of the workspace", false,
       [](const fs::path& ws) {
         fs::create_directories(ws / ".quorvane/scratchpad");
         fs::create_symlink("../../AGENTS.md", ws / ".quorvane/scratchpad/AGENTS.md");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh workspace for each case, so no link from an earlier case is left in it.
    test::TempDir ws("qv-pad-link");
    ws.Write("AGENTS.md", "ORIGINAL");
    fs::create_directories(ws.path() / ".quorvane");
    c.plant(ws.path());
    ScratchpadManager pad(ws.path());
    // The note name gets ".md" added, which makes it AGENTS.md. Written through any of the three
    // links, it would replace the text of one of the two real files.
    EXPECT_FALSE(pad.WriteNote("AGENTS", "PWNED"));
    auto notes = pad.ReadNotes();
    // Both an error and an empty result are accepted; what matters is that no linked text comes
    // back as a note.
    EXPECT_TRUE(!notes || notes->empty());
    EXPECT_EQ(pad.Cleanup().has_value(), !c.folder);
    // Checked after Cleanup, so the write and the emptying are both covered.
    EXPECT_EQ(ws.Read("AGENTS.md"), "ORIGINAL");
    EXPECT_EQ(other.Read("AGENTS.md"), "OTHER");
  }
}

}  // namespace
}  // namespace quorvane::agent::plan
