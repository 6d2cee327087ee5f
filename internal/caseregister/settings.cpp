/*
 * Decodes the stored settings onto the defaults of Settings, so a missing key keeps its default.
 * Unknown keys are refused first, and the first bad value returns an error instead of half-read
 * settings.
 */
#include "internal/caseregister/settings.h"

namespace vusk::caseregister {

Result<Settings> SettingsFromJSON(const json::Value& v) {
  Settings out;
  if (!v.is_object()) return Error::New("脱敏设置不是 JSON 对象");
  VUSK_TRY(json::CheckKnownKeys(v, {"enabled", "policy", "revision", "redactCaseNumbers", "commandNetwork"}, "脱敏设置"));
  // Each key is paired with a pointer to its field, so one type check serves all three booleans.
  for (auto [key, flag] : {std::pair{"enabled", &out.enabled}, std::pair{"redactCaseNumbers", &out.redactCaseNumbers},
                           std::pair{"commandNetwork", &out.commandNetwork}}) {
    if (auto it = v.find(key); it != v.end()) {
      if (!it->is_boolean()) return Error::New(std::string("脱敏设置 ") + key + " 不是布尔值");
      *flag = it->get<bool>();
    }
  }
  if (auto it = v.find("policy"); it != v.end()) {
    if (!it->is_string()) return Error::New("脱敏设置 policy 不是文字");
    out.policy = it->get<std::string>();
  }
  if (auto it = v.find("revision"); it != v.end()) {
    // Accepts integers held as signed too, provided they are not negative.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
      return Error::New("脱敏设置 revision 不是非负整数");
    }
    out.revision = it->get<uint64_t>();
  }
  return out;
}

}  // namespace vusk::caseregister
