// A workspace and a home folder for installer tests, with the tool built over them. HOME points
// at the home folder so the user configuration file lies inside it too.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/installsource/installer.h"
#include "tests/support/temp_dir.h"

namespace vusk::installsource::testing {

namespace fs = std::filesystem;

inline std::string SkillText(const std::string& description, const std::string& body = "Steps.\n") {
  return "---\ndescription: " + description + "\n---\n" + body;
}

struct Workspace {
  vusk::testing::TempDir dir;
  std::string work = (dir.path() / "work").string();
  std::string home = (dir.path() / "home").string();
  vusk::testing::EnvOverride home_env{"HOME", home};
  vusk::testing::EnvOverride product_home{"BRIMLOW_HOME", std::nullopt};

  Workspace() {
    fs::create_directories(work);
    fs::create_directories(home);
  }

  // Example hosts resolve to a public address without asking any name server.
  Options Base() const {
    Options o{.ProjectRoot = work, .HomeDir = home};
    o.Guard.resolve = [](const std::string& host) -> Result<std::vector<builtin::IPAddr>> {
      const std::string_view suffix = "example.com";
      if (host.size() >= suffix.size() &&
          host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return std::vector<builtin::IPAddr>{*builtin::ParseIP("93.184.216.34")};
      }
      return builtin::SystemResolve(host);
    };
    return o;
  }

  std::string Write(const std::string& rel, const std::string& content) const {
    return dir.Write(rel, content).string();
  }
  std::string Path(const std::string& rel) const { return (dir.path() / rel).string(); }
};

struct Outcome {
  bool ok = false;
  std::string error;
  nlohmann::json result;
};

// A stand-in for the npm client on PATH, running `script` for every call.
struct FakeNpm {
  std::optional<vusk::testing::EnvOverride> path;
  FakeNpm(const Workspace& ws, const std::string& script) {
    const std::string npm = ws.Write("bin/npm", "#!/bin/sh\n" + script);
    ::chmod(npm.c_str(), 0755);
    path.emplace("PATH", ws.Path("bin") + ":/usr/bin:/bin");
  }
};

// Answers `npm view @modelcontextprotocol/server-everything version` with 2026.8.31.
inline constexpr char kEverythingNpm[] =
    "[ \"$1\" = view ] && [ \"$3\" = version ] || exit 9\n"
    "case \"$2\" in @modelcontextprotocol/server-everything) echo 2026.8.31;; "
    "*) echo 'npm ERR! 404' >&2; exit 1;; esac\n";

inline Outcome Call(const tool::ToolPtr& t, const nlohmann::json& args) {
  tool::CallResult r = t->Execute(tool::CallContext{}, args.dump());
  Outcome o;
  o.ok = r.ok();
  if (!r.ok()) {
    o.error = r.Err->Text();
    return o;
  }
  o.result = nlohmann::json::parse(r.Text);
  return o;
}

// Plans, then applies with the identifier of the plan.
inline Outcome PlanAndApply(const tool::ToolPtr& t, nlohmann::json args) {
  Outcome planned = Call(t, args);
  if (!planned.ok) return planned;
  args["apply"] = true;
  args["planId"] = planned.result["planId"];
  return Call(t, args);
}

inline bool ExistsNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vusk::installsource::testing
