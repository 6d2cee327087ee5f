#include "internal/permission/command_view.h"

#include <array>
#include <initializer_list>
#include <optional>

namespace vusk::permission::internal {
namespace {

using Words = std::vector<ShellWord>;

// The options of a wrapper program, as far as finding the command it runs needs them.
struct WrapperOptions {
  std::string_view short_flags;   // letters without a value
  std::string_view short_valued;  // letters that take a value (attached or the next word)
  std::initializer_list<std::string_view> long_flags;
  std::initializer_list<std::string_view> long_valued;
  bool numeric = false;        // "-10" is an option (nice)
  bool assignments = false;    // NAME=value operands come before the command (env)
  int operands = 0;            // words before the command (the duration of timeout)
};

struct Wrapper {
  std::string_view name;
  WrapperOptions options;
};

// env -S and --split-string split a text into a new command line: opaque.
const std::array<Wrapper, 10>& Wrappers() {
  static const std::array<Wrapper, 10> kWrappers = {{
      {"command", {"pvV", "", {}, {}}},
      {"builtin", {"", "", {}, {}}},
      {"exec", {"cl", "a", {}, {}}},
      {"env",
       {"i0v",
        "uC",
        {"ignore-environment", "null", "debug", "default-signal", "ignore-signal",
         "block-signal", "list-signal-handling"},
        {"unset", "chdir"},
        false,
        true}},
      {"nice", {"", "n", {}, {"adjustment"}, true}},
      {"nohup", {"", "", {}, {}}},
      {"time", {"pavq", "fo", {"portability", "append", "verbose", "quiet"}, {"format", "output"}}},
      {"timeout",
       {"v", "sk", {"foreground", "preserve-status", "verbose"}, {"signal", "kill-after"}, false,
        false, 1}},
      {"setsid", {"cfw", "", {"ctty", "fork", "wait"}, {}}},
      {"stdbuf", {"", "ioe", {}, {"input", "output", "error"}}},
  }};
  return kWrappers;
}

const Wrapper* FindWrapper(std::string_view name) {
  for (const Wrapper& w : Wrappers()) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

// GNU long options may be abbreviated; a name that abbreviates one of `names` matches it.
bool LongIn(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!name.empty() && n.starts_with(name)) return true;
  }
  return false;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The index of the word the wrapper at `i` runs; nullopt when its options cannot be read
// (unknown, dynamic, or a command line of its own).
std::optional<size_t> WrappedCommand(const WrapperOptions& o, const Words& w, size_t i) {
  size_t j = i + 1;
  while (j < w.size()) {
    if (w[j].Dynamic()) return std::nullopt;
    const std::string_view t = w[j].text;
    if (t == "--") {
      ++j;
      break;
    }
    if (t.starts_with("--")) {
      const size_t eq = t.find('=');
      const std::string_view name = t.substr(2, eq == std::string_view::npos ? t.npos : eq - 2);
      if (LongIn(name, o.long_valued)) {
        j += eq == std::string_view::npos ? 2 : 1;
      } else if (LongIn(name, o.long_flags)) {
        ++j;
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (t == "-" && o.assignments) {  // env's old spelling of -i
      ++j;
      continue;
    }
    if (t.size() < 2 || t[0] != '-') break;
    if (o.numeric && AllDigits(t.substr(1))) {
      ++j;
      continue;
    }
    size_t advance = 1;
    for (size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      if (o.short_valued.find(c) != std::string_view::npos) {
        if (k + 1 == t.size()) advance = 2;
        break;
      }
      if (o.short_flags.find(c) == std::string_view::npos) return std::nullopt;
    }
    j += advance;
  }
  if (o.assignments) {
    while (j < w.size() && w[j].text.find('=') != std::string::npos) {
      if (w[j].Dynamic()) return std::nullopt;
      ++j;
    }
  }
  j += static_cast<size_t>(o.operands);
  return j;
}

// find -exec and its kin run a command of their own on every file found.
bool RunsFoundFiles(const Words& w, size_t i) {
  for (size_t k = i + 1; k < w.size(); ++k) {
    const std::string_view t = w[k].text;
    if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") return true;
  }
  return false;
}

}  // namespace

bool RunsUnseenCode(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kRunners = {
      "bash", "sh",   "dash", "zsh",  "ksh",    "mksh", "fish", "busybox",
      "eval", "xargs", "sudo", "doas", "su", "source", "."};
  for (std::string_view r : kRunners) {
    if (r == name) return true;
  }
  return false;
}

std::string CommandView::Text() const {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

CommandView ViewOf(const ShellCommand& command) {
  CommandView view;
  const Words& w = command.words;
  size_t i = 0;
  while (i < w.size()) {
    if (w[i].Dynamic()) {
      view.opaque = true;
      break;
    }
    const std::string_view name = CommandName(w[i].text);
    if (RunsUnseenCode(name)) {
      view.opaque = true;
      break;
    }
    if (name == "find" && RunsFoundFiles(w, i)) {
      view.opaque = true;
      break;
    }
    const Wrapper* wrapper = FindWrapper(name);
    if (wrapper == nullptr) break;
    std::optional<size_t> next = WrappedCommand(wrapper->options, w, i);
    if (!next) {
      view.opaque = true;
      break;
    }
    if (*next >= w.size()) break;  // alone, the wrapper is the command
    i = *next;
  }
  for (size_t k = i; k < w.size(); ++k) {
    view.words.push_back(k == i ? std::string(CommandName(w[k].text)) : w[k].text);
    view.dynamic.push_back(w[k].Dynamic());
  }
  return view;
}

std::vector<CommandView> CommandViews(const ShellLine& line) {
  std::vector<CommandView> out;
  for (const ShellCommand& c : line.commands) {
    if (c.words.empty()) continue;
    out.push_back(ViewOf(c));
  }
  return out;
}

}  // namespace vusk::permission::internal
