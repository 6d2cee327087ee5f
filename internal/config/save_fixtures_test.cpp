// Hand-written project files, each edited through every setter and "always allow": the file
// changes only in the lines of the setting, stays valid TOML for a second reader, and the
// workspace's effective settings are those before with exactly that change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/config/edit.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/render.h"
#include "internal/config/render_test_support.h"
#include "internal/config/save.h"
#include "internal/config/save_internal.h"
#include "internal/config/setter_cases.h"
#include "internal/config/strutil.h"
#include "internal/config/test_home.h"
#include "tests/support/child_job.h"

namespace vusk::config {
namespace {

using testing_support::LocalProvider;
using testing_support::RoundTrip;
using testing_support::RoundTrips;
using testing_support::TestHome;

struct Fixture {
  const char* name;
  const char* text;
};

const Fixture kFixtures[] = {
    {"explicit defaults over a permissive user file",
     "[permissions]\n"
     "mode = \"ask\"        # always ask in this matter\n"
     "allow = [\"Read\"]\n"
     "\n"
     "[sandbox]\n"
     "bash = \"enforce\"    # keep the jail on here\n"
     "network = false\n"},
    {"dotted keys",
     "# dotted keys\n"
     "sandbox.network = false\n"
     "permissions.mode = \"deny\"   # team rule\n"
     "\n"
     "[agent]\n"
     "temperature = 0.2\n"},
    {"inline tables",
     "sandbox = { bash = \"enforce\", network = false }  # one line\n"
     "permissions = { mode = \"deny\", allow = [\"Read\"] }\n"},
    {"quoted headers and keys",
     "[\"permissions\"]   # quoted\n"
     "\"mode\" = \"deny\"\n"
     "\n"
     "[lsp.servers.'律师 server']  # ours\n"
     "command = \"lawyer-lsp\"\n"},
    {"byte-order mark",
     "\xEF\xBB\xBF[permissions]\n"
     "mode = \"deny\"  # team rule\n"
     "\n"
     "[desktop]\n"
     "theme = \"dark\"\n"},
    {"desktop and an unknown table",
     "[desktop]\n"
     "theme = \"dark\"   # the firm's look\n"
     "\n"
     "[firm_notes]\n"
     "partner = \"wang\"\n"
     "\n"
     "[ui]\n"
     "show_reasoning = true\n"},
    {"multi-line prompt and commented providers",
     "[agent]\n"
     "system_prompt = \"\"\"\n"
     "你是本所的助手。\n"
     "[注意]\n"
     "只引用现行有效的法律。\n"
     "\"\"\"\n"
     "\n"
     "# my ollama\n"
     "[[providers]]\n"
     "name = \"ollama\"\n"
     "kind = \"openai\"\n"
     "base_url = \"http://127.0.0.1:11434/v1\"\n"
     "model = \"qwen\"\n"
     "context_window = 32000  # context of the small model\n"
     "\n"
     "[[providers]]\n"
     "name = \"deepseek-pro\"   # only the pro\n"
     "kind = \"openai\"\n"
     "base_url = \"https://api.deepseek.com\"\n"
     "model = \"deepseek-v4-pro\"\n"
     "api_key_env = \"DEEPSEEK_API_KEY\"\n"},
};

// The user file under every fixture: permissive where the first fixture is strict.
constexpr const char* kUserFile =
    "[permissions]\nmode = \"allow\"\n\n[sandbox]\nbash = \"off\"\n";

// The setters of the round trips, and the edits they leave out; "always allow" has no edit.
struct Setter {
  std::string name;
  std::function<Status(Config*)> edit;
  std::vector<std::string> words;
  bool block = false;
  const char* blocks = nullptr;
};

const StringList kAlwaysAllow = {"Read", "Bash(ls:*)"};

std::vector<Setter> Setters() {
  std::vector<Setter> out;
  for (const RoundTrip& r : RoundTrips()) {
    std::vector<std::string> words = r.words;
    if (words.empty()) {
      const std::string key = r.key;
      words.push_back(key.substr(key.rfind('.') + 1));
    }
    out.push_back({r.what, r.edit, words, r.block, r.blocks});
  }
  out.push_back({"desktop close", [](Config* c) { return SetDesktopCloseBehavior(c, "quit"); }, {"close_behavior"}});
  // The built-in default, where the user file says otherwise: the project must say it.
  out.push_back({"mode back to ask", [](Config* c) { return SetPermissionMode(c, "ask"); }, {"mode"}});
  out.push_back({"sandbox back on", [](Config* c) { c->Sandbox.Bash = "enforce"; return Ok(); }, {"bash"}});
  out.push_back({"ask rule", [](Config* c) { return AddPermissionRule(c, "ask", "Edit(src/**)"); }, {"ask"}});
  out.push_back({"sandbox network", [](Config* c) { c->Sandbox.Network = true; return Ok(); }, {"network"}});
  out.push_back({"always allow", nullptr, {"allow"}});
  return out;
}

StringList Lines(std::string_view text) {
  StringList out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The lines only one side has, by a longest common subsequence.
StringList ChangedLines(const StringList& a, const StringList& b) {
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  StringList out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
      out.push_back("+" + b[j++]);
    } else {
      out.push_back("-" + a[i++]);
    }
  }
  return out;
}

bool Concerns(const std::string& line, const Setter& s) {
  std::string_view body = std::string_view(line).substr(1);
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t')) body.remove_prefix(1);
  if (body.empty() || body.front() == '[') return true;
  for (const std::string& w : s.words) {
    if (body.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// A removed line whose key stands again in an added line (an inline table that gained a key).
bool Rewritten(const std::string& line, const StringList& changed) {
  if (line.front() != '-') return false;
  const std::string key = line.substr(1, line.find('=') == std::string::npos ? 0 : line.find('=') - 1);
  for (const std::string& other : changed) {
    if (!key.empty() && other.front() == '+' && other.compare(1, key.size(), key) == 0) return true;
  }
  return false;
}

// Everything the workspace ends up with, as the complete render writes it.
std::string Effective(const std::string& root) {
  Result<Config> cfg = LoadForRoot(root, /*trusted=*/true);
  if (!cfg.ok()) return "<" + cfg.error().Text() + ">";
  return RenderTOMLForScope(&*cfg, "full");
}

TEST(ProjectFileEdits, EveryFixtureAndSetterChangesExactlyTheSetting) {
  struct Outcome {
    std::string fixture, setter, text;
  };
  std::vector<Outcome> written;
  StringList refused;
  for (const Fixture& f : kFixtures) {
    for (const Setter& s : Setters()) {
      SCOPED_TRACE(std::string(f.name) + " / " + s.name);
      TestHome home;
      home.Write("home/.vusk/config.toml", kUserFile);
      const std::string path = home.Write("work/vusk.toml", f.text);
      Result<Config> want = LoadForRoot(home.work(), /*trusted=*/true);
      ASSERT_TRUE(want.ok()) << want.error().Text();
      Status wanted = Ok();
      if (s.edit) {
        wanted = s.edit(&*want);
      } else {
        want->Permissions.Allow = kAlwaysAllow;
      }
      Status st = s.edit ? EditFile(path, s.edit) : WritePermissionsSection(path, kAlwaysAllow);
      const std::string after = home.Read("work/vusk.toml");
      if (!wanted.ok()) {
        // The setter refuses (a project without that provider): its error, and no write.
        EXPECT_EQ(st.ok() ? "" : st.error().Text(), wanted.error().Text());
        EXPECT_EQ(after, f.text);
        continue;
      }
      if (!st.ok()) {
        // Nothing is written when the change cannot be made in place.
        EXPECT_EQ(after, f.text) << st.error().Text();
        refused.push_back(std::string(f.name) + " / " + s.name + ": " + st.error().Text());
        continue;
      }
      EXPECT_EQ(Effective(home.work()), RenderTOMLForScope(&*want, "full")) << after;
      if (after == f.text) continue;  // nothing to change: the file was not written
      std::string before = f.text;
      if (before.starts_with("\xEF\xBB\xBF")) before.erase(0, 3);  // a saved file drops the mark
      const bool whole_blocks = s.blocks != nullptr && before.find(s.blocks) == std::string::npos;
      const StringList changed = ChangedLines(Lines(before), Lines(after));
      for (const std::string& line : changed) {
        if (whole_blocks || s.block) {
          EXPECT_EQ(line.front(), '+') << line;
        } else {
          EXPECT_TRUE(Concerns(line, s) || Rewritten(line, changed)) << line << "\n" << after;
        }
      }
      written.push_back({f.name, s.name, after});
    }
  }
  // A user-only setting has no place in a project file, whatever its form; every other edit is
  // made in place.
  for (const std::string& r : refused) {
    EXPECT_NE(r.find("agent.auto_plan is a user setting; a project file does not hold it"), std::string::npos) << r;
  }
  EXPECT_EQ(refused.size(), std::size(kFixtures));
  std::vector<std::string> texts;
  for (const Outcome& o : written) texts.push_back(o.text);
  std::vector<render_testing::Parsed> parsed = render_testing::PythonTOMLMany(texts);
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_TRUE(parsed[i].ok) << written[i].fixture << " / " << written[i].setter << ": "
                              << parsed[i].error << "\n" << written[i].text;
  }
}

// Forms a change cannot be made in: the edit fails, names the setting, and the file keeps every
// byte.
// A project file that is a link naming nothing yet reads as missing; every save of it is
// refused, so none creates the file the link names outside the folder.
TEST(ProjectFileEdits, ALinkedProjectFileIsNeverWrittenThrough) {
  testing_support::TestHome t;
  const std::string path = t.work() + "/vusk.toml";
  std::filesystem::create_symlink("../planted", path);
  struct Case {
    const char* what;
    std::function<Status()> save;
  } cases[] = {
      {"EditFile", [&] { return EditFile(path, [](Config* c) { return AddSkillPath(c, "/srv/kit"); }); }},
      {"WritePermissionsSection", [&] { return WritePermissionsSection(path, {"Bash(ls)"}); }},
      {"SaveTo", [&] { return SaveTo(Default(), path); }},
      {"WriteFile", [&] { return WriteFile(Default(), path); }},
  };
  for (const Case& c : cases) {
    Status s = c.save();
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.error().Text().find("is a link; a save does not replace it"), std::string::npos)
        << c.what << ": " << s.error().Text();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(t.root() + "/planted"))) << c.what;
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << c.what;
  }
}

