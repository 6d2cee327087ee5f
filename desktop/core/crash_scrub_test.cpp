#include "desktop/core/crash_scrub.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using vusk::testing::EnvOverride;

TEST(DesktopCrashScrub, RemovesNamesPathsAndSecrets) {
  EnvOverride home("HOME", "/home/bob");
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"open /home/alice/案件/a.pdf failed", "open /home/_/[redacted-path] failed"},
      {"/home/alice", "/home/_"},
      {"at /Users/Alice/src/app.ts:12", "at /Users/_/[redacted-path]:12"},
      {"C:\\Users\\Bob\\Desktop\\合同.docx", "C:\\Users\\_\\[redacted-path]"},
      {"c:\\users\\bob", "c:\\users\\_"},
      {"read /home/bob/cases/x.pdf: denied", "read ~/[redacted-path]: denied"},
      {"cwd=/home/bob", "cwd=~"},
      {"/root/.vusk/config.toml:3", "~/[redacted-path]:3"},
      {"/rootfs/x and /home/bobby/y", "/rootfs/x and /home/_/[redacted-path]"},
      {"mail a.b@example.com now", "mail [redacted-email] now"},
      {"password: hunter2", "password=[redacted]"},
      {"Authorization: Bearer abcdefghij0123456789", "Authorization=[redacted]"},
      {"Bearer abcdefghij0123456789", "Bearer [redacted]"},
      {"set OPENAI_API_KEY first", "set [redacted-env] first"},
      {"key sk-proj-abcdefghijklmnop1234 used", "key [redacted-key] used"},
      {"jwt eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl", "jwt [redacted-jwt]"},
      {"digest " + std::string(32, 'a'), "digest [redacted-hex]"},
      {"blob " + std::string(20, 'Z') + std::string(20, 'y'), "blob [redacted-token]"},
      {"plain text stays", "plain text stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubSensitiveText(c.in), c.want) << c.in;
}

TEST(DesktopCrashScrub, FieldsRedactHomesOnlyAndCutByBytesAtCharacterBoundaries) {
  EnvOverride home("HOME", "/home/bob");
  EXPECT_EQ(SanitizeCrashField("  /Users/Alice/x password=1  ", 64), "/Users/_/[redacted-path] password=1");
  EXPECT_EQ(SanitizeCrashField("abcdef", 3), "abc");

  std::string han;
  for (int i = 0; i < 6000; ++i) han += "案";  // 3 bytes each
  std::string cut = SanitizeCrashText(han, 16384);
  EXPECT_EQ(cut.size(), 16383u);
  EXPECT_EQ(cut.size() % 3, 0u);
  EXPECT_EQ(CutUTF8("a案", 2), "a");
  EXPECT_EQ(CutUTF8("a案", 4), "a案");
  EXPECT_EQ(CutUTF8("\x80\x80\x80\x80\x80", 2), "\x80\x80") << "not UTF-8: cut where asked";
}

}  // namespace
}  // namespace vusk::desktop
