/*
 * Runs the workflow engine against scripted executors and compares the prompts and commands they
 * received with the run's record and error. Steps go in through Def, the engine expands variables
 * and command spans in each action, and the agent's numbered replies show up in later prompts.
 * Sub-steps of a parallel step may reach the agent at the same time, so it locks its list, while
 * the command fake serves only sequential steps and has no lock.
 */
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "workflow/engine.hpp"

namespace quorvane::workflow {
namespace {

// Answers each prompt by a rule and records what it was asked.
class ScriptedAgent : public AgentExecutor {
 public:
  // The lock keeps the append and the count together, so a reply's number is its prompt's place in
  // the list: the second prompt gets "out2". A failing prompt is recorded first and uses up a
  // number too.
  base::Result<std::string> Execute(const base::Context&, const std::string& prompt) override {
    std::lock_guard lock(mu);
    prompts.push_back(prompt);
    if (prompt.find("FAIL") != std::string::npos) return base::Fail("agent broke");
    return "out" + std::to_string(prompts.size());
  }
  std::mutex mu;
  std::vector<std::string> prompts;
};

class ScriptedCommands : public CommandExecutor {
 public:
  // Recording comes before the outcome is chosen, so commands that fail or print nothing are also
  // listed in ran.
  base::Result<std::string> Execute(const base::Context&, const std::string& command) override {
    ran.push_back(command);
    if (command == "bad") return base::Fail("exit status 1");
    if (command == "quiet") return std::string();
    return "<" + command + ">";
  }
  std::vector<std::string> ran;
};

// With commands left false, a command span in the action makes the step fail instead of running.
WorkflowStep Agent(std::string id, std::string action, bool commands = false) {
  return WorkflowStep{.id = std::move(id), .action = std::move(action), .type = "agent", .allow_command_injection = commands};
}

WorkflowDefinition Def(std::vector<WorkflowStep> steps) {
  WorkflowDefinition d;
  d.name = "demo";
  d.steps = std::move(steps);
  return d;
}

TEST(WorkflowEngine, StepsChainThroughVariables) {
  ScriptedAgent agent;
  Engine engine(agent);
  auto out = engine.Execute(base::Context::Background(),
                            Def({Agent("a", "first {{input}}"), Agent("b", "second"),
                                 Agent("c", "third {{last_output}} {{step.a.output}} {{missing}}")}),
                            {{"input", "task !`rm -rf x` {{last_output}}"}}, CommandTrust::kTrusted);
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.record.history.size(), 3u);
  for (const auto& h : out.record.history) EXPECT_EQ(h.status, "success");
  // The input's span and placeholder stay text: values are not searched again.
  EXPECT_EQ(agent.prompts[0], "first task !`rm -rf x` {{last_output}}");
  // Step a answered out1 and b answered out2, so here last_output is b's reply while step.a.output
  // still reaches back to a's. A name with no value stays in the text as written.
  EXPECT_EQ(agent.prompts[2], "third out2 out1 {{missing}}");
  EXPECT_EQ(out.record.variables.at("last_output"), "out3");
  EXPECT_EQ(out.record.variables.at("step.b.output"), "out2");
  EXPECT_EQ(out.record.workflow_id, "demo");
}

TEST(WorkflowEngine, FailuresStopTheRun) {
  struct Case {
    const char* what;
    WorkflowStep step;
    bool with_commands;
    const char* error;
  };
  // This step has no action; its type alone must make the engine refuse it.
  WorkflowStep user{.id = "u", .type = "user_input"};
  const Case cases[] = {
      {"agent error", Agent("x", "FAIL now"), false, "agent broke"},
      {"span not allowed", Agent("x", "run !`ls`"), true, "command injection is disabled for this workflow step"},
      {"no executor", Agent("x", "run !`ls`", true), false,
       "command injection requested but no command executor is configured"},
      {"user input", user, false, "workflow step u requires unsupported user input"},
  };
  for (const Case& c : cases) {
    ScriptedAgent agent;
    ScriptedCommands cmds;
    Engine engine(agent, c.with_commands ? &cmds : nullptr);
    // The case sits between a good step and one that must not start. Two history entries therefore
    // mean that the failed step was recorded and the run ended there. Trust is granted, so a
    // refused span comes from the step's flag or the absent executor.
    auto out = engine.Execute(base::Context::Background(), Def({Agent("ok", "fine"), c.step, Agent("never", "x")}), {},
                              CommandTrust::kTrusted);
    ASSERT_TRUE(out.error) << c.what;
    EXPECT_EQ(out.error->message(), c.error) << c.what;
    ASSERT_EQ(out.record.history.size(), 2u) << c.what;
    EXPECT_EQ(out.record.history[1].status, "failed");
    // A failed step keeps its error text as its output.
    EXPECT_EQ(out.record.history[1].output, c.error);
    EXPECT_TRUE(cmds.ran.empty()) << c.what;
  }
}

TEST(WorkflowEngine, CancelledRunStops) {
  ScriptedAgent agent;
  Engine engine(agent);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before Execute makes the result certain: the step is not started, and it leaves no
  // failed entry in the history either.
  cancel();
  auto out = engine.Execute(ctx, Def({Agent("a", "x")}), {}, CommandTrust::kTrusted);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->IsCanceled());
  EXPECT_TRUE(out.record.history.empty());
  EXPECT_TRUE(agent.prompts.empty());
}

