// The built-in workflows, compiled into the program.
#include "workflow/workflow.hpp"

namespace quorvane::workflow {

namespace {
// The "wf" delimiter lets the text hold quotes and brackets unescaped; the literal ends at the
// first )wf" sequence. The text starts right after the opening bracket, so its first characters
// are the "---" that opens the front matter, with no blank line before it. Each step after the
// first quotes the earlier outputs through placeholders such as {{step.scope.output}}, where the
// middle part is a step id. Renaming "scope" therefore means changing its placeholder in findings,
// coverage and report, and a new step can refer just to steps placed above it.
constexpr std::string_view k0 = R"wf(---
name: 'Code Review'
description: 'Review code for defects and regression risk, findings first.'
version: "1"
command: /code-review
risk: low
inputs:
  - name: input
    description: 'What the workflow works on'
    required: false
steps:
  - id: scope
    description: 'Fix the scope of the review'
    type: agent
    action: |
      Review target:
      {{input}}

      Determine exactly what is under review: the files, the diff or the feature named above. List the files and the change in one short paragraph before looking for problems.
  - id: findings
    description: 'Look for defects'
    type: agent
    action: |
      Review target:
      {{input}}

      What the earlier steps found:
      --- scope ---
      {{step.scope.output}}

      Look through the change for bugs, security risks, data-loss risks, concurrency problems and gaps in error handling. For each one note the file, the line, the impact and a direction for the fix.
  - id: coverage
    description: 'Check test evidence'
    type: agent
    action: |
      Review target:
      {{input}}

      What the earlier steps found:
      --- scope ---
      {{step.scope.output}}
      --- findings ---
      {{step.findings.output}}

      Check which tests cover the changed behaviour and whether they would catch the defects found. Name the missing tests.
  - id: report
    description: 'Report'
    type: agent
    action: |
      Review target:
      {{input}}

      What the earlier steps found:
      --- scope ---
      {{step.scope.output}}
      --- findings ---
      {{step.findings.output}}
      --- coverage ---
      {{step.coverage.output}}

      Report the findings first, ordered by severity, each with file, line, impact and fix direction. Then list open questions and the test gaps. Keep style remarks out.
verification:
  - 'Every finding names a file and a line'
  - 'Findings are ordered by severity'
forbidden_actions:
  - 'Editing code'
  - 'Style nits presented as findings'
completion_criteria:
  - 'All files in scope were reviewed'
  - 'Findings are reported first, by severity'
---

# Code Review

Use this workflow to review a change or a part of the code base for defects before it lands.
)wf";

// The order of the steps carries the rules here: inspect sorts the files that belong to the change
// from the rest, verify stops on a failing check, and commit then stages the sorted files one by
// one. Moving commit ahead of verify would break the entry "Checks pass before the commit". The
// ban on forcing stands in the push action, in verification and in forbidden_actions, so a change
// of that rule touches all three. In the single-quoted entries an apostrophe is doubled, as YAML
// requires: "change''s" reads as "change's". This is the one workflow here marked as high risk.
constexpr std::string_view k1 = R"wf(---
name: 'Commit, Push and Pull Request'
description: 'Prepare a commit, push it and open a pull request, only when asked.'
version: "1"
command: /commit-push-pr
risk: high
inputs:
  - name: input
    description: 'What the workflow works on'
    required: false
steps:
  - id: inspect
    description: 'Inspect the branch'
    type: agent
    action: |
      Change to ship:
      {{input}}

      Inspect the current branch, its upstream and the working tree status. List the files that belong to this change and those that do not.
  - id: verify
    description: 'Run checks'
    type: agent
    action: |
      Change to ship:
      {{input}}

      What the earlier steps found:
      --- inspect ---
      {{step.inspect.output}}

      Run the repository's checks that cover the change (build, tests, linters). Stop and report if any fails.
  - id: commit
    description: 'Commit'
    type: agent
    action: |
      Change to ship:
      {{input}}

      What the earlier steps found:
      --- inspect ---
      {{step.inspect.output}}
      --- verify ---
      {{step.verify.output}}

      Stage only the files of this change, one by one, and commit them with a message that describes the behaviour.
  - id: push
    description: 'Push'
    type: agent
    action: |
      Change to ship:
      {{input}}

      What the earlier steps found:
      --- inspect ---
      {{step.inspect.output}}
      --- verify ---
      {{step.verify.output}}
      --- commit ---
      {{step.commit.output}}

      Push the branch to its remote without force. If the push is rejected, report why instead of forcing it.
  - id: pr
    description: 'Open the pull request'
    type: agent
    action: |
      Change to ship:
      {{input}}

      What the earlier steps found:
      --- inspect ---
      {{step.inspect.output}}
      --- verify ---
      {{step.verify.output}}
      --- commit ---
      {{step.commit.output}}
      --- push ---
      {{step.push.output}}

      Open a pull request following the repository's pull request template, describing the change, its verification and its risk.
verification:
  - 'Checks pass before the commit'
  - 'Only the change''s files are staged'
  - 'The push was not forced'
forbidden_actions:
  - 'Staging the whole tree'
  - 'Force pushes'
  - 'Unrelated changes in the commit'
completion_criteria:
  - 'The change is committed and pushed'
  - 'A pull request exists and follows the template'
---

# Commit, Push and Pull Request

Use this workflow only when the user explicitly asks to commit, push and open a pull request.
)wf";

