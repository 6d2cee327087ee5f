/*
 * Recognises a configuration load error from its text alone, words it for the user, and puts that
 * wording in front of the original error when a save is refused.
 */
#include "desktop/core/config_fault.h"

#include "internal/config/load_fault.h"

namespace vusk::desktop {

std::string configFaultText(std::string_view error_text) {
  const std::optional<config::LoadFault> fault = config::LoadFaultOf(error_text);
  if (!fault) return {};
  const std::string file = fault->user_file ? "配置文件" : "工作文件夹中的配置文件 vusk.toml ";
  // Without a positive line number the sentence ends here.
  if (fault->line <= 0) return file + "无法读取";
  return file + "第 " + std::to_string(fault->line) + " 行有误";
}

Error configSaveRefusal(Error err) {
  const std::string said = configFaultText(err.Text());
  if (said.empty()) return err;
  return Error::WithCause(said + "，设置未保存：请先改正这一行，或移走该文件", std::move(err));
}

}  // namespace vusk::desktop
