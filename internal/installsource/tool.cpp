// The install_source tool object: argument checks, the two phases, approvals and results.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/installer.h"
#include "internal/installsource/launch_view.h"

namespace vusk::installsource {
namespace {

constexpr std::string_view kDescription =
    "Plan, install, or uninstall a VUSK skill or MCP server from a URL, local file/folder, "
    ".mcp.json, executable, or package name. Two-phase: with apply=false (default) returns a "
    "deterministic plan with per-action risk level; with apply=true copies/registers skills or "
    "connects and persists MCP servers after validation. op='uninstall' removes a previously "
    "installed skill (by name) or MCP server (by name) from the active config and the live "
    "session.";

constexpr std::string_view kNextBlocked =
    "No installable VUSK skill or MCP server was detected. Ask the user for a direct SKILL.md, "
    "skill root, .mcp.json, MCP endpoint, or package name.";
constexpr std::string_view kNextPlanned =
    "Review the plan (especially each action's riskLevel). Call install_source again with "
    "apply=true and the same planId to install.";
constexpr std::string_view kNextDenied =
    "Ask the user to confirm, or run with a less risky plan (e.g. lower scope, fewer actions).";

// Builds one property of the schema. An empty `values` leaves `enum` out altogether rather than
// writing an empty list, which would allow no value.
json::Value Prop(std::string_view type, std::vector<std::string_view> values,
                 std::string_view text) {
  json::Value p = json::Value::object();
  p["type"] = type;
  if (!values.empty()) {
    json::Value e = json::Value::array();
    for (auto v : values) e.push_back(v);
    p["enum"] = std::move(e);
  }
  p["description"] = text;
  return p;
}

// Assembles the argument schema as a JSON object and serialises it. The allowed values listed here
// are advice to the caller; Execute does its own checking and normalising of what arrives, so a
// new value has to be added in both places.
std::string SchemaText() {
  json::Value props = json::Value::object();
  props["op"] =
      Prop("string", {"install", "uninstall"}, "Whether to install (default) or uninstall.");
  props["source"] = Prop("string", {},
                         "URL, local file/folder path, .mcp.json path, or package name to install "
                         "from. Ignored when op=uninstall (use name instead).");
  props["kind"] = Prop("string", {"auto", "skill", "mcp"}, "Capability kind. Defaults to auto.");
  props["apply"] = Prop("boolean", {},
                        "false (default) only returns an install plan; true performs the planned "
                        "writes/connects. Ignored for op=uninstall.");
  props["scope"] = Prop("string", {"project", "global"},
                        "Where to persist config or copy skills. MCP installs default to global so "
                        "every project can use them; project-root .mcp.json imports default to "
                        "project; skills default to project when a workspace exists, otherwise "
                        "global.");
  props["mode"] = Prop("string", {"auto", "copy", "link", "register"},
                       "Skill install mode. auto registers multi-skill roots and copies single "
                       "skills into the canonical <skill-name>/SKILL.md layout; copy copies skill "
                       "files/folders; link creates symlinks; register adds a skill root to "
                       "[skills].paths.");
  props["name"] = Prop("string", {},
                       "Optional override for the installed MCP server or single skill name. "
                       "Required for op=uninstall when removing by name.");
  props["transport"] =
      Prop("string", {"auto", "stdio", "http", "sse"},
           "MCP transport override. URL sources default to http unless --sse-like; "
           "package sources default to stdio.");
  props["command"] = Prop(
      "string", {}, "Optional stdio MCP command override for package/local executable installs.");
  json::Value args = Prop("array", {}, "Optional stdio MCP args override.");
  // The description is taken out and set again after `items`, so that in an object that keeps
  // insertion order it comes last, as in the properties made by Prop alone.
  args.erase("description");
  args["items"] = json::Value{{"type", "string"}};
  args["description"] = "Optional stdio MCP args override.";
  props["args"] = std::move(args);
  // Both maps have the same shape, an object of free keys with string values, so a number or a
  // nested object as a value does not fit the schema.
  for (auto [key, text] : {std::pair<const char*, std::string_view>{
                               "env", "Environment variables for stdio MCP servers."},
                           {"headers",
                            "HTTP headers for remote MCP servers. Prefer ${VAR} placeholders for "
                            "secrets."}}) {
    json::Value t = json::Value::object();
    t["type"] = "object";
    t["additionalProperties"] = json::Value{{"type", "string"}};
    t["description"] = text;
    props[key] = std::move(t);
  }
  props["tier"] = Prop("string", {"background", "eager"},
                       "Persisted MCP startup tier. Defaults to background.");
  props["replace"] = Prop("boolean", {},
                          "Allow replacing an existing MCP config entry with the same name. Skills "
                          "still refuse to overwrite existing files.");
  props["strict"] =
      Prop("boolean", {},
           "Skill install strictness. true (default) requires name+description "
           "frontmatter; false copies the file as-is (use only for files you trust).");
  props["planId"] = Prop("string", {},
                         "Required with apply=true. Echoed from a previous planned response to "
                         "confirm the host is approving the same plan.");
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Nothing is marked as required because the need depends on `op`: an install needs `source`, an
  // uninstall needs `name`. Execute makes those checks.
  schema["required"] = json::Value::array();
  // A schema that cannot be serialised becomes an empty object, so the tool can still be
  // constructed.
  return json::Write(schema).value_or("{}");
}

// Picks the advice for a failed action. Rows are tried from the top and the first matching kind
// wins, so a row for a narrower kind belongs above a broader one; an error of no listed kind gets
// the general hint at the end.
std::string nextForError(const Error& err) {
  struct Row {
    Kind kind;
    std::string_view hint;
  };
  static constexpr Row kRows[] = {
      {Kind::kAuthRequired,
       "Authentication is required. Add the needed token as an environment variable or header "
       "placeholder, then retry."},
      {Kind::kBinaryMissing,
       "Install the missing local runtime or use an absolute command path, then retry."},
      {Kind::kAlreadyExists,
       "Choose another name, remove the existing entry, or retry MCP installs with replace=true."},
      {Kind::kUnsafeLinkTarget,
       "The link target escapes the project/home root. Pick a source path inside the workspace or "
       "home directory."},
      {Kind::kApprovalDenied,
       "Host denied the install. Re-run without apply=true to revise the plan, or ask the user to "
       "confirm."},
      {Kind::kManifestMissing,
       "No installable manifest was found at the source. Provide a direct SKILL.md, .mcp.json, "
       "executable, or package name."},
      {Kind::kInvalidManifest,
       "The manifest was found but did not validate. Check required fields (command/url/tier)."},
      {Kind::kSourceUnreadable, "The source could not be read. Check the URL/path and try again."},
  };
  for (const Row& row : kRows) {
    if (IsKind(err, row.kind)) return std::string(row.hint);
  }
  return "Inspect the error, fix the source or environment, then retry.";
}

// Thin adapter between the tool interface and Installer: it decodes the arguments into a Request
// and leaves every decision to Installer::Execute. The schema text is built once, at construction,
// and handed out as a copy on each call.
class InstallSourceTool final : public tool::Tool {
 public:
  explicit InstallSourceTool(Options o) : installer_(std::move(o)), schema_(SchemaText()) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "install_source"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return schema_; }

