#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "protocol/todo.hpp"
#include "round_trip.hpp"

using namespace quorvane::protocol;
using quorvane::protocol::testing::RoundTrip;

namespace {

// Items "task 1".."task n" with the given statuses.
std::vector<Todo> Items(const std::vector<std::string>& statuses) {
  std::vector<Todo> out;
  for (size_t i = 0; i < statuses.size(); ++i) out.push_back(Todo{"task " + std::to_string(i + 1), statuses[i]});
  return out;
}

std::vector<std::string> Repeat(const std::string& s, size_t n) { return std::vector<std::string>(n, s); }

std::vector<std::string> With(std::vector<std::string> v, std::initializer_list<std::pair<size_t, std::string>> at) {
  for (auto& [pos, s] : at) v[pos - 1] = s;
  return v;
}

}  // namespace

TEST(Todo, StatusNormalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"done", "completed"},        {" Done ", "completed"},      {"COMPLETED", "completed"},
      {"current", "current"},       {"Running", "current"},       {"in-progress", "current"},
      {"in_progress", "current"},   {"skipped", "cancelled"},     {"canceled", "cancelled"},
      {"cancelled", "cancelled"},   {"pending", "pending"},       {"", "pending"},
      {"blocked", "pending"},       {"in progress", "pending"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeTodoStatus(in), want) << "input '" << in << "'";
}

TEST(Todo, ListNormalisationTrimsAndDropsUnknownPriorities) {
  std::vector<Todo> in = {{"  write tests \n", " Done ", " HIGH ", true}, {"b", "x", "urgent"}, {"c", "", "Low"}};
  std::vector<Todo> want = {{"write tests", "completed", "high", true}, {"b", "pending", ""}, {"c", "pending", "low"}};
  EXPECT_EQ(NormalizeTodoList(in), want);
  EXPECT_TRUE(NormalizeTodoList({}).empty());
}

TEST(Todo, ViewCases) {
  struct Case {
    const char* name;
    std::vector<Todo> prev, cur;
    std::string mode;
    size_t first, last;      // shown window, 1-based (full view: whole list)
    std::set<size_t> marked; // positions marked changed in a compact view
    int64_t before, after, changed;
  };
  const auto p5 = Repeat("pending", 5);
  const auto p10 = Repeat("pending", 10);
  std::vector<Todo> edited = Items(p5);
  edited[1].Text = "task 2 reworded";
  std::vector<Todo> reprioritised = Items(p5);
  reprioritised[3].Priority = "high";
  std::vector<Todo> same_priority_case = Items(p5);
  for (auto& t : same_priority_case) t.Priority = "medium";
  std::vector<Todo> upper_priority_case = same_priority_case;
  for (auto& t : upper_priority_case) t.Priority = " MEDIUM";

  const Case cases[] = {
      {"one change in the middle", Items(p5), Items(With(p5, {{3, "done"}})), "compact", 2, 4, {3}, 1, 1, 1},
      {"first of three", Items(Repeat("pending", 3)), Items({"current", "pending", "pending"}), "compact", 1, 2, {1}, 0, 1, 1},
      {"last of three", Items(Repeat("pending", 3)), Items({"pending", "pending", "done"}), "compact", 2, 3, {3}, 1, 0, 1},
      {"window covers two items", Items(Repeat("pending", 2)), Items({"done", "pending"}), "full", 1, 2, {}, 0, 0, 1},
      {"second and ninth of ten", Items(p10), Items(With(p10, {{2, "done"}, {9, "current"}})), "full", 1, 10, {}, 0, 0, 2},
      {"third and fifth of ten", Items(p10), Items(With(p10, {{3, "done"}, {5, "current"}})), "compact", 2, 6, {3, 5}, 1, 4, 2},
      {"priority change counts", Items(p5), reprioritised, "compact", 3, 5, {4}, 2, 0, 1},
      {"text edited", Items(p5), edited, "full", 1, 5, {}, 0, 0, 1},
      {"item added", Items(p5), Items(Repeat("pending", 6)), "full", 1, 6, {}, 0, 0, 1},
      {"item removed", Items(p5), Items(Repeat("pending", 4)), "full", 1, 4, {}, 0, 0, 0},
      {"all terminal", Items(With(p5, {{5, "done"}})), Items({"done", "skipped", "done", "done", "done"}), "full", 1, 5, {}, 0, 0, 4},
      {"nothing changed", Items(p5), Items(p5), "full", 1, 5, {}, 0, 0, 0},
      {"status spellings are equal", Items(With(p5, {{2, " Done "}})), Items(With(p5, {{2, "completed"}})), "full", 1, 5, {}, 0, 0, 0},
      {"priority case ignored", same_priority_case, upper_priority_case, "full", 1, 5, {}, 0, 0, 0},
      {"first checklist", {}, Items({"pending", "current", "done"}), "full", 1, 3, {}, 0, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TodoView v = CalculateTodoView(c.prev, c.cur);
    EXPECT_EQ(v.Mode, c.mode);
    EXPECT_EQ(v.HiddenBefore, c.before);
    EXPECT_EQ(v.HiddenAfter, c.after);
    EXPECT_EQ(v.Changed, c.changed);
    auto norm = NormalizeTodoList(c.cur);
    ASSERT_EQ(v.Todos.size(), c.last - c.first + 1);
    for (size_t pos = c.first; pos <= c.last; ++pos) {
      Todo want = norm[pos - 1];
      if (c.mode == "compact") want.Changed = c.marked.count(pos) > 0;
      EXPECT_EQ(v.Todos[pos - c.first], want) << "position " << pos;
    }
  }
}

TEST(Todo, EmptyCurrentListGivesAnEmptyFullView) {
  TodoView v = CalculateTodoView(Items({"pending"}), {});
  EXPECT_EQ(v, TodoView{.Mode = "full"});
  EXPECT_EQ(Encode(v), R"({"mode":"full","todos":null})");
}

TEST(Todo, FullViewKeepsIncomingChangedFlags) {
  auto cur = Items({"done", "pending"});
  cur[1].Changed = true;
  TodoView v = CalculateTodoView(Items({"pending", "pending"}), cur);
  ASSERT_EQ(v.Mode, "full");
  EXPECT_FALSE(v.Todos[0].Changed);
  EXPECT_TRUE(v.Todos[1].Changed);
}

TEST(Todo, Goldens) {
  RoundTrip(Todo{}, R"({"text":"","status":""})");
  RoundTrip(Todo{"ship it", "current", "high", true}, R"({"text":"ship it","status":"current","priority":"high","changed":true})");
  RoundTrip(TodoView{.Mode = "full"}, R"({"mode":"full","todos":null})");
  RoundTrip(TodoView{"compact", {{"a", "completed", "", true}, {"b", "pending"}}, 1, 2, 1},
            R"({"mode":"compact","todos":[{"text":"a","status":"completed","changed":true},{"text":"b","status":"pending"}],)"
            R"("hidden_before":1,"hidden_after":2,"changed":1})");
}
