/*
 * Drives a UI model on the test's own thread against scripted doubles. A test sends key names or
 * text, which become key messages for the stepper. The model then calls the agent double, which
 * records the prompt and runs the test's script or a canned answer. Updates go back through the
 * sink, and the test reads the resulting history blocks.
 */
#include "harness.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "tui/kit/text.hpp"

namespace quorvane::test {

using tui::kit::Key;
using tui::kit::KeyType;

// Ids count up from the present list size, so the first task of an empty plan gets "1".
base::Result<std::string> FakePlan::AddTask(const std::string& title, const std::string&) {
  std::string id = std::to_string(tasks.size() + 1);
  tasks.push_back({id, title, "pending"});
  return id;
}

base::Status FakePlan::UpdateTaskStatus(const std::string& id, const std::string& status) {
  for (auto& t : tasks) {
    if (t.ID == id) {
      t.Status = status;
      return base::Ok();
    }
  }
  return base::Fail("task ID '" + id + "' not found");
}

base::Status FakePlan::RemoveTask(const std::string& id) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const tui::PlanTask& t) { return t.ID == id; });
  if (it == tasks.end()) return base::Fail("task ID '" + id + "' not found");
  tasks.erase(it);
  return base::Ok();
}

base::Status FakeAgent::Chat(const base::Context&, const tui::ChatPrompt& prompt, const tui::ChatSink& sink) {
  // Recorded before the script runs, so the prompt is there even while a script blocks.
  prompts.push_back(prompt);
  if (script) return script(prompt, sink);
  sink(tui::ChatMessageUpdate{"assistant", "Hello"});
  // Each update carries the whole text so far, not just the added part.
  sink(tui::ChatMessageUpdate{"assistant", "Hello world"});
  return base::Ok();
}

Key KeyNamed(const std::string& name) {
  static const std::pair<const char*, KeyType> kNamed[] = {
      {"enter", KeyType::kEnter}, {"tab", KeyType::kTab},   {"esc", KeyType::kEsc},
      {"space", KeyType::kSpace}, {"up", KeyType::kUp},     {"down", KeyType::kDown},
      {"left", KeyType::kLeft},   {"right", KeyType::kRight}, {"backspace", KeyType::kBackspace},
      {"pgup", KeyType::kPgUp},   {"pgdown", KeyType::kPgDown}};
  std::string rest = name;
  Key k;
  // Matches one byte after the prefix: "ctrl+c" gives kCtrl with text "c".
  if (base::StartsWith(rest, "ctrl+") && rest.size() == 6) return Key{.type = KeyType::kCtrl, .text = rest.substr(5)};
  if (base::StartsWith(rest, "alt+")) {
    k.alt = true;
    rest = rest.substr(4);
  }
  // Tested after alt, so "alt+shift+tab" sets both flags and leaves "tab" for the table.
  if (base::StartsWith(rest, "shift+")) {
    k.shift = true;
    rest = rest.substr(6);
  }
  for (auto [n, t] : kNamed) {
    if (rest == n) {
      k.type = t;
      return k;
    }
  }
  // A name outside the table is typed text, kept whole.
  k.type = KeyType::kRune;
  k.text = rest;
  return k;
}

UiHarness::UiHarness(bool with_agent, int width, int height) {
  store = std::make_shared<config::Store>(dir / "settings.json", config::Settings{});
  if (with_agent) agent = std::make_shared<FakeAgent>();
  // The settings callback holds this harness's address, so the harness must stay in place while
  // the model lives. Without an agent the model gets a null one and the lab model name.
  model = tui::NewModel("/work/project", with_agent ? "test-model" : std::string(tui::kLabModelName), chan, agent,
                        {.open_settings = [this] { return store; }, .version = "dev"});
  model->SettingsStore = store;
  stepper = std::make_unique<tui::kit::Stepper>(*model);
  stepper->Start();
  // A width of 0 leaves the model without any size message.
  if (width > 0) Send(tui::kit::WindowSize{width, height});
}

void UiHarness::Type(const std::string& text) {
  tui::kit::ForEachGrapheme(text, [&](const tui::kit::Grapheme& g) {
    // Key is the harness's method here, not the key type. A space goes by name because KeyNamed
    // would turn " " into plain text.
    Key(std::string(g.text) == " " ? "space" : std::string(g.text));
  });
}

std::string UiHarness::LastText() const {
  // Newest first, passing over blocks of other types; with no text block the result is empty.
  for (auto it = model->Blocks.rbegin(); it != model->Blocks.rend(); ++it) {
    if ((*it)->Type == tui::BlockType::kText) return (*it)->Content;
  }
  return "";
}

}  // namespace quorvane::test
