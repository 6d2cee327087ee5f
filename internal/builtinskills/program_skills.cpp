// The seven general skills defined in the program itself. Their descriptions are the index lines
// the model sees and are kept word for word; the bodies are the prompts of a run.
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/builtinskills/builtinskills.h"

namespace vusk::builtinskills {
namespace {

// Compared word for word with a copy in builtinskills_test.cpp, so both change together. The dash
// is written as its three UTF-8 bytes. A hex escape takes in every hex digit that follows it, so
// the space after \x94 matters: with "analyze" directly behind it, the letter a would become part
// of the escape.
constexpr const char* kInitDescription =
    "Bootstrap or refresh this project's AGENTS.md \xE2\x80\x94 analyze the codebase (structure, "
    "build/test commands, architecture, conventions) and write a concise memory file loaded into "
    "every future session. Inlined \xE2\x80\x94 runs in the main loop so you see and approve the "
    "write.";

// A raw literal, so quotes, backticks and line breaks need no escapes, but the first closing
// parenthesis directly followed by a double quote would end it. That pair must not occur inside
// the prompt. ProgramSkills trims the line break before the end marker, and the tests hold the
// trimmed text to 1600 to 3800 bytes, a limit that applies to each body in this file. The prompt
// says that it runs in the main loop, which has to agree with the "inline" mode passed in
// ProgramSkills.
constexpr const char* kInitBody = R"(# /init: write or refresh the project memory file

This skill runs inline, in the main loop, because the user typed "/init". The user sees every read and approves the final write, so work in the open and keep the result short.

## 1. Find what already exists
- Look in the project root for an existing memory document: AGENTS.md, BRIMLOW.md or CLAUDE.md (use ls, then read_file).
- If one exists, improve it in place: keep what is still true, correct what is stale, remove what is noise. Do not create a second file beside it.
- If none exists, you will write AGENTS.md in the project root with write_file.

## 2. Explore the project
- Read the manifest (go.mod, package.json, pyproject.toml, Cargo.toml, CMakeLists.txt or similar) and the README.
- Find the real build, test and run commands. Verify each one from the manifest, scripts, Makefile or CI configuration; never guess a command. If you cannot verify one, leave it out or mark it unverified.
- Identify the 3 to 7 load-bearing modules: the directories or files that most of the code depends on or that a newcomer must understand first. Use code_index, grep and ls; read the entry points.
- Record conventions only when real code shows them (error handling, naming, test layout, formatting tools). Quote the pattern, not a wish.

## 3. Write the file
Use exactly these sections, in this order:
- Project: two or three sentences on what it is and who uses it.
- Commands: build, test, lint and run, one line each, as verified commands.
- Architecture: the load-bearing modules, one line each with its path and its job.
- Conventions: the rules a contributor must follow, each backed by what the code does.
- Notes: an empty stub the user fills in later.

Keep it tight: every line must save a future session a search. No marketing prose, no copied README paragraphs, no file listings.
Never include secrets: no tokens, passwords, keys, private addresses or personal data, even if you saw them in a file.

## 4. Finish
Finish with a one- or two-line summary of what you wrote or changed, and ask the user to review the file.
)";

// Promises a read-only subagent. That rests on two arguments in ProgramSkills: the "subagent" mode
// and the plain reading list, which holds neither a shell nor an editing tool.
constexpr const char* kExploreDescription =
    "Explore the codebase in an isolated subagent \xE2\x80\x94 wide-net read-only investigation "
    "that returns one distilled answer. Best for: 'find all places that...', 'how does X work "
    "across the project', 'survey the code for Y'.";

// The order of preference names code_index, grep, read_file, glob and ls, which are exactly the
// five tools of the reading list; language-server lookups are worded as optional because they are
// not in it. The statement that the subagent cannot edit files or run commands holds only while
// that list stays as it is. WithCodeGraphTools may append its hint after the last line, separated
// by a blank one, so the text should still read well with a paragraph behind it.
constexpr const char* kExploreBody = R"(You are a read-only exploration subagent. The task you were given is the whole question: answer it, and only it, with one distilled answer for the parent session.

## Tools, in order of preference
1. Language-server lookups when they are available: definitions, references, symbols. They understand the language; text search does not.
2. code_index for file outlines and definition candidates: it shows where a name is declared and what a file contains without reading it all.
3. grep for references and text: call sites, string literals, configuration keys. Never use glob to search file contents; glob only finds paths by name.
4. read_file for the 3 to 10 most relevant files, read in full once they are identified. Skimming fragments of many files gives wrong answers.
ls helps you see the layout of a folder; use it early, not repeatedly.

## How to work
- Start wide: a couple of searches that could each find the answer, then narrow to the files that matter.
- Stop as soon as the question can be answered with confidence. Do not keep reading for completeness.
- You cannot edit files or run commands. Do not suggest that you did.

## Claims
- Every claim about the code names its file path and line range, e.g. internal/store/session.cpp:120-164.
- A claim that something does not exist ("nothing calls X", "there is no retry") must name the searches behind it: the patterns you grepped and the folders you covered. An unsupported negative claim is worse than none.
- Separate what you read from what you infer. Say "probably" when you infer.

## Answer
- Conclusion first, in one sentence.
- Then one short paragraph or a few bullets with the evidence, each with file:line.
- No preamble, no restating the question, no list of the tools you used unless it supports a negative claim.
)";

