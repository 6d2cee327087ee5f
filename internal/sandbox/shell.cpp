#include <re2/re2.h>

#include "internal/base/strings.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox {
namespace {

// A Windows-style redirection to "nul" (2>NUL, >> nul;) and the byte after it, which the
// rewrite puts back.
const RE2& NulRedirection() {
  static const RE2 re(R"((?i)((?:\d+|&)?>>?)\s*nul([\s;&|<>)]|$))");
  return re;
}

std::string FileName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

std::string String(ShellKind kind) { return kind == ShellPowerShell ? "powershell" : "bash"; }

std::vector<std::string> Shell::argv(std::string_view command) const {
  std::string exe = Path.empty() ? String(Kind) : Path;
  std::string text(command);
  // Nearly no command redirects at all, let alone to "nul": those skip building the pattern.
  if (text.find('>') != std::string::npos && ToLowerASCII(text).find("nul") != std::string::npos) {
    RE2::GlobalReplace(&text, NulRedirection(),
                       Kind == ShellPowerShell ? R"(\1$null\2)" : R"(\1/dev/null\2)");
  }
  if (Kind == ShellPowerShell) {
    return {exe, "-NoProfile", "-NonInteractive", "-Command",
            "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;" + text};
  }
  return {exe, "-c", text};
}

bool Shell::SupportsChaining() const {
  if (Kind == ShellBash) return true;
  std::string name = ToLowerASCII(FileName(Path));
  return name == "pwsh" || name == "pwsh.exe";
}

}  // namespace vusk::sandbox
