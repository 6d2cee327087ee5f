/*
 * Checks how styles are found, merged, refused and applied, using real files and links. The
 * fixture gives each test its own home and project folder, so that Dirs yields absolute home paths
 * followed by paths relative to the project. Most tests write style files there, call List afresh
 * and compare the sorted names, then look at single styles. Because the current directory and HOME
 * belong to the whole process, these tests cannot share it with others running at the same time.
 */
#include "internal/outputstyle/outputstyle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::outputstyle {
namespace {

using testing::EnvOverride;
using testing::TempDir;

// Keeps the order of the list, so comparing the result also checks the sorting.
std::vector<std::string> Names(const std::vector<OutputStyle>& styles) {
  std::vector<std::string> names;
  for (const auto& s : styles) names.push_back(s.Name);
  return names;
}

// Runs with HOME and the current directory pointed at two temporary folders.
class OutputStyleTest : public ::testing::Test {
 protected:
  // The project folders from Dirs are relative, so they are looked up in whatever directory is
  // current when List runs.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(project_.path());
  }
  // Runs before the members are destroyed, so the process has left the project folder by then.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // Must be declared before home_env_, whose initializer reads its path.
  TempDir home_;
  TempDir project_;
  EnvOverride home_env_{"HOME", home_.path().string()};
  std::filesystem::path old_cwd_;
};

TEST_F(OutputStyleTest, DirsReadHomeThenProject) {
  const std::string h = home_.path().string();
  EXPECT_EQ(Dirs(), (std::vector<std::string>{
                        h + "/.claude/output-styles", h + "/.agent/output-styles",
                        h + "/.agents/output-styles", h + "/.vusk/output-styles",
                        ".claude/output-styles", ".agent/output-styles", ".agents/output-styles",
                        ".vusk/output-styles"}));
  // Without a home directory only the four relative folders remain.
  EnvOverride no_home("HOME", std::nullopt);
  EXPECT_EQ(Dirs().size(), 4u);
}

TEST_F(OutputStyleTest, BuiltinsOnlyWithoutFolders) {
  auto styles = List(Dirs());
  EXPECT_EQ(Names(styles), (std::vector<std::string>{"concise", "explanatory", "learning"}));
  for (const auto& s : styles) {
    EXPECT_TRUE(s.Builtin);
    EXPECT_TRUE(s.KeepCoding);
    EXPECT_TRUE(s.Path.empty());
  }
  EXPECT_EQ(styles[0].Description, "Terse replies: minimal prose, code and bullets only");
  EXPECT_EQ(styles[1].Body.find("Communication style — Explanatory:"), 0u);
  EXPECT_NE(styles[1].Body.find("a short \"## Insight\" note"), std::string::npos);
}

TEST_F(OutputStyleTest, FilesReplaceAndOverride) {
  // With no front matter the name comes from the file name without ".md". It replaces the built-in
  // "concise" because the key is lower-cased, yet sorts first because the capital C is kept and
  // precedes lower-case letters in byte order.
  project_.Write(".claude/output-styles/Concise.md", "Be brief.\n");
  home_.Write(".vusk/output-styles/lawyer.md",
              "---\nname: Lawyer\ndescription: home\n---\nhome body\n");
  // Wins over the home file: every home folder is read before the first project folder, even
  // though .vusk comes after .claude within each group.
  project_.Write(".claude/output-styles/lawyer.md",
                 "---\nname: lawyer\ndescription: project\nkeep-coding-instructions: No\n---\n"
                 "  以法律文书的语气回答。  \n");
  // The body is blank once trimmed, so the file yields no style.
  project_.Write(".vusk/output-styles/empty.md", "---\nname: empty\n---\n   \n");
  // The ".md" ending is matched with its letter case, unlike style names.
  project_.Write(".vusk/output-styles/UPPER.MD", "not read");
  project_.Write(".vusk/output-styles/keep.md",
                 "---\nkeep-coding-instructions:  \ndescription: d\n---\nkeep body");
  std::filesystem::create_directories(project_ / ".vusk/output-styles/folder.md");
  // A FIFO or a device where a style file is expected is skipped, never waited on or read.
  ASSERT_EQ(mkfifo((project_ / ".vusk/output-styles/fifo.md").c_str(), 0600), 0);
  // The link is not a folder by its own type, so the listing keeps it and it is the read that has
  // to refuse it.
  std::filesystem::create_symlink("/dev/zero", project_ / ".vusk/output-styles/zero.md");

  auto styles = List(Dirs());
  EXPECT_EQ(Names(styles),
            (std::vector<std::string>{"Concise", "explanatory", "keep", "lawyer", "learning"}));
  const OutputStyle& concise = styles[0];
  EXPECT_FALSE(concise.Builtin);
  EXPECT_TRUE(concise.KeepCoding);
  EXPECT_EQ(concise.Body, "Be brief.");
  EXPECT_EQ(concise.Path, ".claude/output-styles/Concise.md");

  const OutputStyle& lawyer = styles[3];
  EXPECT_EQ(lawyer.Description, "project");
  EXPECT_EQ(lawyer.Body, "以法律文书的语气回答。");
  EXPECT_FALSE(lawyer.KeepCoding);
  EXPECT_TRUE(styles[2].KeepCoding);  // an empty value keeps the base prompt

  auto found = Resolve("  LAWYER ", Dirs());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Body, "以法律文书的语气回答。");
  // This style turns keep-coding-instructions off, so its body stands alone and the base prompt is
  // dropped.
  EXPECT_EQ(Apply("base prompt", *found), "以法律文书的语气回答。");
}

