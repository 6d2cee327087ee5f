#include "internal/gitrun/gitrun.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "internal/proc/capped_run.h"

namespace vusk::gitrun {
namespace {

// Variables of the caller that would name programs or configuration for git beside ours.
constexpr std::array<std::string_view, 7> kDroppedVariables = {
    "GIT_EXTERNAL_DIFF=", "GIT_PAGER=", "PAGER=", "GIT_CONFIG_PARAMETERS=", "GIT_CONFIG=",
    "GIT_OPTIONAL_LOCKS=", "GIT_TERMINAL_PROMPT="};

// The fixed settings: nothing git would start for a reading command is left on.
Settings FixedSettings() {
  return {{"core.fsmonitor", "false"},
          {"core.hooksPath", "/dev/null"},
          {"core.pager", "cat"},
          {"log.showSignature", "false"},
          // Submodules are repositories of their own, with filters this listing does not see.
          {"diff.ignoreSubmodules", "all"},
          {"status.submoduleSummary", "false"},
          // The signature programs are the system's, never one the repository names.
          {"gpg.program", "gpg"},
          {"gpg.openpgp.program", "gpg"},
          {"gpg.x509.program", "gpgsm"},
          {"gpg.ssh.program", "ssh-keygen"}};
}

// Adds the settings that switch off one configured name: filter.<name>.<key>,
// diff.<name>.<key> or pager.<command> (names may hold dots, blanks and "="); notes what cannot
// be switched off.
void SwitchOff(std::string_view key, Settings* settings, SafeEnv* out) {
  const size_t last = key.rfind('.');
  auto section = [&](std::string_view s) { return key.starts_with(s) && last > s.size(); };
  if (key == "extensions.partialclone" || (section("remote.") && key.substr(last) == ".promisor")) {
    out->partial_clone = true;
  } else if (key == "diff.external") {
    out->external_diff = true;
  } else if (section("filter.")) {
    const std::string name(key.substr(7, last - 7));
    for (const char* k : {"clean", "smudge", "process"}) settings->push_back({"filter." + name + "." + k, ""});
    settings->push_back({"filter." + name + ".required", "false"});
  } else if (section("diff.")) {
    const std::string_view leaf = key.substr(last + 1);
    const std::string name(key.substr(5, last - 5));
    // A text conversion of cat shows the file as it is; git runs an empty one and fails.
    if (leaf == "textconv") settings->push_back({"diff." + name + ".textconv", "cat"});
    if (leaf == "command") out->external_diff = true;
  } else if (key.starts_with("pager.") && key.size() > 6) {
    settings->push_back({std::string(key), "false"});
  }
}

}  // namespace

std::vector<std::string> InFixedLocale(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    return entry.starts_with("LC_ALL=") || entry.starts_with("LC_MESSAGES=") || entry.starts_with("LANGUAGE=");
  });
  env.push_back("LC_ALL=C");
  return env;
}

Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args,
                           std::vector<std::string> env, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return Error::New("git timed out");
  proc::CappedRunOptions opts{.timeout = timeout,
                              .wait_delay = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(1)),
                              .max_output = kGitOutputCap,
                              .env = InFixedLocale(std::move(env)),
                              .dir = dir};
  auto run = VUSK_TRY(proc::RunCapped("git", args, opts));
  if (run.timed_out) return Error::New("git timed out");
  if (!run.status.Success()) return Error::New(run.status.String());
  return std::move(run.out.text);
}

void AddGitSettings(std::vector<std::string>& env, const Settings& settings) {
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  size_t first = 0;
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (!it->starts_with(kCount)) continue;
    first = static_cast<size_t>(std::strtoul(it->c_str() + kCount.size(), nullptr, 10));
    env.erase(it);
    break;
  }
  for (size_t i = 0; i < settings.size(); ++i) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(first + i) + "=" + settings[i].first);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(first + i) + "=" + settings[i].second);
  }
  env.push_back(std::string(kCount) + std::to_string(first + settings.size()));
}

Result<SafeEnv> ProgramsOffEnv(const std::string& dir, std::vector<std::string> base,
                               std::chrono::milliseconds timeout) {
  std::erase_if(base, [](const std::string& var) {
    return std::any_of(kDroppedVariables.begin(), kDroppedVariables.end(),
                       [&](std::string_view name) { return var.starts_with(name); });
  });
  for (const char* var : {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat", "PAGER=cat"}) {
    base.push_back(var);
  }
  SafeEnv out;
  Settings settings = FixedSettings();
  // A configuration that is a FIFO stalls git; the listing is bounded well below a command's.
  if (timeout.count() <= 0) return Error::New("list git settings: git timed out");
  proc::CappedRunOptions opts{.timeout = timeout,
                              .wait_delay = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(1)),
                              .max_output = kGitOutputCap,
                              .env = base,
                              .dir = dir};
  auto run = VUSK_TRY(proc::RunCapped(
      "git", {"config", "--name-only", "--get-regexp", "^(filter|diff|pager)\\.|^extensions\\.partialclone$|^remote\\..*\\.promisor$"}, opts)
                          .Wrap("list git settings"));
  if (run.timed_out) return Error::New("list git settings: git timed out");
  if (run.out.truncated) return Error::New("list git settings: too many settings");
  // Status 1: no setting matched.
  if (!run.status.Success() && run.status.code != 1) {
    return Error::New("list git settings: " + run.status.String());
  }
  std::string_view rest = run.out.text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    SwitchOff(line, &settings, &out);
  }
  AddGitSettings(base, settings);
  out.env = std::move(base);
  return out;
}

}  // namespace vusk::gitrun