// Unlike the two workflows above, this one marks its input as required, since the request itself
// says what to build. Discover comes first because design is told to follow the conventions it
// found, and scaffold in turn to create the files as designed. By the verify step the prompt holds
// the request and three earlier outputs, so long answers from early steps make later prompts
// longer. Apostrophes are doubled in the quoted description and criteria but stay single in the
// actions: those are block texts after "|", where YAML takes quotes literally.
constexpr std::string_view k2 = R"wf(---
name: 'Create Plugin'
description: 'Create or update a Quorvane plugin following the repository''s conventions.'
version: "1"
command: /create-plugin
risk: medium
inputs:
  - name: input
    description: 'What the workflow works on'
    required: true
steps:
  - id: discover
    description: 'Discover conventions'
    type: agent
    action: |
      Plugin request:
      {{input}}

      Find the existing plugins of this repository and describe their layout, manifest fields and naming conventions.
  - id: design
    description: 'Design'
    type: agent
    action: |
      Plugin request:
      {{input}}

      What the earlier steps found:
      --- discover ---
      {{step.discover.output}}

      Design the plugin: its manifest, its commands, agents, hooks and skills, following the conventions found.
  - id: scaffold
    description: 'Scaffold'
    type: agent
    action: |
      Plugin request:
      {{input}}

      What the earlier steps found:
      --- discover ---
      {{step.discover.output}}
      --- design ---
      {{step.design.output}}

      Create or update the plugin's files as designed, changing nothing else.
  - id: verify
    description: 'Verify'
    type: agent
    action: |
      Plugin request:
      {{input}}

      What the earlier steps found:
      --- discover ---
      {{step.discover.output}}
      --- design ---
      {{step.design.output}}
      --- scaffold ---
      {{step.scaffold.output}}

      Verify that the plugin's manifest parses and that the plugin loads. Report what was created and how it was checked.
verification:
  - 'The manifest parses'
  - 'The plugin loads'
forbidden_actions:
  - 'Changing unrelated plugins'
  - 'Inventing conventions the repository does not use'
completion_criteria:
  - 'The plugin''s files exist and follow the conventions'
  - 'Its manifest was verified'
---

# Create Plugin

Use this workflow to create a new plugin or extend an existing one.
)wf";

// A read-only workflow: labelling, closing and commenting are all listed as forbidden, and the
// criteria ask that nothing was changed, which fits its low risk level. The limit of three
// candidates appears in the description, in the report action and in the criteria, so the three
// places have to change together. Read extracts the distinctive terms first because search builds
// its query variants from symptoms, error text and synonyms; compare then narrows the hits before
// report ranks them with a reason and a confidence. Its command is /dedupe, which matches the file
// name below rather than the displayed name.
constexpr std::string_view k3 = R"wf(---
name: 'Find Duplicates'
description: 'Find up to three likely duplicates of an issue or report, read-only.'
version: "1"
command: /dedupe
risk: low
inputs:
  - name: input
    description: 'What the workflow works on'
    required: true
steps:
  - id: read
    description: 'Read the report'
    type: agent
    action: |
      Issue or report:
      {{input}}

      Read it and state its core problem, its symptoms and its distinctive terms.
  - id: search
    description: 'Search'
    type: agent
    action: |
      Issue or report:
      {{input}}

      What the earlier steps found:
      --- read ---
      {{step.read.output}}

      Search for similar issues with several query variants: the symptoms, the error text, the component names and synonyms.
  - id: compare
    description: 'Compare'
    type: agent
    action: |
      Issue or report:
      {{input}}

      What the earlier steps found:
      --- read ---
      {{step.read.output}}
      --- search ---
      {{step.search.output}}

      Compare the candidates with the report and keep those that describe the same problem.
  - id: report
    description: 'Report'
    type: agent
    action: |
      Issue or report:
      {{input}}

      What the earlier steps found:
      --- read ---
      {{step.read.output}}
      --- search ---
      {{step.search.output}}
      --- compare ---
      {{step.compare.output}}

      Report up to three likely duplicates, each with a link or identifier, a reason and a confidence.
verification:
  - 'Several query variants were searched'
  - 'Each candidate has a reason and a confidence'
forbidden_actions:
  - 'Labelling issues'
  - 'Closing issues'
  - 'Commenting on issues'
completion_criteria:
  - 'At most three candidates are reported'
  - 'Nothing was changed'
---

# Find Duplicates

Use this workflow to check whether an issue or report duplicates an earlier one.
)wf";

// Discover asks for reading before any edit, and forbidden_actions repeats that as "Editing before
// discovery", so the first step has to stay free of changes. The plan step has two ways through:
// complex or risky work goes to submit_plan and waits, other work gets a few lines of plan. That
// name is plain text inside the prompt, so the compiler cannot notice when it no longer matches
// anything. Lines such as "--- plan ---" are headings within an action; being indented, they
// belong to the block text and do not act as YAML document markers.
constexpr std::string_view k4 = R"wf(---
name: 'Feature Development'
description: 'Implement a feature with discovery first and the smallest correct change.'
version: "1"
command: /feature-dev
risk: medium
inputs:
  - name: input
    description: 'What the workflow works on'
    required: true
