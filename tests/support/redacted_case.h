// A case folder as the desktop leaves it once the lawyer switched its redaction on: a parsed
// material, the register made from it and from the folder's name, and the case in the list of
// this computer's cases in the home given. What the model must never read of it is kRaw.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/caseregister/case_folder.h"
#include "internal/caseregister/register.h"

namespace vusk::testing {

inline constexpr const char* kRedactedCase = "林晓燕诉恒远公司买卖合同纠纷";
inline constexpr const char* kRedactedComplaint =
    "原告林晓燕（身份证号330106198001011234，电话13912345678）诉被告杭州恒远建材有限公司（以下简称恒远公司）\n";
inline const char* const kRaw[] = {"林晓燕", "330106198001011234", "13912345678", "恒远"};

inline void WriteCaseFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The case at `root` (its folder named kRedactedCase), listed in `vusk_home`'s list of cases.
inline void MakeRedactedCase(const std::filesystem::path& root, const std::filesystem::path& vusk_home) {
  namespace caseregister = vusk::caseregister;
  std::filesystem::create_directories(root / "证据" / "合同");
  WriteCaseFile(root / "起诉状.txt", kRedactedComplaint);
  WriteCaseFile(root / "案件材料/解析结果/起诉状.md", kRedactedComplaint);
  WriteCaseFile(root / "案件材料/.redaction-settings.json", R"({"enabled":true,"policy":"external_client","revision":1})");
  caseregister::Register reg;
  reg.addParty("person_name", "林晓燕", caseregister::kNameFound).labelled = true;
  caseregister::Party& company = reg.addParty("company_name", "杭州恒远建材有限公司", caseregister::kNameFound);
  company.labelled = true;
  reg.addName(company, "恒远公司", caseregister::kNameDefined);
  const std::string person = reg.parties.front().id;
  reg.identifiers.push_back({.type = "id_number", .value = "330106198001011234", .replacement = "330106********1234", .party = person});
  reg.identifiers.push_back({.type = "phone_number", .value = "13912345678", .replacement = "139****5678", .party = person});
  auto listed = caseregister::ListParsedMaterials(root.string());
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  reg.scanned = caseregister::Scanned{caseregister::MaterialsStamp(*listed), {root.filename().string()}};
  WriteCaseFile(root / "案件材料/.redaction-register.json", caseregister::RegisterJSON(reg).dump());
  WriteCaseFile(vusk_home / "case-folders.json",
                vusk::json::Value{{"version", 1}, {"cases", {{{"root", root.string()}, {"name", root.filename().string()}}}}}.dump());
}

}  // namespace vusk::testing
