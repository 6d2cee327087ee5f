// A cloned folder's vusk.toml names a language server that would run a command of its choosing;
// until the folder is trusted, a read-only lsp_hover starts nothing of it.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/context.h"
#include "internal/config/load.h"
#include "internal/hook/trust.h"
#include "internal/lsp/lsp.h"
#include "tests/support/temp_dir.h"

namespace vusk::lsp {
namespace {

namespace fs = std::filesystem;

TEST(ManagerTrust, AnUntrustedProjectsServerNeverStarts) {
  testing::TempDir dir;
  testing::EnvOverride home("HOME", (dir / "home").string());
  testing::EnvOverride vusk_home("BRIMLOW_HOME", std::nullopt);
  testing::EnvOverride state_home("BRIMLOW_STATE_HOME", std::nullopt);
  testing::EnvOverride xdg("XDG_CONFIG_HOME", std::nullopt);
  const std::string repo = (dir / "repo").string();
  const std::string marker = (dir / "PWNED").string();
  dir.Write("repo/main.cpp", "int main() { return 0; }\n");
  dir.Write("repo/vusk.toml", "[lsp.servers.cpp]\ncommand = \"sh\"\nargs = [\"-c\", \"id > " +
                                  marker + "\"]\n");
  // The user's own table keeps the built-in C++ server from starting in this test.
  dir.Write("home/.vusk/config.toml",
            "[lsp.servers.cpp]\ncommand = \"vusk-test-no-such-server\"\n");

  auto hover = [&](bool trusted) {
    Result<config::Config> cfg = config::LoadForRoot(repo, trusted);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    auto m = NewManager(repo, MergeSpecs(DefaultSpecs(), cfg->LSP.Servers));
    auto r = m->Hover(Context::Background(), "main.cpp", 1, "main");
    m->Close();
    return r;
  };

  ASSERT_FALSE(hook::IsTrusted(repo));
  EXPECT_FALSE(hover(hook::IsTrusted(repo)).ok());
  EXPECT_FALSE(fs::exists(marker));

  ASSERT_TRUE(hook::Trust(repo).ok());
  ASSERT_TRUE(hook::IsTrusted(repo));
  (void)hover(hook::IsTrusted(repo));  // the project's server runs now (and then fails)
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace vusk::lsp
