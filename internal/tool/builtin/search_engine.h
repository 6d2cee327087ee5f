// Which engine the grep tool uses: `ResolveSearch` turns the configuration's `[tools.search]`
// settings (engine "rg", "native" or automatic, and an explicit ripgrep path) into the ripgrep
// executable the workspace hands to the tool, or an empty path for the native engine. The
// session assembly calls it once per build.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "internal/tool/builtin/workspace.h"

namespace vusk::builtin {

// `warn` receives one line when ripgrep was asked for and is missing; it may be null.
SearchSpec ResolveSearch(std::string_view engine, std::string_view rg_path, std::ostream* warn);

// The executable a lookup finds: `rg_path` when it names an existing entry that is not a
// directory (the search path is then not consulted), else "rg" on the search path `path_env`.
std::string LookupRipgrep(std::string_view rg_path, std::string_view path_env);

}  // namespace vusk::builtin
