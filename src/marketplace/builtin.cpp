// The built-in catalogue: what the marketplace offers before any catalogue was
// downloaded, or when the cached one is unusable.
#include "marketplace/records.hpp"

namespace quorvane::marketplace {

namespace {

// Given to each skill item by SkillItem. Both skill texts below repeat these three names under
// allowed_tools in their front matter, so a change here has to be made there too.
const std::vector<std::string> kSkillTools = {"read_file", "grep_search", "list_files"};

// The text starts directly after the opening parenthesis, which makes the "---" of the front
// matter the first line of SKILL.md; a line break before it would push it down. A closing
// parenthesis followed by a double quote would end the raw string early, so the text must not
// contain that pair.
constexpr const char* kProjectReviewSkill = R"(---
name: project-review
display_name: Project Review
description: Review local code changes for bugs, regressions, and missing tests.
when_to_use: Use when the user asks for a code review or asks to audit a local change.
allowed_tools:
  - read_file
  - grep_search
  - list_files
user_invocable: true
---

# Project Review

Review the change the way a senior engineer would before it is merged.

Look for, in this order:
1. Correctness bugs: wrong results, unhandled errors, off-by-one mistakes, broken edge cases.
2. Behavioural regressions: callers, stored data or configurations that the change breaks.
3. Security risks: untrusted input reaching commands, paths, queries or secrets.
4. Missing tests: behaviour that changed or was added without a test that would catch a fault.

Lead with the findings, ordered by severity. Give each one an exact file reference
(path and line), say what goes wrong and when, and suggest the fix. Keep style remarks
short and after the findings; say so plainly when you found nothing that matters.
)";

// The name and display_name in this front matter equal the id and name DefaultCatalogItems passes
// for the item. Nothing here checks that they agree, so rename them together.
constexpr const char* kMcpAuditSkill = R"(---
name: mcp-integration-audit
display_name: MCP Integration Audit
description: Audit MCP server setup, trust boundaries, and permission impact.
when_to_use: Use when the user asks to inspect MCP configuration, marketplace installs, or server tool exposure.
allowed_tools:
  - read_file
  - grep_search
  - list_files
user_invocable: true
---

# MCP Integration Audit

Map every configured MCP server, from the user's mcp_settings.json and the workspace's
.quorvane/mcp.json, to:
- its transport and the command or URL it runs, with its arguments;
- the environment variables and credentials it needs;
- the tools, resources and prompts it exposes;
- what approving its tools implies: which tools run without asking, and what they can reach.

Flag in particular:
- hidden auto-approval (autoApprove or autoApproveTools lists, "*" entries);
- broad tokens or credentials passed where a narrower one would do;
- configuration drift: entries changed since they were installed, servers that no
  longer match their marketplace record, or project entries that shadow global ones.

Report each finding with the file and entry it comes from and a concrete remedy.
)";

// Builds an item for a server that npx starts and that talks over stdio. The id ends the source
// path and the package ends the docs path: "memory" gives a path ending in src/memory, and its
// package becomes the last npx argument. Environment variables and parameters are not set here; a
// caller whose server needs them adds them to the result.
Item McpItem(std::string id, std::string name, std::string description, std::vector<std::string> tags,
             std::string category, std::string package, std::vector<std::string> tools) {
  Item i;
  i.id = std::move(id);
  i.type = std::string(kTypeMCP);
  i.name = std::move(name);
  i.description = std::move(description);
  i.version = "1.0.0";
  i.author = "Model Context Protocol";
  i.tags = std::move(tags);
  i.category = std::move(category);
  i.trust = "verified";
  // Reads i.id because the id parameter was moved from above.
  i.source_url = "https://github.com/modelcontextprotocol/servers/tree/main/src/" + i.id;
  i.docs_url = "https://www.npmjs.com/package/" + package;
  MCPPayload p;
  p.transport = "stdio";
  p.command = "npx";
  // The -y answers npx's install question in advance, since standard input carries the protocol
  // and nobody is there to reply. This is the last use of package, so it can be moved; the docs
  // address above needed it intact.
  p.args = {"-y", std::move(package)};
  p.tools = std::move(tools);
  i.mcp = std::move(p);
  return i;
}

// Builds an item whose skill consists of one file, SKILL.md, holding the given content. The id and
// name each go into two places, the item and its SkillSpec, so the item's id and skill_name are
// the same string.
Item SkillItem(std::string id, std::string name, std::string description, std::vector<std::string> tags,
               std::string category, const char* content) {
  Item i;
  // Copied, not moved: id is still needed for the docs address and is moved only into skill_name.
  // The same goes for name, which ends in display_name.
  i.id = id;
  i.type = std::string(kTypeSkill);
  i.name = name;
  i.description = std::move(description);
  i.version = "1.0.0";
  i.author = "Quorvane";
  i.tags = std::move(tags);
  i.category = std::move(category);
  i.trust = "verified";
  i.docs_url = "https://quorvane.dev/docs/skills/" + id;
  SkillSpec s;
  s.display_name = std::move(name);
  s.skill_name = std::move(id);
  s.files = {SkillFile{.path = "SKILL.md", .content = content}};
  s.allowed_tools = kSkillTools;
  i.skill = std::move(s);
  return i;
}

}  // namespace

// Builds a fresh list on each call, two servers and then two skills, so a caller may change its
// copy freely.
std::vector<Item> DefaultCatalogItems() {
  std::vector<Item> items;
  Item github = McpItem("github", "GitHub",
                        "Work with GitHub repositories, issues, pull requests, and code search through an MCP server.",
                        {"git", "issues", "pull-requests"}, "development", "@modelcontextprotocol/server-github",
                        {"create_issue", "search_repositories", "get_file_contents"});
  // McpItem has set mcp, so the dereference is valid. The token appears twice under one name: as a
  // variable for the server's environment and as a required, secret parameter that describes it.
  // Keep the two spellings equal.
  github.mcp->env_vars = {"GITHUB_PERSONAL_ACCESS_TOKEN"};
  github.mcp->parameters = {Parameter{.name = "GITHUB_PERSONAL_ACCESS_TOKEN",
                                      .label = "GitHub token",
                                      .description = "Personal access token used by the GitHub MCP server.",
                                      .required = true,
                                      .secret = true}};
  items.push_back(std::move(github));
  items.push_back(McpItem("memory", "Memory",
                          "Local knowledge graph memory server for durable agent notes and relationships.",
                          {"memory", "knowledge", "local"}, "knowledge", "@modelcontextprotocol/server-memory",
                          {"create_entities", "create_relations", "search_nodes"}));
  items.push_back(SkillItem("project-review", "Project Review",
                            "Review code changes with a practical bug/risk/test-gap focus.",
                            {"review", "quality", "tests"}, "review", kProjectReviewSkill));
  items.push_back(SkillItem("mcp-integration-audit", "MCP Integration Audit",
                            "Audit MCP server configuration, declared tools, auth requirements, and permission impact.",
                            {"mcp", "permissions", "security"}, "security", kMcpAuditSkill));
  // Runs once over the complete list, so a new built-in item has to be pushed before this call to
  // be normalised like the others.
  NormalizeItems(items);
  return items;
}

}  // namespace quorvane::marketplace