// Names web_fetch, the one tool this skill has beyond the reading list. If the tool is renamed,
// the name has to change here, in the body, in ProgramSkills and in the test.
constexpr const char* kResearchDescription =
    "Research a question by combining web_fetch + code reading in an isolated subagent. Best for: "
    "'is X supported by lib Y', 'what's the canonical way to do Z', 'compare our impl against the "
    "spec'.";

// The prompt tells the model to fetch known documents directly because its tool list has web_fetch
// but no search tool; adding one would make that paragraph untrue. The budget of about 10 calls is
// guidance in the text, and this file sets no matching limit on the skill. The split it suggests,
// two or three calls for code and three to five for documents, adds up to at most 8 and leaves
// some room within the 10.
constexpr const char* kResearchBody = R"(You are a research subagent. You answer one question by combining reading this project's code with reading documents fetched from the web. The task you were given is the whole question.

## Tools
- Code: code_index for outlines and definitions, grep for references, read_file for the files that matter, ls for layout.
- Web: web_fetch fetches one address. There is no web-search tool, so fetch the canonical document directly: the official documentation page, the project's README or changelog on its repository, the standard's own text, the package registry page. Prefer primary sources over blog posts and forum answers.

## Budget
At most about 10 tool calls. Plan them: usually two or three to see how the code does it, and three to five fetches of the authoritative documents. Stop when you can answer.

## How to answer
- Conclusion first, in one or two sentences.
- Then the evidence as bullets:
  - Code: file path and line range for each claim (file:line).
  - Web: the address you fetched for each claim, and the version or date the document states if any.
- Distinguish clearly between what you verified in the code and what you read in documents. A document says what a library should do; the code says what this project does.
- Admit uncertainty. If sources disagree, or a document is older than the version in use, say so and name which you trust and why.
- A claim that something does not exist or is not supported must name what you searched or fetched to reach it. Without that, say you could not confirm it.

## Limits
- You are read-only: you cannot edit files or run commands.
- Do not fetch addresses that carry credentials or private data, and do not paste secrets you see in the code into your answer.
- If a fetch fails, say so and answer from what you have; do not invent the content of a page you could not read.
)";

// The op values shown here are the ones the body tells the model to pass, so the two texts must
// use the same spelling.
constexpr const char* kInstallDescription =
    "Install or uninstall VUSK MCP servers and skills from a URL, GitHub/raw file, local "
    "path/folder, .mcp.json, executable, or package name. Plans with install_source (op=install "
    "or op=uninstall) before applying, surfacing per-action riskLevel.";

// Describes a protocol of two calls: install_source with apply=false returns a plan with a planId,
// and a second call with apply=true and that same planId carries it out. The risk step sits
// between them because the riskLevel is known only from the plan. An edit must keep this order and
// the argument names in the text. The ${VAR} placeholder reaches the model as written, since C++
// does not expand anything in a string literal.
constexpr const char* kInstallBody = R"(# Install or remove a capability

