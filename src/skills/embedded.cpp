// The built-in skills.
#include "skills/skill.hpp"

namespace quorvane::skills {

namespace {

// Puts the two skill tools in front of the names given, which keep their order:
// Tools({"read_file"}) yields three entries. Rows therefore list just what they need beyond those
// two. Nothing removes duplicates, so a row that names invoke_skill itself would hold it twice.
std::vector<std::string> Tools(std::initializer_list<const char*> extra) {
  std::vector<std::string> out{"list_available_skills", "invoke_skill"};
  for (const char* t : extra) out.emplace_back(t);
  return out;
}

// ReadOnlyTools picks these by index, 0 to 3. A name added here has no effect until it is added
// there too, and removing one makes the last index run past the array.
const char* const kReadTools[] = {"list_dir", "read_file", "grep_search", "find_by_name"};

// The list for the rows that explain a file format: the two skill tools and the four reading
// tools, six names in all. A change here reaches plugin-structure, agent-development and
// mcp-integration together.
std::vector<std::string> ReadOnlyTools() {
  return Tools({kReadTools[0], kReadTools[1], kReadTools[2], kReadTools[3]});
}

}  // namespace

// Builds the rows anew on each call and returns them by value, in the order of the add calls, so a
// caller may change its copy freely. The rows go beyond plugin development: diagnosis,
// verification, research and document reading are here as well. Designated initializers must
// follow the order in which EmbeddedSkill declares its fields, so a field put in the wrong place
// does not compile; fields left out keep their defaults.
std::vector<EmbeddedSkill> PluginDevSkills() {
  std::vector<EmbeddedSkill> rows;
  auto add = [&rows](EmbeddedSkill s) {
    // No row leaves here with an empty enforcement. Three rows bring a sentence of their own and
    // keep it, the others get "suggest"; code that reads this field has to expect free text as
    // well as that word.
    if (s.enforcement.empty()) s.enforcement = "suggest";
    rows.push_back(std::move(s));
  };

  // The body asks for a passing command as evidence, which is why execute_command, command_status
  // and get_diagnostics are on the list; without them rule 1 could be met from files alone. The
  // patterns start with the inline flag (?i), which RE2 and PCRE know but the ECMAScript grammar
  // of std::regex does not, so the engine that runs them matters. Word order counts:
  // "(?i)fix.*workflow" finds "Fix the broken workflow" but not "workflow fix". This is the one
  // row that also has path patterns.
  add({.name = "agent-reliability",
       .display_name = "Agent Reliability",
       .description = "Keep work on the agent's own prompts, workflows, skills and permissions evidence-based and safe.",
       .when_to_use = "Use when improving, auditing or fixing the agent's behaviour, workflows, prompts or verification.",
       .allowed_tools = Tools({"list_dir", "read_file", "grep_search", "find_by_name", "get_diagnostics",
                               "execute_command", "command_status"}),
       .effort = "high",
       .execution_context = "fork",
       .content = "# Agent Reliability\n\n"
                  "1. Never claim success without evidence: a passing command, a diff, a log line.\n"
                  "2. Do not retry a failing step blindly; find out why it failed first.\n"
                  "3. Inspect every file you touched before reporting the work done.\n"
                  "4. Report blockers plainly instead of working around them silently.\n"
                  "5. Treat workflows as contracts: keep their steps, inputs and outputs stable.\n"
                  "6. Leave unrelated changes alone; never stage everything or force-push.\n"
                  "7. In reviews, lead with findings, each with its severity and your confidence.\n",
       .triggers = {.keywords = {"agent reliability", "workflow", "workflows", "prompt", "prompts", "verification",
                                 "permissions", "swarm", "agent behavior"},
                    .intent_patterns = {"(?i)improve.*agent", "(?i)audit.*agent", "(?i)fix.*workflow",
                                        "(?i)make.*agent.*reliable"},
                    .path_patterns = {"core/internal/prompts/*", "core/internal/workflow/*",
                                      "core/internal/skills/*", "core/internal/workflow/bundled/*"}}});

  // The enforcement sentence is set here, so add leaves it alone. The body is one string joined
  // from adjacent literals: a line break exists just where \n is written, and step 3 runs over two
  // literals without one. The fences around the sample manifest need their own line breaks, or the
  // Markdown block would run into the text. With no intent patterns, the three keywords are the
  // row's only triggers.
  add({.name = "plugin-structure",
       .display_name = "Plugin Structure",
       .description = "The layout of a plugin folder and its manifest.",
       .when_to_use = "Use when the user asks how to create or lay out a plugin.",
       .allowed_tools = ReadOnlyTools(),
       .execution_context = "inline",
       .content = "# Plugin Structure\n\n"
                  "1. A plugin is a folder with a `plugin.json` manifest at its root.\n"
                  "2. The manifest gives `name`, `version`, `description` and `author`.\n"
                  "3. `commands/` holds slash commands, `agents/` agent personas, `hooks/` hooks and "
                  "`skills/<name>/SKILL.md` skills.\n"
                  "4. Sample manifest:\n\n"
                  "```json\n{\"name\": \"my-plugin\", \"version\": \"0.1.0\", \"description\": \"What it does\", "
                  "\"author\": \"You\"}\n```\n",
       .enforcement = "Load when user asks about creating plugins or plugin structure.",
       .triggers = {.keywords = {"plugin structure", "create plugin", "plugin.json"}}});

  // Has the same shape as plugin-structure: reading tools, inline, its own enforcement sentence
  // and keywords without intent patterns. Effort is not set in these three rows and stays at the
  // field's default. The body describes the persona file in the order in which it is written,
  // front matter first and then the prompt.
  add({.name = "agent-development",
       .display_name = "Agent Development",
       .description = "How to write an agent persona file.",
       .when_to_use = "Use when the user wants to create a new agent persona.",
       .allowed_tools = ReadOnlyTools(),
       .execution_context = "inline",
       .content = "# Agent Development\n\n"
                  "1. An agent persona is a Markdown file with front matter.\n"
                  "2. The front matter gives `name`, `description`, `color` and `model`.\n"
                  "3. The body is the system prompt: the role first, then the responsibilities.\n"
                  "4. End with the process the agent follows, step by step.\n",
       .enforcement = "Load when user wants to create a new agent.",
       .triggers = {.keywords = {"create agent", "new agent", "agent persona"}}});

  // The tool list has nothing that writes files, so the body describes `.mcp.json` rather than
  // telling the agent to create it. The key `mcpServers` is case-sensitive, as JSON keys are, and
  // has to be kept in this spelling when the text is edited.
  add({.name = "mcp-integration",
       .display_name = "MCP Integration",
       .description = "How a plugin declares MCP servers.",
       .when_to_use = "Use when the user wants to add an MCP server or another external integration.",
       .allowed_tools = ReadOnlyTools(),
       .execution_context = "inline",
       .content = "# MCP Integration\n\n"
                  "1. A plugin declares its MCP servers in a `.mcp.json` file at its root.\n"
                  "2. The file holds an `mcpServers` object: one entry per server, keyed by its name.\n"
                  "3. Each entry gives the command and arguments, or the URL, of the server.\n"
                  "4. Once connected, the server's tools become available to the agent.\n",
       .enforcement = "Load when user wants to add an MCP server or external integration.",
       .triggers = {.keywords = {"mcp server", "mcp integration", ".mcp.json"}}});

  // The tool list backs the promise of a read-only diagnosis: it has neither execute_command nor
  // write_file, and adding one would go against step 5. The Cyrillic keywords serve requests
  // written in Russian and need this source to be read as UTF-8. "завис" is also a keyword of the
  // stuck row, so one request can point to both. The pattern wants the verb first: "inspect this
  // session" matches, "session to inspect" does not.
  add({.name = "debug",
       .display_name = "Debug Quorvane",
       .description = "Diagnose the agent's runtime, logs, tool lifecycle and session state without editing source.",
       .when_to_use = "Use when the agent behaves unexpectedly, tools stall, logs are requested or the user asks why "
                      "the agent did something.",
       .allowed_tools = Tools({"list_dir", "read_file", "grep_search", "find_by_name", "command_status",
                               "get_context_stats"}),
       .effort = "medium",
       .execution_context = "fork",
       .content = "# Debug Quorvane\n\n"
                  "This is a read-only diagnosis.\n\n"
                  "1. Find the session, run, model and mode involved.\n"
                  "2. Look at the recent tool lifecycle events of that run.\n"
                  "3. Read the logs, the settings and the session state.\n"
                  "4. Report the symptom, the likely cause, the evidence and the next action.\n"
                  "5. Never kill processes, delete files or rewrite configuration.\n",
       .triggers = {.keywords = {"debug quorvane", "logs", "why stuck", "tool lifecycle", "диагностика", "логи",
                                 "завис"},
                    .intent_patterns = {"(?i)(debug|diagnose|inspect).*(quorvane|agent|session)"}}});

  // Works with the tools of the debug row except find_by_name, again with nothing that edits files
  // or runs commands, in keeping with "Diagnose only". The pattern runs the other way round from
  // the one in debug, subject first and symptom after it: "the session is frozen" matches. "Frozen
  // session" does not, but it contains the keyword "frozen". Ending the pattern in "loop" covers
  // "loops" and "looping" too.
  add({.name = "stuck",
       .display_name = "Stuck Session Triage",
       .description = "Find out why a session is stuck, frozen or looping.",
       .when_to_use = "Use when a session hangs, loops or stops making progress.",
       .allowed_tools = Tools({"command_status", "get_context_stats", "read_file", "grep_search", "list_dir"}),
       .effort = "medium",
       .execution_context = "fork",
       .content = "# Stuck Session Triage\n\n"
                  "Diagnose only.\n\n"
                  "1. Look for an active command, a pending approval, a condensation, a provider call or a tool "
                  "batch.\n"
                  "2. Look for repeated failures and retry loops.\n"
                  "3. Look for blocked approvals and exhausted context.\n"
                  "4. Propose the least destructive recovery first.\n"
                  "5. Ask before cancelling or deleting anything.\n",
       .triggers = {.keywords = {"stuck", "frozen", "hang", "looping", "завис", "застрял", "тормозит"},
                    .intent_patterns = {"(?i)(agent|session|quorvane).*(stuck|frozen|hang|loop)"}}});

  // Has the same tools as agent-reliability; execute_command is what lets step 3 run the tests.
  // There is no tool that writes files, in line with step 4: the skill reports on a change and
  // does not repair it. The two Russian forms "проверь" and "проверка" are both listed because
  // neither contains the other.
  add({.name = "verify",
       .display_name = "Verify Result",
       .description = "Independently verify a finished task without widening its scope.",
       .when_to_use = "Use when the user asks to verify, validate or check the result of a change.",
       .allowed_tools = Tools({"list_dir", "read_file", "grep_search", "find_by_name", "get_diagnostics",
                               "execute_command", "command_status"}),
       .effort = "high",
       .execution_context = "fork",
       .content = "# Verify Result\n\n"
                  "1. Restate the acceptance criteria of the task.\n"
                  "2. Inspect every touched file.\n"
                  "3. Run the narrowest tests that cover the change.\n"
                  "4. Do not widen the scope or fix unrelated things.\n"
                  "5. Report pass or fail, the commands you ran and the remaining risk.\n",
       .triggers = {.keywords = {"verify", "check your work", "проверь", "верифицируй", "проверка"},
                    .intent_patterns = {"(?i)(verify|validate|check).*(result|changes|task|work)"}}});

  // The tools can read and search but not store, so the outcome is a set of proposals, which fits
  // step 5, where the user is asked first. Reading and searching are enough for the comparison
  // with existing memories in step 3. The order of the steps matters: secrets are dropped before
  // anything is offered for storage.
  add({.name = "remember",
       .display_name = "Remember Lessons",
       .description = "Extract lessons and preferences from the session worth remembering.",
       .when_to_use = "Use when the user asks to remember or save a lesson, preference or rule.",
       .allowed_tools = Tools({"read_file", "grep_search", "list_dir"}),
       .effort = "medium",
       .execution_context = "fork",
       .content = "# Remember Lessons\n\n"
                  "1. Extract candidate memories from the session.\n"
                  "2. Class each as project, user or session memory.\n"
                  "3. Find duplicates, conflicts and stale facts among the existing memories.\n"
                  "4. Drop anything that looks like a secret.\n"
                  "5. Ask before storing anything.\n",
       .triggers = {.keywords = {"remember", "save this", "запомни", "сохрани знание", "memory"},
                    .intent_patterns = {"(?i)(remember|save).*(lesson|preference|memory|rule)"}}});

  // The one row with write_file and create_directory, since its product is a new `SKILL.md`; step
  // 4 puts a question to the user before that write. It takes a single argument, and the hint
  // describes what to type for it. The pattern needs its three parts in order: "turn this session
  // into a skill" matches through turn, session and skill, while "make a reusable workflow" does
  // not, because nothing after "workflow" fits the last group.
  add({.name = "skillify",
       .display_name = "Create Skill",
       .description = "Turn a clear, repeated workflow into a reusable skill.",
       .when_to_use = "Use when the user asks to turn a workflow, session or task into a reusable skill.",
       .argument_hint = "short workflow name or goal",
       .argument_names = {"workflow_name"},
       .allowed_tools = Tools({"list_dir", "read_file", "grep_search", "find_by_name", "write_file",
                               "create_directory"}),
       .effort = "high",
       .execution_context = "fork",
       .content = "# Create Skill\n\n"
                  "1. Make sure the workflow is clear and repeated; otherwise say so.\n"
                  "2. Write a compact `SKILL.md` with front matter: `name`, `description`, `when_to_use`, "
                  "`allowed_tools`, `context`, `effort`.\n"
                  "3. Keep the body short; keep large references in separate files.\n"
                  "4. Ask before writing it to project or user storage.\n",
       .triggers = {.keywords = {"make a skill", "create skill", "skillify", "сделай скилл", "создай skill"},
                    .intent_patterns = {"(?i)(turn|convert|make).*(workflow|session|task).*(skill|reusable)"}}});

  // research_doctor is listed first and called first, so that the queries are planned around the
  // sources it reports. The intent pattern is split over two adjacent literals that the compiler
  // joins, so a space at the seam would become part of the last alternative. "Compare competitor
  // prices" matches through compare and competitor.
  add({.name = "research",
       .display_name = "External Research",
       .description = "Research a question with explicit sources and return a cited brief.",
       .when_to_use = "Use when the user asks to research a market, competitors, trends or feedback.",
       .argument_hint = "research question or topic",
       .argument_names = {"topic"},
       .allowed_tools = Tools({"research_doctor", "web_search", "read_file", "write_scratchpad"}),
       .effort = "high",
       .execution_context = "fork",
       .content = "# External Research\n\n"
                  "Research is opt-in.\n\n"
                  "1. Start with `research_doctor` to see which sources are available.\n"
                  "2. Turn the question into three to six queries.\n"
                  "3. Use only explicit source tools.\n"
                  "4. Weigh the sources against each other.\n"
                  "5. Return a cited Markdown brief with your confidence and the open questions.\n",
       .triggers = {.keywords = {"research", "market", "competitors", "reddit", "youtube", "hacker news", "исследуй",
                                 "отзывы", "рынок"},
                    .intent_patterns = {"(?i)(research|compare|investigate).*(market|competitor|trend|feedback|"
                                        "reviews)"}}});

  // Runs inline yet sets an effort, unlike the other inline rows, and it takes its enforcement
  // from add. The list has no web tool, which agrees with the rule that files are never uploaded.
  // The pattern wants the action before the object: "extract the text of this image" matches
  // through extract and image.
  add({.name = "document-parse",
       .display_name = "Document Parse",
       .description = "Read local documents and images privately and in bounded pieces.",
       .when_to_use = "Use when the user asks to parse a PDF, a document or the text of an image.",
       .argument_hint = "local file path",
       .argument_names = {"path"},
       .allowed_tools = Tools({"document_parse", "read_file", "list_dir"}),
       .effort = "medium",
       .execution_context = "inline",
       .content = "# Document Parse\n\n"
                  "1. Use `document_parse` on local files only; never upload them.\n"
                  "2. Use OCR only with a configured local engine.\n"
                  "3. Keep the structure as Markdown blocks.\n"
                  "4. Put only ranged snippets into the context.\n"
                  "5. Cache results by the file's hash.\n",
       .triggers = {.keywords = {"parse document", "pdf", "ocr", "screenshot", "image text", "документ",
                                 "распознай", "скриншот"},
                    .intent_patterns = {"(?i)(parse|extract|ocr).*(pdf|image|screenshot|document)"}}});
  // The names are distinct as written, but nothing here checks that: a new row that reuses a name
  // would come back as a second entry beside the first.
  return rows;
}

}  // namespace quorvane::skills