TEST(ProjectFileEdits, WhatCannotChangeInPlaceLeavesTheFileAlone) {
  struct Case {
    const char* file;
    std::function<Status(Config*)> edit;
    const char* error;
  } cases[] = {
      {"providers = [{ name = \"a\", kind = \"openai\", base_url = \"http://127.0.0.1:9\", model = \"m\" }]\n",
       [](Config* c) { return UpsertProvider(c, LocalProvider()); },
       "cannot change providers in place: its entries are not 1 [[...]] blocks"},
      {"[agent]\nauto_plan = \"off\"  # ours\n", [](Config* c) { return SetAutoPlan(c, "on"); },
       "agent.auto_plan is a user setting; a project file does not hold it"},
  };
  for (const Case& c : cases) {
    TestHome home;
    const std::string path = home.Write("work/vusk.toml", c.file);
    Status st = EditFile(path, c.edit);
    ASSERT_FALSE(st.ok()) << c.file;
    EXPECT_EQ(st.error().Text(), "save " + path + ": " + c.error);
    EXPECT_EQ(home.Read("work/vusk.toml"), c.file);
  }
}

// One of the editors of FortyProcessesLoseNoChange: adds rule <i> to <path>.
TEST(ProjectFileEdits, ChildJobAddRule) {
  auto args = vusk::testing::ChildJobArgs("add-rule");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  const int i = std::stoi(args->at(1));
  const std::string rule = "Bash(step" + std::to_string(i) + ":*)";
  vusk::testing::ChildJobAtStartLine();
  ::_exit(EditFile(args->at(0), [&](Config* c) {
            return AddPermissionRule(c, i % 2 ? "deny" : "allow", rule);
          }).ok()
              ? 0
              : 1);
}

