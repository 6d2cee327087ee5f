// `vusk doctor [--json]`: the diagnostic report as text or as indented JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/config_command.h"

namespace vusk::cli {

int doctorCommand(const std::vector<std::string>& args, std::string_view version, const CommandOutput& io = {});

}  // namespace vusk::cli