  tool::CallResult Execute(const tool::CallContext& call, std::string_view args) const override {
    // Arguments that do not decode end the call here as an error, before the installer sees
    // anything. Outcomes such as "blocked" or "denied" are different: they come back as normal
    // JSON results.
    Request r = VUSK_TRY(DecodeRequest(args));
    return VUSK_TRY(installer_.Execute(call.ctx, std::move(r)));
  }

 private:
  const Installer installer_;
  const std::string schema_;
};

}  // namespace

tool::ToolPtr NewTool(Options options) {
  return std::make_shared<InstallSourceTool>(std::move(options));
}

// Runs one call from checks to result. The request is taken by value because it is normalised in
// place, and the later steps, the plan identifier included, work on the normalised form. No plan
// is kept between calls: an apply call plans again and proves by `planId` that it means the same
// plan.
Result<std::string> Installer::Execute(const Context& ctx, Request r) const {
  r.source = std::string(TrimSpace(r.source));
  if (r.op.empty()) r.op = "install";
  if (r.op != "install" && r.op != "uninstall") {
    return Error::New(fmt::format("install_source: op {} is not supported (want install|uninstall)",
                                  Quote(r.op)));
  }
  if (r.op == "install" && r.source.empty()) {
    return Error::New("install_source requires a non-empty source");
  }
  // The name is only tested in trimmed form here and stays as given in the request;
  // executeUninstall trims it again before the lookup. A name of blanks alone is refused like an
  // empty one.
  if (r.op == "uninstall" && TrimSpace(r.name).empty()) {
    return Error::New("install_source: op=uninstall requires a non-empty name");
  }
  // The second value tells whether the caller chose the scope. Uninstall relies on it to decide
  // between searching one scope and searching several.
  std::tie(r.scope, r.scopeExplicit) = normalizeScope(r.scope);
  r.kind = normalizeKind(r.kind);
  r.mode = normalizeMode(r.mode);
  r.transport = normalizeTransport(r.transport);
  // Only a non-blank tier that normalizeTier knows is replaced. A blank or unknown one stays in
  // the request exactly as the caller wrote it.
  if (auto [tier, known] = normalizeTier(r.tier); !TrimSpace(r.tier).empty() && known)
    r.tier = tier;
  // Uninstall leaves before planning, so `apply` and `planId` have no effect on it and the removal
  // happens in this same call.
  if (r.op == "uninstall") return executeUninstall(r);

  auto [actions, warnings] = VUSK_TRY(plan(ctx, r));
  // The identifier is computed from the fresh actions before any status or address is written into
  // them. Moving this below those changes could make the same plan yield different identifiers in
  // the two phases.
  const std::string plan_id = computePlanID(r, actions);
  Response res;
  res.op = r.op;
  res.source = r.source;
  res.mode = r.mode;
  res.planId = plan_id;
  res.warnings = warnings;
  // An empty plan is answered before `apply` and `planId` are looked at, so an apply call for a
  // source with nothing to install gets "blocked" and not a mismatch error. The warnings gathered
  // while planning are already in the response.
  if (actions.empty()) {
    res.status = "blocked";
    res.scope = r.scope;
    res.next = std::string(kNextBlocked);
    return ResponseJSON(res);
  }
  res.kind = summarizeKind(actions);
  if (!r.apply) {
    // The status has to be set before PublicActions builds the list for the response, since later
    // changes to `actions` would not be seen there.
    for (Action& a : actions) a.status = "planned";
    res.ok = true;
    res.status = "planned";
    res.scope = commonActionScope(actions);
    res.actions = PublicActions(actions);
    res.next = std::string(kNextPlanned);
    return ResponseJSON(res);
  }

  // Nothing is applied that the user has not seen planned.
  if (r.planId.empty()) {
    return KindError(
        Kind::kApprovalDenied,
        "apply requires the planId of an earlier call with apply=false; plan first and "
        "review the actions");
  }
  // Two different identifiers mean the request or the actions are not those of the earlier call.
  // For example, a plan made for one source cannot be applied with another identifier left over
  // from a previous plan; the caller has to plan again.
  if (r.planId != plan_id) {
    return KindError(Kind::kApprovalDenied,
                     fmt::format("planId mismatch (got {}, expected {}); re-plan and re-approve",
                                 r.planId, plan_id));
  }
  // Finishes the response for a refusal. It is called only before the apply loop, so a denied call
  // has installed nothing, and it reports the requested scope rather than one derived from the
  // actions.
  auto denied = [&](const std::string& why) {
    res.status = "denied";
    res.scope = r.scope;
    res.actions = PublicActions(actions);
    res.warnings.push_back("host approval was denied: " + why);
    res.next = std::string(kNextDenied);
    return ResponseJSON(res);
  };
  // The approval hook is optional and judges the whole list in one go. Its error text becomes the
  // reason in the warning.
  if (approval) {
    if (Status s = approval(PublicActions(actions)); !s.ok()) return denied(s.error().Text());
  }
  // A tool server that runs a command, or that lives on this machine or its network, starts
  // only after the user confirmed exactly that, whatever the approval mode.
  for (Action& a : actions) {
    // Skills and actions without an entry need no confirmation here. Since this loop ends before
    // the first action is applied, refusing the third server also keeps the first two from being
    // installed.
    if (a.action != "install_mcp_server" || !a.entry) continue;
    const std::string subject_args = json::Write(ActionJSON(PublicActions({a}).front())).value_or("{}");
    // Returns nothing when the user agreed, otherwise the reason for the refusal. A missing
    // confirmer and a failed question both count as a no, so a server is never started merely
    // because nobody could be asked.
    auto ask = [&](const std::string& subject, const std::string& what) -> std::optional<std::string> {
      if (!confirm) return "nobody can confirm " + what;
      auto answer = confirm->Approve(ctx, kConfirmTool, subject, subject_args, "");
      if (!answer.ok()) return answer.error().Text();
      if (!answer->approved) return "the user declined " + what;
      return std::nullopt;
    };
    std::optional<std::string> refused;
    // An entry with a command is judged by that command alone; the URL is looked at only when the
    // command is empty.
    if (!a.entry->Command.empty()) {
      const std::string line = ResolvedCommandLine(*a.entry);
      refused = ask(line, "the command " + line);
      // An entry that changes which program runs is asked about on its own, so a yes to a
      // familiar command line is never a yes to a planted program.
      if (const std::vector<std::string> steering = SteeringEntries(*a.entry); !refused && !steering.empty()) {
        // This question is put only after the command line itself was accepted. A command with two
        // steering entries therefore leads to two questions, one for the line and one for both
        // entries together.
        const std::string entries = Join(steering, " ");
        refused = ask(entries, "the environment " + entries + ", which changes the program that runs");
      }
    } else if (const std::string url = a.entry->ExpandedPlugin().URL; !url.empty()) {
      // The URL comes from the expanded entry, so the host checked and the text shown to the user
      // are the expanded ones. The address found is recorded on the action for public hosts too,
      // but only an internal one leads to a question.
      const Fetcher::CheckedHost host = fetcher.CheckHost(url);
      a.connectAddress = host.address;
      if (host.internal) refused = ask(url, "the connection to the internal address " + url);
    }
    // The first refusal ends the whole call, and the remaining servers are not asked about.
    if (refused) return denied(*refused);
  }

  int done = 0, failed = 0;
  // A failed action does not stop the ones after it, and this loop undoes nothing. With three
  // actions of which the second fails, `done` ends at 2 and `failed` at 1, so `ok` is false
  // although two installs remain in place.
  for (Action& a : actions) {
    Status s = apply(ctx, r, a);
    if (s.ok()) {
      a.status = "done";
      ++done;
      // Only the warnings of successful actions are copied up to the response.
      res.warnings.insert(res.warnings.end(), a.warnings.begin(), a.warnings.end());
    } else {
      a.status = "failed";
      a.error = s.error().Text();
      // Advice already set on the action is kept; the general hint for the error kind only fills a
      // gap.
      if (a.next.empty()) a.next = nextForError(s.error());
      ++failed;
    }
  }
  res.ok = failed == 0;
  res.status = OutcomeStatus(done, failed);
  // Says that the apply phase ran, not that it succeeded: it is true even when every action
  // failed.
  res.applied = true;
  res.scope = commonActionScope(actions);
  res.actions = PublicActions(actions);
  if (res.status == "done") {
    res.next = "Installed and verified.";
  } else if (res.status == "partial") {
    res.next =
        "Some actions succeeded; the failed ones are listed in actions[].status=failed. "
        "Re-plan those and retry.";
  } else {
    res.next =
        "No action succeeded. Fix the first failed action[] entry and retry install_source "
        "with apply=true.";
  }
  return ResponseJSON(res);
}

}  // namespace vusk::installsource