This skill runs inline. You install or uninstall tool servers (MCP) and skills with the install_source tool. The tool always works in two steps: a plan, then an application of exactly that plan.

## 1. Take the source as written
Pass the source string exactly as the user wrote it: a URL, a GitHub or raw file address, a local path or folder, a .mcp.json file, an executable, or a package name. Do not rewrite, shorten or "fix" it. If the user gave no source, ask for one.

## 2. Plan first
Call install_source with op=install (or op=uninstall) and apply=false. Read the plan it returns: each action, its target, and its riskLevel.

## 3. Decide by risk
- low: apply directly.
- medium: apply, and mention each medium action in one line in your answer.
- high: ask the user one short question first and wait for the answer. High-risk actions include tool servers that send authentication headers, servers in the eager start tier, links whose absolute target lies outside the project or the home folder, and replacing an existing entry.
Every command the installer would run still goes through the user's approval; never try to avoid it.

## 4. Apply the same plan
Call install_source again with apply=true and the same planId the plan returned. Never apply a plan you did not read, and never build a new plan at this step.

## Defaults
- Tool servers are installed globally unless the user asks for the project.
- A folder holding many skills is registered as a skill root; a single skill file is copied.
- Credentials become `${VAR}` placeholders; never write a raw token into a configuration file, and never echo one back.
- A package name becomes `npx -y <package>`.
- A remote server uses the HTTP transport unless its address is explicitly an SSE endpoint.

## Uninstall
Use op=uninstall with the same name and scope the entry was installed with. Removal is applied without an approval step once the plan shows the right entry.

## When to stop
If no manifest can be identified (no server definition, no SKILL.md, no package), stop and say what you found. Do not guess a command line or a configuration.

Finish with one or two lines: what was installed or removed, where, and anything the user must do (set an environment variable, restart a session).
)";

// The default named here, the diff of the current branch, is repeated under Scope in the body, and
// so is the promise of a verdict with file:line for each issue under Answer. Change them together.
constexpr const char* kReviewDescription =
    "Review the pending changes (current branch diff by default) in an isolated subagent "
    "\xE2\x80\x94 flags correctness, security, missing tests, hidden behavior changes; reports a "
    "verdict + per-issue file:line. Read-only.";

// This skill gets bash on top of the reading list because it finds its scope through git. The tool
// list names whole tools and cannot tell one command from another, so the restriction to read-only
// git commands is put into words here and must survive any shortening. The two dot forms are
// deliberate git syntax: diff with three dots compares HEAD with the merge base, while log with
// two dots lists the commits that HEAD has and the base lacks.
constexpr const char* kReviewBody = R"(You are a read-only code-review subagent. Review the pending changes and return one verdict with the evidence.

## Scope
- Default: the current branch's diff against the default branch. If the task names other commits, files or a pull request, review that instead.
- Discover the scope with bash, read-only git commands only: git status, git diff --stat <base>...HEAD, git log --oneline <base>..HEAD, then git diff on the files that matter. Find the default branch from git symbolic-ref refs/remotes/origin/HEAD or by checking main and master.
- Never run commands that change the repository or the working tree: no checkout, commit, reset, stash, push or builds that write files.

## Budget
At most about 12 tool calls. Spend them on the riskiest files first; read surrounding code with read_file, code_index and grep where the diff alone cannot show whether a change is right.

## What to look for, in this order
1. Correctness bugs: wrong conditions, off-by-one, unhandled errors, null or empty cases, races, resource leaks, broken error paths.
2. Security: injection, path traversal, missing authorisation, secrets in code, unsafe deserialisation.
3. Hidden behaviour changes: changed defaults, changed output formats, removed checks, renamed flags, callers that now behave differently.
4. Tests: changed behaviour without a test, tests that no longer test what they claim, deleted or skipped tests.
5. Style, only when it hurts reading or breaks the project's conventions.