// A style file of the current project that links out of it is not read: its text would go
// into the system prompt. Links inside the project, and the user's own links, still work.
TEST_F(OutputStyleTest, ProjectStyleLinksStayInsideTheProject) {
  TempDir elsewhere;
  const auto secret = elsewhere.Write("id_key", "sk-SECRET\n");
  project_.Write("docs/tone.md", "---\nname: tone\n---\nproject tone\n");
  std::filesystem::create_directories(project_ / ".vusk/output-styles");
  // Were this link followed, its text would take the name "concise" from the file name and
  // displace the built-in style, which the Builtin check below would catch.
  std::filesystem::create_symlink(secret, project_ / ".vusk/output-styles/concise.md");
  // A relative link target counts from the link's own folder, so this one leads to docs/tone.md
  // inside the project.
  std::filesystem::create_symlink("../../docs/tone.md", project_ / ".vusk/output-styles/tone.md");
  std::filesystem::create_directories(home_ / ".vusk/output-styles");
  // Home paths are absolute, and ReadWholeFile confines only relative ones, so the same target is
  // read here.
  std::filesystem::create_symlink(secret, home_ / ".vusk/output-styles/mine.md");

  auto styles = List(Dirs());
  EXPECT_EQ(Names(styles), (std::vector<std::string>{"concise", "explanatory", "learning", "mine",
                                                     "tone"}));
  EXPECT_TRUE(styles[0].Builtin);
  EXPECT_EQ(styles[3].Body, "sk-SECRET");
  EXPECT_EQ(styles[4].Body, "project tone");
}

// A style named with control characters would drive the terminal of the style picker.
TEST_F(OutputStyleTest, NamesWithControlCharactersAreSkipped) {
  project_.Write(".vusk/output-styles/ok.md", "fine");
  // Here the control character comes from the front matter; in the next file it comes from the
  // file name, which is the fallback. Both ways of naming a style have to be covered.
  project_.Write(".vusk/output-styles/esc.md", "---\nname: \x1b[2Jboss\n---\nbody\n");
  project_.Write(".vusk/output-styles/bell\x07.md", "body");
  EXPECT_EQ(Names(List(Dirs())),
            (std::vector<std::string>{"concise", "explanatory", "learning", "ok"}));
}

// Many links to one big style hold at most the cap in all.
TEST_F(OutputStyleTest, AListingHoldsAtMostTheCap) {
  // Just under the limit of 1 MiB for a single file, so only the total for the listing can stop
  // the reading.
  project_.Write(".vusk/output-styles/big.md", std::string(1000000, 's'));
  for (int i = 0; i < 40; ++i) {
    // Each link takes its name from its own file name, so the copies are separate styles and do
    // not replace one another.
    std::filesystem::create_symlink("big.md",
                                    project_ / (".vusk/output-styles/l" + std::to_string(i) + ".md"));
  }
  std::size_t total = 0;
  for (const auto& s : List(Dirs())) total += s.Builtin ? 0 : s.Body.size();
  EXPECT_LE(total, kMaxListedStyleBytes);
  // Shows that the cap is nearly used up: 16 bodies make 16,000,000 of 16,777,216 bytes, and a
  // 17th no longer fits. The lower bound is 15,777,216.
  EXPECT_GE(total, kMaxListedStyleBytes - 1000000);
}

TEST_F(OutputStyleTest, ResolveAndApply) {
  // The reserved word in another letter case, two blank names and an unknown name all give no
  // style.
  for (const char* none : {"Default", "   ", "", "no-such-style"}) {
    EXPECT_FALSE(Resolve(none, Dirs()).has_value()) << none;
  }
  auto explanatory = Resolve("EXPLANATORY", Dirs());
  ASSERT_TRUE(explanatory.has_value());
  EXPECT_TRUE(explanatory->Builtin);

  OutputStyle s{"s", "", "style body", true, false, ""};
  EXPECT_EQ(Apply("base", s), "base\n\nstyle body");
  // A blank base prompt is dropped along with the separator, so the result does not start with
  // empty lines.
  EXPECT_EQ(Apply(" \n\t", s), "style body");
  // A blank body leaves the base prompt as it was.
  s.Body = "  ";
  EXPECT_EQ(Apply("base", s), "base");
}

}  // namespace
}  // namespace vusk::outputstyle
