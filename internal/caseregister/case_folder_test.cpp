// A case folder read as the terminal program reads it: its switch and its register, strictly.
#include "internal/caseregister/case_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::caseregister {
namespace {

namespace fs = std::filesystem;
using vusk::testing::TempDir;

class CaseFolderTest : public ::testing::Test {
 protected:
  // A case named "王建华案" whose register holds 王建华 and his number, made from its materials.
  void MakeRegister() {
    dir_.Write("王建华案/案件材料/解析结果/a.md", "王建华 13912345678\n");
    Register reg;
    Party& p = reg.addParty("person_name", "王建华", kNameFound);
    p.labelled = true;
    reg.identifiers.push_back({.type = "phone_number", .value = "13912345678", .replacement = "139****5678", .party = p.id});
    reg.scanned = Scanned{MaterialsStamp(*ListParsedMaterials(Root())), {"王建华案"}};
    dir_.Write("王建华案/案件材料/.redaction-register.json", RegisterJSON(reg).dump());
  }
  std::string Root() const { return (dir_ / "王建华案").string(); }
  TempDir dir_;
};

// The switch decides whether the register is read at all; a switch that does not read is an
// error, never "off".
TEST_F(CaseFolderTest, TheSwitchIsReadStrictly) {
  MakeRegister();
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no file
    bool ok, enabled;
  };
  const Case cases[] = {
      {"no settings", nullptr, true, false},
      {"off", R"({"enabled":false,"policy":"external_client","revision":2})", true, false},
      {"on", R"({"enabled":true,"policy":"external_client","revision":3})", true, true},
      {"an unknown key", R"({"enabled":false,"extra":1})", false, false},
      {"a wrong type", R"({"enabled":"yes"})", false, false},
      {"another policy", R"({"enabled":false,"policy":"local"})", false, false},
      {"not JSON", "{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "王建华案/案件材料/.redaction-settings.json");
    if (c.settings) dir_.Write("王建华案/案件材料/.redaction-settings.json", c.settings);
    auto read = ReadCaseFolder(Root());
    ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? "" : read.error().Text());
    if (!c.ok) {
      EXPECT_NE(read.error().Text().find("无法读取本案的脱敏设置"), std::string::npos) << read.error().Text();
      continue;
    }
    EXPECT_EQ(read->settings.enabled, c.enabled);
    EXPECT_EQ(read->terms.empty(), !c.enabled);
    if (c.enabled) {
      auto guard = outbound::Guard(read->terms);
      EXPECT_EQ(guard.Redact("王建华，13912345678"), "当事人甲，139****5678");
    }
  }
}

// A register made for another folder name (the case renamed since) is behind what it stands for.
TEST_F(CaseFolderTest, ARegisterMadeForAnotherNameIsBehind) {
  MakeRegister();
  dir_.Write("王建华案/案件材料/.redaction-settings.json", R"({"enabled":true})");
  fs::rename(dir_ / "王建华案", dir_ / "王建华案（二审）");
  auto read = ReadCaseFolder((dir_ / "王建华案（二审）").string());
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().Text().find("还没有包含最新的材料或案件名称"), std::string::npos) << read.error().Text();
}

}  // namespace
}  // namespace vusk::caseregister