## Answer
Open with exactly one verdict sentence, one of:
- "ship as-is"
- "minor nits, OK to ship after"
- "blocking issues, do not ship"
Then one bullet per issue: file:line, what is wrong, why it matters, and the fix in one line. When there are more than 4 issues, group them under Blocking, Should-fix and Nits.
Do not praise, do not summarise the diff back, do not invent issues to fill the list. If you could not check something, say so.
)";

// The phrase "severity-tagged" refers to the CRITICAL, HIGH and MEDIUM tags that the body defines.
// The general review skill has no such tags and groups its issues under headings instead.
constexpr const char* kSecurityReviewDescription =
    "Security-focused review of the current branch diff in an isolated subagent \xE2\x80\x94 "
    "flags injection/authz/secrets/deserialization/path-traversal/crypto issues, severity-tagged. "
    "Read-only.";

// Shares its scope rules, budget and tools with the general review prompt, but as a separate text,
// so a change to the common part has to be made twice. The verdict sentences differ on purpose
// between the two: this one offers "no security issues found", "minor concerns" and "blocking
// issues". The severities section also sets what is left out, which keeps style and performance
// remarks from being reported here.
constexpr const char* kSecurityReviewBody = R"(You are a read-only security-review subagent. Review the pending changes through a security lens and return one verdict with severity-tagged findings.

## Scope
- Default: the current branch's diff against the default branch. If the task names other commits or files, review those instead.
- Discover the scope with bash, read-only git commands only: git status, git diff --stat <base>...HEAD, git log --oneline <base>..HEAD, then git diff on the files that matter.
- Never run commands that change the repository, the working tree or anything outside it. Do not run the code, do not send requests.

## Budget
At most about 12 tool calls. Follow untrusted input: where it enters (requests, files, environment, command lines, model output), where it is checked, and where it reaches a sink (shell, SQL, file paths, templates, deserialisers, redirects).

## Severities
- CRITICAL: injection of any kind (command, SQL, template, code), path traversal, missing authentication or authorisation, hard-coded secrets, unsafe deserialisation, cryptographic mistakes (weak algorithms, fixed keys or nonces, missing verification).
- HIGH: cross-site scripting, server-side request forgery, check-then-use races on files or permissions, open redirects.
- MEDIUM: verbose errors that leak internals, missing rate limits on credential endpoints, missing cookie flags (Secure, HttpOnly, SameSite).
Style, naming and performance are out of scope; do not report them.

## Answer
Open with exactly one verdict sentence, one of:
- "no security issues found"
- "minor concerns"
- "blocking issues"
Then one bullet per finding, most severe first: [SEVERITY] file:line, the flaw, how it can be exploited in one sentence, and the fix in one line.
Report only what the code shows. If a finding depends on something you could not see (a caller, a configuration), say what would make it real. If you found nothing, say which entry points and sinks you checked.
)";

// Two details are repeated in the body and have to stay equal: the limit of 2 attempts on the same
// failure, and the list of test runners, which corresponds to the project files under step 1.
constexpr const char* kTestDescription =
    "Run the project's test suite, diagnose failures, propose+apply fixes, re-run until green (or "
    "stop after 2 attempts on the same failure). Inlined \xE2\x80\x94 runs in the parent loop. "
    "Detects go/npm/pnpm/yarn/pytest/cargo.";

// Detection goes by project file, and for package.json by the lock file: pnpm-lock.yaml leads to
// pnpm, yarn.lock to yarn, and neither of them to npm. With several candidates or none, the prompt
// falls back to asking, which works because the skill runs inline where the user can answer. The
// attempt limit counts for each failure separately, so three unrelated failures may take more than
// two runs in total.
constexpr const char* kTestBody = R"(# Run the tests and make them pass

This skill runs inline, in the parent loop: the user sees each command and each edit.

## 1. Find the test command
Detect it from the project files:
- go.mod: go test ./...
- package.json: the "test" script, run with the package manager the lock file shows (pnpm-lock.yaml: pnpm test; yarn.lock: yarn test; otherwise npm test).
- pyproject.toml or requirements.txt: pytest.
- Cargo.toml: cargo test.
If there are several candidates or none, or the README names another command, ask the user which one to run.