steps:
  - id: discover
    description: 'Discover'
    type: agent
    action: |
      Feature request:
      {{input}}

      Read the code involved before editing anything: the entry points, the data flow and the existing tests.
  - id: plan
    description: 'Plan'
    type: agent
    action: |
      Feature request:
      {{input}}

      What the earlier steps found:
      --- discover ---
      {{step.discover.output}}

      Plan the change. Only for complex or risky work submit a formal plan through submit_plan and wait for it; otherwise state the plan in a few lines.
  - id: implement
    description: 'Implement'
    type: agent
    action: |
      Feature request:
      {{input}}

      What the earlier steps found:
      --- discover ---
      {{step.discover.output}}
      --- plan ---
      {{step.plan.output}}

      Make the smallest correct change that implements the feature, following the code's existing style.
  - id: verify
    description: 'Verify'
    type: agent
    action: |
      Feature request:
      {{input}}

      What the earlier steps found:
      --- discover ---
      {{step.discover.output}}
      --- plan ---
      {{step.plan.output}}
      --- implement ---
      {{step.implement.output}}

      Run the narrowest tests that cover the change, then report the behaviour, the verification and the remaining risk.
verification:
  - 'The narrowest relevant tests pass'
  - 'The final report states the remaining risk'
forbidden_actions:
  - 'Editing before discovery'
  - 'Unrelated refactoring'
completion_criteria:
  - 'The feature works as requested'
  - 'It is verified by tests'
---

# Feature Development

Use this workflow to implement a new feature in this repository.
)wf";

// The input may name several issues, so the actions speak of each issue and each problem. Classify
// must give a confidence and evidence because act depends on them: labels or comments are applied
// when allowed and the evidence is strong, otherwise the action is just proposed. The criterion
// "Proposed or taken actions are listed" covers both outcomes. Closing is forbidden here without
// evidence, whereas the duplicates workflow above forbids it outright; keep that difference in
// mind when copying entries between them.
constexpr std::string_view k5 = R"wf(---
name: 'Issue Triage'
description: 'Triage issues with evidence, acting only when allowed and sure.'
version: "1"
command: /issue-triage
risk: medium
inputs:
  - name: input
    description: 'What the workflow works on'
    required: true
steps:
  - id: collect
    description: 'Collect context'
    type: agent
    action: |
      Issues to triage:
      {{input}}

      Collect each issue's text, its reporter's environment and any linked material.
  - id: reproduce
    description: 'Reproduce'
    type: agent
    action: |
      Issues to triage:
      {{input}}

      What the earlier steps found:
      --- collect ---
      {{step.collect.output}}

      Search the repository for the code involved and try to reproduce or locate each problem.
  - id: classify
    description: 'Classify'
    type: agent
    action: |
      Issues to triage:
      {{input}}

      What the earlier steps found:
      --- collect ---
      {{step.collect.output}}
      --- reproduce ---
      {{step.reproduce.output}}

      Classify each issue (bug, feature, question, duplicate, invalid) with a confidence and the evidence for it.
  - id: act
    description: 'Act'
    type: agent
    action: |
      Issues to triage:
      {{input}}

      What the earlier steps found:
      --- collect ---
      {{step.collect.output}}
      --- reproduce ---
      {{step.reproduce.output}}
      --- classify ---
      {{step.classify.output}}

      Apply labels or comments only when allowed and the evidence is strong; otherwise report the proposed action.
verification:
  - 'Each classification cites evidence'
  - 'Actions were taken only with strong evidence'
forbidden_actions:
  - 'Closing issues without evidence'
  - 'Acting without permission'
completion_criteria:
  - 'Every issue is classified with a confidence'
  - 'Proposed or taken actions are listed'
---

# Issue Triage

Use this workflow to triage incoming issues.
)wf";

}  // namespace

// Pairs each file name with its text. The constants above are local to this source file, so a new
// workflow is reachable from elsewhere once it has a row here. Each name is the command without
// its slash plus ".md": /feature-dev goes with "feature-dev.md". Nothing in this function parses
// the texts or compares names with commands, so a mismatch passes silently at this point.
const std::vector<std::pair<std::string, std::string_view>>& BundledWorkflowFiles() {
  // Built on the first call, which C++ makes safe when several threads arrive at once, and kept
  // until the program ends, so callers may hold on to the reference. The names are copied into
  // strings, while the views point at the literals, which live as long as the program; no workflow
  // text is copied. Callers see the rows in the order written, at present alphabetical by file
  // name.
  static const std::vector<std::pair<std::string, std::string_view>> files = {
      {"code-review.md", k0},
      {"commit-push-pr.md", k1},
      {"create-plugin.md", k2},
      {"dedupe.md", k3},
      {"feature-dev.md", k4},
      {"issue-triage.md", k5},
  };
  return files;
}

}  // namespace quorvane::workflow
