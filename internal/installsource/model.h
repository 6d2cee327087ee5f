// The install_source tool's records: the decoded request, one planned action, the result, and
// the plan identifier that ties an apply call to the plan the user reviewed.
//
// Every list of actions that leaves the tool (to the approval callback, into the identifier,
// into results) is a public copy: the hidden entry and skill text dropped, and the values of
// `env` and `headers` masked unless they are `${VAR}` references.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/installsource/names.h"

namespace vusk::installsource {

struct Request {
  std::string op;
  std::string source;
  std::string kind;
  bool apply = false;
  std::string scope;
  std::string mode;
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::optional<StringMap> env;
  std::optional<StringMap> headers;
  std::string tier;
  bool replace = false;
  std::optional<bool> strict_flag;
  std::string planId;

  bool scopeExplicit = false;  // `scope` named "project" or "global"
  bool strict() const { return strict_flag.value_or(true); }
};

// Decodes the JSON arguments (unknown keys ignored, null as absent); "install_source: invalid
// args: …" when they are not an object of the declared types.
Result<Request> DecodeRequest(std::string_view args);

// One skill found in a source.
struct SkillCandidate {
  std::string Name;
  std::string Description;
  std::string SourcePath;
  std::string RootPath;
  bool IsDir = false;
  std::string Content;
};

struct Action {
  std::string kind;
  std::string action;
  std::string status;
  std::string riskLevel;
  std::vector<std::string> riskReasons;
  std::string name;
  std::string source;
  std::string contentSha256;  // of the skill text or the whole tool-server entry
  std::string target;
  std::string configPath;
  std::string scope;
  std::string mode;
  std::string transport;
  std::string url;
  std::string command;
  std::vector<std::string> args;
  std::optional<StringMap> env;
  std::optional<StringMap> headers;
  std::vector<std::string> skills;
  int skillCount = 0;
  std::string layout;
  std::string installRoot;
  std::string canonicalPath;
  bool discoverable = false;
  bool indexed = false;
  int toolCount = 0;
  std::vector<std::string> warnings;
  std::string error;
  std::string next;

  // Hidden: what the apply writes, and how to undo a connection.
  std::optional<config::PluginEntry> entry;
  std::optional<SkillCandidate> skill;
  std::function<void()> disconnect;
  // An HTTP server's host as resolved when the user was asked: the connection dials it.
  std::string connectAddress;
};

// A value shown in place of a secret.
inline constexpr std::string_view kMaskedValue = "********";
// The value as it may be shown: kept when it holds a ${VAR} reference (or nothing), else masked.
std::string MaskSecret(std::string_view value);

std::vector<Action> PublicActions(const std::vector<Action>& actions);
json::Value ActionJSON(const Action& action);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);
// The digest of everything an entry would write (values unmasked).
std::string EntryDigest(const config::PluginEntry& entry);

struct Response {
  bool ok = false;
  std::string status;
  std::string op;
  bool applied = false;
  std::string source;
  std::string name;
  std::string kind;
  std::string scope;
  std::string mode;
  std::string planId;
  std::optional<std::vector<Action>> actions;  // public copies; nullopt: null
  std::vector<std::string> warnings;
  std::string next;
};

// Compact JSON with < > & escaped; `kinds` counts the actions.
std::string ResponseJSON(const Response& response);

// "done" when nothing failed, "partial" when some failed and some succeeded, else "failed".
std::string OutcomeStatus(int done, int failed);
// The one kind all actions share, "mixed", or empty.
std::string summarizeKind(const std::vector<Action>& actions);
// The one scope all actions share, "mixed", or empty.
std::string commonActionScope(const std::vector<Action>& actions);
// "sha256:" and the first 16 bytes of the digest of the request and the sorted public actions.
std::string computePlanID(const Request& request, const std::vector<Action>& actions);

}  // namespace vusk::installsource