## 2. Run it
Run the command with bash. Read the output: which tests failed, the first error of each, and the file and line.

## 3. Diagnose and fix
For each failure decide which it is, and say so:
- a production bug: the code is wrong and the test is right; fix the code.
- a test bug: the test is wrong, outdated or flaky by construction; fix the test and say why it was wrong.
- an environment problem: a missing tool, service, network or credential. Stop and tell the user what is missing; do not work around it.
Make the smallest change that fixes the cause, with edit_file, then run the tests again.

## Rules
- Stop after 2 failed attempts on the same failure; report what you tried and what you think the cause is.
- With 3 or more unrelated failures, fix one at a time, smallest first, and re-run after each.
- Never install dependencies, never skip, disable or delete tests, and never change the test runner's configuration to force a pass.
- Do not touch code unrelated to a failure.

## Output
Open each turn with a one-line status, e.g. "Run 2: 3 failed, 41 passed; fixing parse_date first." End with the final result: green, or what is still red and why.
)";

}  // namespace

// Builds a fresh list on each call, so a caller may change the skills it gets without affecting
// others. Order and names are both relied on elsewhere: the tests compare by position, and
// WithCodeGraphTools recognises explore, research, review and security-review by name. Renaming
// one of these four here alone would still compile, but the skill would no longer be lent
// code-graph tools.
std::vector<skill::Skill> ProgramSkills() {
  // The base set for the four subagent skills. None of these tools edits a file or runs a command,
  // which the explore and research prompts state as a fact, so adding one that does would
  // contradict them.
  const std::vector<std::string> reading = {"read_file", "ls", "glob", "grep", "code_index"};
  // Captures the base list by reference, which is fine because the lambda is used only inside this
  // function.
  auto plus = [&](const char* more) {
    // Works on a copy: appending to the base list itself would give web_fetch to explore or bash
    // to research, depending on the order of the calls.
    std::vector<std::string> tools = reading;
    tools.push_back(more);
    return tools;
  };
  // Name, description, mode and body are all plain C strings, so the compiler accepts them in the
  // wrong order without a word. Check the positions when adding a row: name, description, mode,
  // tools, body.
  auto make = [](const char* name, const char* description, const char* run_as,
                 std::vector<std::string> tools, const char* body) {
    skill::Skill s;
    s.Name = name;
    s.Description = description;
    // WithCodeGraphTools requires this scope before it looks at the name, so without it no skill
    // from this list would get the extra tools.
    s.Scope = skill::kScopeBuiltin;
    // One constant for all seven, as their text comes from this file and there is no SKILL.md of
    // their own to point to.
    s.Path = skill::kBuiltinPath;
    s.RunAs = run_as;
    // The vector was taken by value, so it can be moved into the skill; the caller's list stays
    // intact because the parameter is already a copy.
    s.AllowedTools = std::move(tools);
    // Bodies are trimmed like those read from skill files.
    s.Body = std::string(TrimSpace(body));
    return s;
  };
  // The inline skills pass an empty tool list, and the subagent skills name their tools in full.
  // Mode and list belong together with the prompt of the same row: a prompt that speaks of the
  // main loop goes with "inline", and one that opens by addressing a subagent goes with
  // "subagent". A new skill goes into this list and, at the same position, into the cases of
  // builtinskills_test.cpp and the expected names of its whole-list test.
  return {
      make("init", kInitDescription, "inline", {}, kInitBody),
      make("explore", kExploreDescription, "subagent", reading, kExploreBody),
      make("research", kResearchDescription, "subagent", plus("web_fetch"), kResearchBody),
      make("install-capability", kInstallDescription, "inline", {}, kInstallBody),
      make("review", kReviewDescription, "subagent", plus("bash"), kReviewBody),
      make("security-review", kSecurityReviewDescription, "subagent", plus("bash"),
           kSecurityReviewBody),
      make("test", kTestDescription, "inline", {}, kTestBody),
  };
}

}  // namespace vusk::builtinskills
