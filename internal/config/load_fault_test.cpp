#include "internal/config/load_fault.h"

#include <gtest/gtest.h>

#include "internal/config/paths.h"

namespace vusk::config {
namespace {

// The load error is found wherever it was wrapped since, with its line; anything else names no
// configuration file.
TEST(ConfigLoadFault, IsFoundInTheTextsThatCarryIt) {
  const std::string user = userConfigPath();
  ASSERT_FALSE(user.empty());
  struct Case {
    std::string text;
    bool found;
    int line;
    bool user_file;
  };
  const Case cases[] = {
      {"config " + user + ": line 22, column 13: Error while parsing table header: expected ']'", true, 22, true},
      {"tab child ended at start: config " + user + ": line 3, column 1: x: expected a string", true, 3, true},
      {"config " + user + ": line 7: a dotted key has more than 256 parts", true, 7, true},
      {"config " + user + ": open: Permission denied", true, 0, true},
      {"config /cases/王芳案/vusk.toml: line 2, column 13: agent.max_steps: expected an integer", true, 2, false},
      {"config vusk.toml: line 0, column 1: x", true, 0, false},
      {"settings saved, but the open conversations could not take them: boom", false, 0, false},
      {"no config here: line 3", false, 0, false},
      {"reconfig /x.toml: line 3", false, 0, false},
      {"", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<LoadFault> fault = LoadFaultOf(c.text);
    ASSERT_EQ(fault.has_value(), c.found);
    if (!fault) continue;
    EXPECT_EQ(fault->line, c.line);
    EXPECT_EQ(fault->user_file, c.user_file);
  }
}

}  // namespace
}  // namespace vusk::config