// Forty processes, each adding its own rule to one project file through EditFile at once:
// every rule arrives, and the lines a person wrote stay.
TEST(ProjectFileEdits, FortyProcessesLoseNoChange) {
  TestHome home;
  const std::string head = "# matter 2024-17\n[permissions]\nmode = \"ask\"  # keep asking\n";
  const std::string path = home.Write("work/vusk.toml", head);
  constexpr int kProcesses = 40;
  EXPECT_TRUE(vusk::testing::RunChildJobs(kProcesses, {"ProjectFileEdits.ChildJobAddRule", "add-rule", {path}}));
  Result<Config> cfg = LoadForEdit(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Permissions.Allow.size() + cfg->Permissions.Deny.size(), size_t{kProcesses});
  for (int i = 0; i < kProcesses; ++i) {
    const StringList& list = i % 2 ? cfg->Permissions.Deny : cfg->Permissions.Allow;
    EXPECT_TRUE(ListContains(list, "Bash(step" + std::to_string(i) + ":*)")) << i;
  }
  EXPECT_EQ(home.Read("work/vusk.toml").rfind(head, 0), 0u) << home.Read("work/vusk.toml");
  EXPECT_EQ(cfg->Permissions.Mode, "ask");
}

}  // namespace
}  // namespace vusk::config
