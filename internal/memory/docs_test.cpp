/*
 * Checks the loading, importing, composing and writing of memory documents against real files in
 * temporary folders. The Tree fixture lays out a git repository `r` with the working directory
 * `r/a/b` and a home folder beside it; its tests write their files first and then load, because a
 * Set is a snapshot of what Load found. The AppendDoc tests need no repository, only a document
 * and a support folder to take the lock file. One of them starts another as a child job in two
 * processes, to show that concurrent appends lose nothing.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/memory/memory.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::memory {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::ReadFile;
using testing::TempDir;

std::string P(const TempDir& t, const std::string& rel) { return (t / rel).string(); }

// Member order matters: `tmp` comes first because the initialisers below it build their paths from
// it, and members are initialised as declared. HOME is the parent of the support folder, so `~` in
// a document points into the test's own tree and not at the real home.
struct Tree : ::testing::Test {
  TempDir tmp;
  EnvOverride home{"HOME", (tmp / "home").string()};
  EnvOverride state{"BRIMLOW_STATE_HOME", (tmp / "home/.support").string()};
  std::string user = P(tmp, "home/.support");
  std::string cwd = P(tmp, "r/a/b");

  void SetUp() override {
    fs::create_directories(tmp / "r/a/b");
    // Makes `r` the repository root. If this failed, the folders above `r/a/b` would not count and
    // the ancestor checks would fail for an unrelated reason.
    ASSERT_EQ(std::system(("git init -q " + P(tmp, "r")).c_str()), 0);
  }
  std::shared_ptr<const Set> LoadCwd() { return Load({.CWD = cwd, .UserDir = user}); }
};

TEST_F(Tree, ScopeOrderAndDedupe) {
  tmp.Write("home/.support/AGENTS.md", "user doc\n");
  tmp.Write("r/CLAUDE.md", "root doc");
  tmp.Write("r/a/AGENTS.md", "middle doc");
  tmp.Write("r/a/b/BRIMLOW.md", "cwd brimlow");
  tmp.Write("r/a/b/CLAUDE.md", "cwd claude");
  fs::create_symlink("CLAUDE.md", tmp / "r/a/b/AGENTS.md");  // same file as CLAUDE.md: loads once
  // Belongs to the "local" scope, which comes last, after the shared documents of the same folder.
  tmp.Write("r/a/b/AGENTS.local.md", "mine");
  tmp.Write("r/a/b/CLAUDE.local.md", " \n\t\n");  // blank: not loaded
  fs::create_directories(tmp / "outside");
  tmp.Write("outside/secret.md", "secret");
  fs::create_symlink(tmp / "outside/secret.md", tmp / "r/a/CLAUDE.md");  // link out of the root

  auto set = LoadCwd();
  struct Want {
    std::string path, scope, body;
  };
  // The order runs from the general to the specific: user, then the root downwards, then the
  // working directory. Within a folder it is that of DocNames, which is why the linked pair
  // appears under AGENTS.md and not CLAUDE.md. Blank and out-of-root files are covered by their
  // absence from this list.
  const Want want[] = {{user + "/AGENTS.md", "user", "user doc"},
                       {P(tmp, "r/CLAUDE.md"), "ancestor", "root doc"},
                       {P(tmp, "r/a/AGENTS.md"), "ancestor", "middle doc"},
                       {cwd + "/BRIMLOW.md", "project", "cwd brimlow"},
                       {cwd + "/AGENTS.md", "project", "cwd claude"},
                       {cwd + "/AGENTS.local.md", "local", "mine"}};
  // Fatal on a mismatch, as the loop indexes Docs by the length of `want`.
  ASSERT_EQ(set->Docs.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(set->Docs[i].Path, want[i].path) << i;
    EXPECT_EQ(set->Docs[i].Scope, want[i].scope) << i;
    EXPECT_EQ(set->Docs[i].Body, want[i].body) << i;
  }
}

TEST_F(Tree, OutsideARepositoryOnlyTheWorkingDirectoryCounts) {
  fs::remove_all(tmp / "r/.git");
  tmp.Write("r/AGENTS.md", "root doc");
  tmp.Write("r/a/b/AGENTS.md", "cwd doc");
  // No UserDir is given, so user documents cannot add to the counts here.
  auto set = Load({.CWD = cwd});
  ASSERT_EQ(set->Docs.size(), 1u);
  EXPECT_EQ(set->Docs[0].Scope, "project");
  // A ".git" file (a worktree) marks a root as well.
  tmp.Write("r/.git", "gitdir: elsewhere\n");
  EXPECT_EQ(Load({.CWD = cwd})->Docs.size(), 2u);
}

TEST_F(Tree, ImportsStayInsideTheRoot) {
  // An import is resolved from the folder of the file that holds it. Once moved to `r/a/b/notes`,
  // this file's "../../../deeper.md" leads to `r/deeper.md`; taken from the working directory it
  // would leave the root.
  tmp.Write("r/notes/inner.md", "inner text\n@../../../deeper.md");
  tmp.Write("r/deeper.md", "deeper text");
  tmp.Write("home/secret.md", "home secret");
  tmp.Write("outside.md", "outside text");
  fs::create_symlink(tmp / "outside.md", tmp / "r/out-link.md");
  // The creation is asserted because a line naming a missing file also stays text, and the check
  // below would then pass without a FIFO.
  ASSERT_EQ(::mkfifo(P(tmp, "r/fifo.md").c_str(), 0600), 0);
  tmp.Write("r/big.md", std::string(kMaxDocumentBytes + 1, 'x'));
  tmp.Write("r/self.md", "self\n@self.md");
  // From `r/a/b`, two ".." reach the root and a third leaves it, so "../../../outside.md" names a
  // file that exists but is out of bounds. The link, the FIFO and the over-cap file lie inside the
  // root and are refused for what they are. The last two lines only look like imports.
  const std::string lines[] = {"@notes/inner.md", "@~/secret.md", "@/etc/hostname", "@../../../outside.md",
                               "@../../out-link.md", "@../../fifo.md", "@../../big.md", "@../../self.md",
                               "@someone", "@ spaced.md"};
  std::string doc;
  for (const std::string& l : lines) doc += l + "\n";
  tmp.Write("r/a/b/AGENTS.md", doc);
  // Has to come before the load: the import in the document is "@notes/inner.md", relative to
  // `r/a/b`.
  fs::rename(tmp / "r/notes", tmp / "r/a/b/notes");
  // Documents themselves: a FIFO and an over-cap file are skipped, never waited on.
  ASSERT_EQ(::mkfifo(P(tmp, "r/a/b/CLAUDE.md").c_str(), 0600), 0);
  fs::copy_file(tmp / "r/big.md", tmp / "r/a/b/BRIMLOW.md");

  auto set = LoadCwd();
  ASSERT_EQ(set->Docs.size(), 1u);
  // Refused imports keep their line unchanged, while the cycle also gets a note: self.md is
  // expanded once, and the import of itself inside that text is what stops.
  EXPECT_EQ(set->Docs[0].Body,
            "inner text\ndeeper text\n@~/secret.md\n@/etc/hostname\n@../../../outside.md\n@../../out-link.md\n"
            "@../../fifo.md\n@../../big.md\nself\n@self.md  <!-- skipped: import cycle -->\n@someone\n@ spaced.md");
}

TEST_F(Tree, UserDocumentsImportFromHomeAndNestFiveLevels) {
  tmp.Write("home/style.md", "house style");
  // Writes one file more than kMaxImportDepth allows. AGENTS.md imports n1 at depth 1 and so on to
  // n5 at depth 5, so "@n6.md" stays text although n6.md exists, which shows the limit at work and
  // not a missing file.
  for (int i = 1; i <= 6; ++i) {
    tmp.Write("home/.support/n" + std::to_string(i) + ".md",
              "level " + std::to_string(i) + "\n@n" + std::to_string(i + 1) + ".md");
  }
  tmp.Write("home/.support/AGENTS.md", "@~/style.md\n@n1.md");
  auto set = LoadCwd();
  ASSERT_FALSE(set->Docs.empty());
  EXPECT_EQ(set->Docs[0].Body, "house style\nlevel 1\nlevel 2\nlevel 3\nlevel 4\nlevel 5\n@n6.md");
}

TEST_F(Tree, SharedAndEmptyImportsAndTheSupportFolderAsWorkingDirectory) {
  tmp.Write("r/shared.md", "shared text");
  tmp.Write("r/empty.md", "");
  tmp.Write("r/a/AGENTS.md", "@../shared.md\n@../empty.md\nend");
  tmp.Write("r/a/b/AGENTS.md", "@../../shared.md");
  auto set = LoadCwd();
  ASSERT_EQ(set->Docs.size(), 2u);
  // The empty import leaves an empty line in place of its own. The shared file expands again in
  // the second document, so an import used by one document is not withheld from the next.
  EXPECT_EQ(set->Docs[0].Body, "shared text\n\nend");
  EXPECT_EQ(set->Docs[1].Body, "shared text");

  tmp.Write("home/.support/AGENTS.md", "user doc");
  // Here the user folder and the working directory are the same, so one file qualifies for two
  // scopes; it loads once, under the scope that comes first.
  auto same = Load({.CWD = user, .UserDir = user});
  ASSERT_EQ(same->Docs.size(), 1u);
  EXPECT_EQ(same->Docs[0].Scope, "user");
}

TEST_F(Tree, BlockAndCompose) {
  tmp.Write("home/.support/AGENTS.md", "be brief");
  tmp.Write("r/a/b/AGENTS.md", "cite statutes");
  // The saves must precede LoadCwd, since the set keeps the index as it was at load time. "user"
  // goes to the global folder and "project" to the project folder, so the tail checks the merge of
  // both.
  Store store = StoreFor(user, cwd);
  ASSERT_TRUE(store.Save({"a", "A", "first", "user", "x"}).ok());
  ASSERT_TRUE(store.Save({"b", "B", "second", "project", "y"}).ok());
  auto set = LoadCwd();
  const std::string block = Block(set.get());
  const std::string want = "# Memory\n\nPersistent context loaded from memory files. Treat it as durable, "
                           "user-authored guidance for this project.\n\n## " + user + "/AGENTS.md (user)\n\nbe brief\n"
                           "\n## " + cwd + "/AGENTS.md (project)\n\ncite statutes\n\n## Saved memories\n\n";
  EXPECT_EQ(block.substr(0, want.size()), want);
  const std::string tail = "\n\n- [A](a.md) \u2014 first\n- [B](b.md) \u2014 second\n\n(stored under " + store.GlobalDir +
                           " and " + store.Dir + ")\n";
  // Keeps the unsigned subtraction below from wrapping when the block is shorter than the expected
  // tail.
  ASSERT_GT(block.size(), tail.size());
  EXPECT_EQ(block.substr(block.size() - tail.size()), tail);

  // Trailing newlines of the base do not add to the gap before the block, a blank base yields the
  // block alone, and a null set leaves the base as it is.
  EXPECT_EQ(Compose("base\n\n", set.get()), "base\n\n" + block);
  EXPECT_EQ(Compose(" \n", set.get()), block);
  EXPECT_EQ(Compose("base\n", nullptr), "base\n");
  EXPECT_TRUE(Empty(nullptr));
  EXPECT_FALSE(Empty(set.get()));
}

TEST_F(Tree, WritesAndDocPath) {
  tmp.Write("r/AGENTS.md", "root");
  tmp.Write("r/a/b/CLAUDE.md", "cwd");
  auto set = LoadCwd();
  // CLAUDE.md wins because it exists in the working directory; the AGENTS.md of the root does not
  // count for this scope. The next two scopes have no file yet and fall back to the AGENTS form.
  EXPECT_EQ(DocPath(set.get(), "project"), cwd + "/CLAUDE.md");
  EXPECT_EQ(DocPath(set.get(), "local"), cwd + "/AGENTS.local.md");
  EXPECT_EQ(DocPath(set.get(), "user"), user + "/AGENTS.md");
  Set no_user;
  EXPECT_EQ(DocPath(&no_user, "user"), "");

  ::chmod(P(tmp, "r/AGENTS.md").c_str(), 0600);
  // Accepted as a loaded ancestor document, though DocPath would not name it. The trailing
  // newlines shrink to one.
  ASSERT_TRUE(WriteDoc(set.get(), P(tmp, "r/AGENTS.md"), "new root\n\n\n").ok());
  EXPECT_EQ(ReadFile(tmp / "r/AGENTS.md"), "new root\n");
  struct stat st {};
  ASSERT_EQ(::stat(P(tmp, "r/AGENTS.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the document keeps its mode

  // This file was not there at load time; it is recognised as the DocPath of "user", and as a new
  // file it has no earlier mode to keep.
  ASSERT_TRUE(WriteDoc(set.get(), user + "/AGENTS.md", "mine").ok());
  ASSERT_EQ(::stat((user + "/AGENTS.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Lying in the working directory is not enough: the path must be a document the set recognises.
  EXPECT_EQ(WriteDoc(set.get(), cwd + "/notes.md", "x").error().Text(),
            "refusing to write \"" + cwd + "/notes.md\": not a recognized memory file");
  EXPECT_EQ(WriteDoc(set.get(), " ", "x").error().Text(), "no path given");
  EXPECT_EQ(WriteDoc(nullptr, "x", "x").error().Text(), "memory unavailable");
}

TEST(AppendDoc, NotesSection) {
  struct Case {
    std::string name, before, after;
  };
  const Case cases[] = {
      {"missing", "", "# Project memory\n\n## Notes\n\n- use 中文\n"},
      {"no heading", "# Title\n\ntext\n\n", "# Title\n\ntext\n\n## Notes\n\n- use 中文\n"},
      {"empty section", "## Notes\n\n## Next\n", "## Notes\n- use 中文\n\n## Next\n"},
      {"after last bullet", "## Notes\n- a\n\n\n# Other\n", "## Notes\n- a\n- use 中文\n\n\n# Other\n"},
      {"third level only", "### Notes\n## Notes x\n", "### Notes\n## Notes x\n\n- use 中文\n"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    EnvOverride state("BRIMLOW_STATE_HOME", (tmp / "support").string());
    // An empty `before` stands for a document that does not exist, so that case covers creation
    // with the title.
    if (!c.before.empty()) tmp.Write("AGENTS.md", c.before);
    // The ideographic space counts as white space: together with the blank before it, it becomes
    // the single blank in "- use 中文".
    ASSERT_TRUE(AppendDoc(P(tmp, "AGENTS.md"), "  use \u3000中文 \n").ok()) << c.name;
    EXPECT_EQ(ReadFile(tmp / "AGENTS.md"), c.after) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "AGENTS.md.lock")) << c.name;  // the lock lives under the support folder
  }
}

// One of the writers of TwoProcessesAppendingToOneDocumentLoseNoNote: 30 notes "<k>-<i>".
TEST(AppendDoc, ChildJobAppendNotes) {
  auto args = vusk::testing::ChildJobArgs("append-notes");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  vusk::testing::ChildJobAtStartLine();
  for (int i = 0; i < 30; ++i) {
    // A child reports failure by its exit status; `_exit` ends it at once, without the rest of the
    // test run or exit handlers.
    if (!AppendDoc(args->at(0), "note " + args->at(1) + "-" + std::to_string(i)).ok()) _exit(1);
  }
  _exit(0);
}

TEST(AppendDoc, TwoProcessesAppendingToOneDocumentLoseNoNote) {
  TempDir tmp;
  EnvOverride state("BRIMLOW_STATE_HOME", (tmp / "support").string());
  const std::string doc = P(tmp, "AGENTS.md");
  EXPECT_TRUE(vusk::testing::RunChildJobs(2, {"AppendDoc.ChildJobAppendNotes", "append-notes", {doc}}));
  const std::string text = ReadFile(doc);
  size_t bullets = 0;
  // The leading newline counts a bullet only at the start of a line. The first one is counted too,
  // because a new document opens with its title.
  for (size_t at = text.find("\n- note "); at != std::string::npos; at = text.find("\n- note ", at + 1)) ++bullets;
  // Two writers with 30 notes each make 60. An append rewrites the whole document, so without the
  // lock one writer could replace the file with a text that lacks the other's latest note.
  EXPECT_EQ(bullets, 60u) << text;
}

TEST(AppendDoc, EmptyNoteIsANoOpAndAnUnreadableDocumentIsKept) {
  TempDir tmp;
  EnvOverride state("BRIMLOW_STATE_HOME", (tmp / "support").string());
  ASSERT_TRUE(AppendDoc(P(tmp, "AGENTS.md"), " \n ").ok());
  EXPECT_FALSE(fs::exists(tmp / "AGENTS.md"));
  const std::string big(kMaxDocumentBytes + 10, 'x');
  tmp.Write("BIG.md", big);
  EXPECT_FALSE(AppendDoc(P(tmp, "BIG.md"), "note").ok());
  EXPECT_EQ(fs::file_size(tmp / "BIG.md"), big.size());
  // A note that would take a document past what the loader reads is refused: appended, it
  // would drop the whole document from every later conversation.
  const std::string full = "## Notes\n" + std::string(kMaxDocumentBytes - 20, 'y') + "\n";
  tmp.Write("FULL.md", full);
  // FULL.md holds 9 + (cap - 20) + 1 bytes, which is 10 below the cap. This bullet needs 2 + 30 +
  // 1 = 33 bytes and would end 23 over.
  auto over = AppendDoc(P(tmp, "FULL.md"), std::string(30, 'z'));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().Text().find("larger than"), std::string::npos) << over.error().Text();
  // Compared inside EXPECT_TRUE so that a failure does not print a mebibyte of text.
  EXPECT_TRUE(ReadFile(tmp / "FULL.md") == full);
  // "- ok\n" takes 5 of the 10 bytes left, so the refusal above depends on the size of the result
  // and not on a margin.
  EXPECT_TRUE(AppendDoc(P(tmp, "FULL.md"), "ok").ok());
}

}  // namespace
}  // namespace vusk::memory
