// The lawyer's words for a configuration file the program cannot read (config/load_fault.h):
// which file and which line, never its path or the parser's English. Everything that meets
// such an error says it with this one function and adds what could not be done:
//
//   if (std::string said = configFaultText(err.Text()); !said.empty()) return said + "，设置未保存";
//
// "配置文件第 22 行有误" for the user's config.toml, "工作文件夹中的配置文件 vusk.toml 第 3 行有误"
// for a workspace's, "配置文件无法读取" when the error names no line; empty when the text names no
// configuration file.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::desktop {

std::string configFaultText(std::string_view error_text);

// A save refused because a configuration file does not read, as the lawyer is told it
// ("配置文件第 2 行有误，设置未保存：…", the cause kept beneath); any other error as it is.
Error configSaveRefusal(Error err);

}  // namespace vusk::desktop
