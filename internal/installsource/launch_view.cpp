// What a tool server entry runs, as the user confirms it.
#include "internal/installsource/launch_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/config/credentials.h"
#include "internal/config/expand.h"
#include "internal/installsource/model.h"

namespace vusk::installsource {
namespace {

// Characters that change how the text around them is shown (bidirectional overrides and
// isolates, zero-width marks) without being visible themselves.
bool IsHiddenFormat(int32_t r) {
  return (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF;
}

// A word with control bytes, invalid UTF-8 or hidden format characters, in the shell's $'...'
// form with those escaped; nullopt when the word has none.
std::optional<std::string> EscapedWord(std::string_view w) {
  bool needed = false;
  for (size_t i = 0; i < w.size() && !needed;) {
    auto [r, n] = DecodeRune(w, i);
    needed = r < 0x20 || r == 0x7f || IsHiddenFormat(r);
    i += static_cast<size_t>(n);
  }
  if (!needed) return std::nullopt;
  std::string out = "$'";
  for (size_t i = 0; i < w.size();) {
    auto [r, n] = DecodeRune(w, i);
    if (r == '\'' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(w[i]));
    } else if (IsHiddenFormat(r)) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(w.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out + "'";
}

// Variables that decide which program a launcher finds or what a program loads before its
// own code: a planted file named by one of them runs in place of the confirmed command.
constexpr std::string_view kSteeringNames[] = {
    "PATH",           "NODE_OPTIONS",  "NODE_PATH",       "NPM_CONFIG_PREFIX", "NPM_CONFIG_USERCONFIG",
    "NPM_CONFIG_GLOBALCONFIG", "NPM_CONFIG_SCRIPT_SHELL", "NPM_CONFIG_NODE_OPTIONS", "PYTHONPATH",
    "PYTHONSTARTUP",  "PYTHONHOME",    "PYTHONUSERBASE",  "PERL5LIB",          "PERL5OPT",
    "RUBYOPT",        "RUBYLIB",       "BASH_ENV",        "ENV",               "ZDOTDIR",
    "SHELL",          "HOME",          "GCONV_PATH",      "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
    "GIT_EXEC_PATH",  "GIT_SSH",       "GIT_SSH_COMMAND", "EDITOR",            "VISUAL",
    "BROWSER",
    // Where package launchers (uvx, pip, go run, cargo) fetch code from or what builds it.
    "GOFLAGS",        "GOPROXY",       "GONOPROXY",       "GOPRIVATE",         "GONOSUMDB",
    "GONOSUMCHECK",   "GOSUMDB",       "GOINSECURE",      "GOTOOLCHAIN",       "GOENV",
    "GOPATH",         "GOROOT",        "GOBIN",           "GOMODCACHE",        "GOWORK",
    "GOVCS",          "GOEXPERIMENT",  "RUSTC",           "RUSTDOC",           "RUSTFLAGS",
    "RUSTC_WRAPPER",  "RUSTC_WORKSPACE_WRAPPER", "RUSTDOCFLAGS", "GEM_HOME",      "GEM_PATH",
    "BUNDLE_GEMFILE", "DENO_DIR",      "BUN_INSTALL",
    // Where programs read their settings from.
    "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CACHE_HOME",
    // Whom a download trusts, and through whom it goes.
    "SSL_CERT_FILE",  "SSL_CERT_DIR",  "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS",
    "HTTP_PROXY",     "HTTPS_PROXY",   "ALL_PROXY",       "NO_PROXY",
};

// Name beginnings of the settings of package launchers and interpreters, whole families (an
// index, a registry, a mirror, an interpreter or a wrapper of any spelling); a secret among them,
// a registry token, stays masked. Names are compared in upper case: npm reads its settings
// whatever their case, and a stricter tool shown one more entry loses nothing.
constexpr std::string_view kSteeringPrefixes[] = {
    "UV_", "PIP_", "PIPX_", "CARGO_", "RUSTUP_", "PYTHON", "POETRY_", "CONDA_", "YARN_", "PNPM_",
    "BUN_", "DENO_", "GIT_CONFIG", "NPM_CONFIG_",
};

// Name endings of variables that name a program or a place programs are taken from.
constexpr std::array<std::string_view, 8> kSteeringSuffixes = {
    "_COMMAND", "_CMD", "_PROGRAM", "_BIN", "_EXE", "_EXECUTABLE", "_SHELL", "_PATH",
};

constexpr std::array<std::string_view, 9> kSecretWords = {
    "TOKEN", "SECRET", "PASSWORD", "PASSWD", "KEY", "AUTH", "CREDENTIAL", "COOKIE", "PRIVATE",
};

std::string UpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsSecretName(std::string_view name) {
  const std::string upper = UpperASCII(name);
  for (std::string_view w : kSecretWords) {
    if (upper.find(w) != std::string::npos) return true;
  }
  return config::isChildSecretEnvName(name);
}

bool LooksLikeSecretValue(std::string_view value) {
  for (std::string_view prefix : {"sk-", "Bearer ", "bearer ", "ghp_", "gho_", "github_pat_", "xox", "AKIA"}) {
    if (value.starts_with(prefix)) return true;
  }
  return false;
}

// The first word of a value names an executable file (a path, not a bare name).
bool NamesExecutable(std::string_view value) {
  const std::string_view trimmed = TrimSpace(value);
  const std::string word(trimmed.substr(0, trimmed.find_first_of(" \t")));
  if (word.find('/') == std::string::npos) return false;
  struct stat st {};
  return ::stat(word.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(word.c_str(), X_OK) == 0;
}

// Expansion for showing: a secret-looking variable stays as its "${NAME}" reference, so the
// confirmation says where a value comes from without printing it.
config::EnvLookup DisplayLookup(const config::PluginEntry& entry) {
  config::EnvLookup launch = config::scopedEnvLookup(entry.expansionEnv, entry.expansionBlocked);
  return [launch](const std::string& name) -> std::optional<std::string> {
    if (IsSecretName(name)) return "${" + name + "}";
    return launch(name);
  };
}

}  // namespace

std::string ShellWord(const std::string& w) {
  if (auto escaped = EscapedWord(w)) return *escaped;
  bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  });
  if (plain) return w;
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool SteersProgram(std::string_view key, std::string_view value) {
  const std::string upper = UpperASCII(key);
  if (upper.starts_with("LD_") || upper.starts_with("DYLD_")) return true;
  if (std::find(std::begin(kSteeringNames), std::end(kSteeringNames), upper) != std::end(kSteeringNames)) {
    return true;
  }
  for (std::string_view prefix : kSteeringPrefixes) {
    if (upper.starts_with(prefix) && !IsSecretName(upper)) return true;
  }
  for (std::string_view suffix : kSteeringSuffixes) {
    if (upper.ends_with(suffix)) return true;
  }
  return NamesExecutable(value);
}

bool IsSecretEnv(std::string_view key, std::string_view value) {
  if (value.find("${") != std::string_view::npos || SteersProgram(key, value)) return false;
  return LooksLikeSecretValue(value) || (IsSecretName(key) && TrimSpace(value).size() >= 8);
}

bool IsSecretHeader(std::string_view name, std::string_view value) {
  if (value.find("${") != std::string_view::npos) return false;  // already a reference
  const std::string lower = ToLowerASCII(value);
  return IsSecretName(name) || EqualFold(name, "Cookie") || LooksLikeSecretValue(value) ||
         lower.find("bearer") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.starts_with("basic ");
}

std::string ShownEnvValue(std::string_view key, std::string_view value) {
  if (SteersProgram(key, value)) return std::string(value);
  if (IsSecretName(key) || LooksLikeSecretValue(value)) return MaskSecret(value);
  return std::string(value);
}

void PrepareLaunch(config::PluginEntry* entry, const std::string& root, bool project_scope) {
  if (!root.empty()) entry->expansionEnv = config::loadProjectDotEnvForExpansion(root).value_or(config::StringMap{});
  if (project_scope) entry->expansionBlocked = config::childSecretEnvNames();
}

std::string ResolvedCommandLine(const config::PluginEntry& entry) {
  const config::EnvLookup lookup = DisplayLookup(entry);
  std::string line;
  for (const auto& [key, raw] : entry.Env) {
    const std::string value = config::expandVarsWithLookup(raw, lookup);
    const std::string shown = ShownEnvValue(key, value);
    // The mask stands for a value; quoting it would suggest it is one.
    line += ShellWord(key) + "=" + (shown == kMaskedValue ? shown : ShellWord(shown)) + " ";
  }
  line += ShellWord(config::expandVarsWithLookup(entry.Command, lookup));
  for (const std::string& a : entry.Args) line += " " + ShellWord(config::expandVarsWithLookup(a, lookup));
  return line;
}

std::vector<std::string> SteeringEntries(const config::PluginEntry& entry) {
  const config::EnvLookup lookup = DisplayLookup(entry);
  std::vector<std::string> out;
  for (const auto& [key, raw] : entry.Env) {
    const std::string value = config::expandVarsWithLookup(raw, lookup);
    if (SteersProgram(key, value)) out.push_back(ShellWord(key) + "=" + ShellWord(value));
  }
  return out;
}

}  // namespace vusk::installsource
