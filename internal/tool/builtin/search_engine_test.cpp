/*
 * Checks engine choice, lookup and warning against a temporary directory, with PATH replaced so
 * that an installed ripgrep cannot affect the results. A second test follows the empty path into
 * the grep tool's description.
 */
#include "internal/tool/builtin/search_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/tool/builtin/grep.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;

TEST(ResolveSearch, EnginesAndLookups) {
  testing::TempDir tmp;
  const std::string fake = tmp.Write("bin/rg", "#!/bin/sh\n").string();
  // The search through PATH skips files without execute permission, so the fake needs it to be
  // found.
  fs::permissions(fake, fs::perms::owner_all);
  fs::create_directories(tmp.path() / "rgdir");
  const std::string bin = (tmp.path() / "bin").string();
  testing::EnvOverride path("PATH", bin);
  const std::string warning =
      "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native "
      "search engine\n";
  struct Case {
    // `want` is the resolved path, empty for the native engine. The last four cases show that a
    // bad explicit path is not replaced by the fake on PATH, and that only "rg" warns about it.
    std::string engine, rg_path, want, warned;
  } cases[] = {
      {"", "", fake, ""},
      {"rg", "", fake, ""},
      {"  RG ", "", fake, ""},
      {"native", "", "", ""},
      {" Native", fake, "", ""},
      {"auto", fake, fake, ""},
      {"", (tmp.path() / "rgdir").string(), "", ""},
      {"", (tmp.path() / "missing").string(), "", ""},
      {"rg", (tmp.path() / "missing").string(), "", warning},
      {"rg", (tmp.path() / "rgdir").string(), "", warning},
  };
  for (const Case& c : cases) {
    std::ostringstream warn;
    EXPECT_EQ(ResolveSearch(c.engine, c.rg_path, &warn).RgPath, c.want) << c.engine << c.rg_path;
    EXPECT_EQ(warn.str(), c.warned) << c.engine << c.rg_path;
  }
  // Without a warning writer nothing is written and the native engine is chosen.
  EXPECT_EQ(ResolveSearch("rg", (tmp.path() / "missing").string(), nullptr).RgPath, "");
  // Relative search-path entries are not consulted.
  EXPECT_EQ(LookupRipgrep("", "bin:."), "");
  EXPECT_EQ(LookupRipgrep("", "/nonexistent:" + bin), fake);
}

TEST(ResolveSearch, MissingRipgrepGivesTheNativeDescription) {
  testing::TempDir tmp;
  // The directory is empty, so the lookup finds nothing.
  testing::EnvOverride path("PATH", tmp.path().string());
  std::ostringstream warn;
  const SearchSpec spec = ResolveSearch("rg", "", &warn);
  EXPECT_EQ(spec.RgPath, "");
  EXPECT_EQ(NewGrep("/", spec.RgPath)->Description().find("ripgrep"), std::string::npos);
  EXPECT_FALSE(warn.str().empty());
}

}  // namespace
}  // namespace vusk::builtin