TEST(WorkflowEngine, CommandSpans) {
  ScriptedAgent agent;
  ScriptedCommands cmds;
  Engine engine(agent, &cmds);
  // One action covers four outcomes: output, no output, a failing command and a span without its
  // closing backtick, which stays plain text. A failing command puts its error in the prompt and
  // the step still succeeds.
  const std::string action = "a !`echo {{input}}` b !`quiet` c !`bad` d !`unclosed";
  auto out = engine.Execute(base::Context::Background(), Def({Agent("s", action, true)}), {{"input", "v"}},
                            CommandTrust::kTrusted);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(agent.prompts[0], "a <echo {{input}}> b (no output) c [Error executing `bad`: exit status 1] d !`unclosed");
  // The input is "v", yet the command arrives with {{input}} unexpanded, so variable values do not
  // become part of a command line.
  EXPECT_EQ(cmds.ran, (std::vector<std::string>{"echo {{input}}", "quiet", "bad"}));

  // An untrusted workflow runs nothing, and its step still runs.
  ScriptedCommands none;
  Engine untrusted(agent, &none);
  auto u = untrusted.Execute(base::Context::Background(), Def({Agent("s", "x !`touch f` y", true)}), {},
                             CommandTrust::kUntrusted);
  ASSERT_FALSE(u.error);
  EXPECT_TRUE(none.ran.empty());
  // The agent is shared with the first engine, so back() picks this run's prompt.
  EXPECT_EQ(agent.prompts.back(), "x [Error executing `touch f`: workspace not trusted] y");
}

TEST(WorkflowEngine, ParallelSteps) {
  ScriptedAgent agent;
  Engine engine(agent);
  WorkflowStep both{.id = "p", .type = "parallel", .parallel = {Agent("one", "A"), Agent("two", "B")}};
  auto out = engine.Execute(base::Context::Background(), Def({both, Agent("after", "{{last_output}}")}), {},
                            CommandTrust::kTrusted);
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.record.history.size(), 2u);
  const std::string& combined = out.record.history[0].output;
  // In sub-step order, whichever finished first.
  EXPECT_EQ(combined.find("--- Result from one ---\n"), 0u);
  // The replies themselves are not compared, since either sub-step may take out1.
  EXPECT_NE(combined.find("\n\n--- Result from two ---\n"), std::string::npos);
  EXPECT_TRUE(combined.ends_with("\n\n"));
  EXPECT_EQ(agent.prompts.back(), combined);
  // Sub-step results are reachable only through the combined output, not under their own step
  // variables.
  EXPECT_FALSE(out.record.variables.contains("step.one.output"));

  WorkflowStep one_fails{.id = "p", .type = "parallel", .parallel = {Agent("one", "A"), Agent("two", "FAIL")}};
  // A fresh agent starts its prompt list empty, so the count below covers this run alone.
  ScriptedAgent agent2;
  Engine engine2(agent2);
  auto bad = engine2.Execute(base::Context::Background(), Def({one_fails}), {}, CommandTrust::kTrusted);
  ASSERT_TRUE(bad.error);
  // The step reports how many sub-steps failed, not the agent's own message.
  EXPECT_EQ(bad.error->message(), "parallel execution failed with 1 errors");
  EXPECT_EQ(agent2.prompts.size(), 2u);  // the other sub-step still ran
}

}  // namespace
}  // namespace quorvane::workflow
