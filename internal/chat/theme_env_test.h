// Tests of colour output start from the same environment whatever terminal runs them: no
// true-colour hints, no theme overrides, no COLORFGBG.
#pragma once

#include <optional>

#include "tests/support/temp_dir.h"

namespace vusk::chat {

struct NeutralThemeEnv {
  testing::EnvOverride colorterm{"COLORTERM", std::nullopt};
  testing::EnvOverride program{"TERM_PROGRAM", std::nullopt};
  testing::EnvOverride theme{"BRIMLOW_THEME", std::nullopt};
  testing::EnvOverride theme_style{"BRIMLOW_THEME_STYLE", std::nullopt};
  testing::EnvOverride fgbg{"COLORFGBG", std::nullopt};
};

}  // namespace vusk::chat
