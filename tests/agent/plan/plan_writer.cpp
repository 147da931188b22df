// Writes a plan file over and over until it is killed; says "ready" once the first
// write is done. The plan crash test kills it at random moments.
#include <cstdio>
#include <string>

#include "agent/plan/task_plan.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  quorvane::agent::plan::TaskPlan plan(argv[1], {});
  bool told = false;
  for (int round = 0;; ++round) {
    std::vector<quorvane::agent::plan::TaskItem> tasks;
    // A few hundred kilobytes, so a write takes long enough to be caught in the middle.
    for (int i = 0; i < 400 + round % 7; ++i) {
      tasks.push_back({.ID = std::to_string(i + 1),
                       .Title = "task " + std::to_string(i),
                       .Description = std::string(600, static_cast<char>('a' + (round + i) % 26)),
                       .Status = "pending"});
    }
    if (!plan.SetPlan(std::move(tasks))) return 1;
    if (!told) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
      told = true;
    }
  }
}
