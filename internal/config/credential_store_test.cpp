/*
 * Runs the store operations on credentials files inside a TestHome and compares the resulting
 * bytes, file modes and values read back. The first tests cover saves into existing files, refusal
 * of links and FIFOs, and several processes writing at once. The rest cover input that is refused,
 * removal with its tombstone, the line grammar and the choice of store mode. Most expectations are
 * whole file contents, so a change in spacing, order or line ends shows up as a failure.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/config/credentials.h"
#include "internal/config/dotenv.h"
#include "internal/config/stored_env.h"
#include "internal/config/test_home.h"
#include "tests/support/child_job.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

// A failed stat gives 0, which no test here expects, so a missing file shows up as a wrong mode.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// What expansion and the request layer see for a name.
std::string Env(const char* name) { return envValue(name).value_or("<unset>"); }

// The key's line keeps its "export" and its quotes, the tombstone goes, and the odd line keeps its
// "\r\n". LAST=x stays without a line end because nothing is appended after it.
TEST(CredentialStore, UpdateKeepsOtherLinesAndDropsTombstone) {
  TestHome t;
  t.Write("home/.vusk/.env",
          "# my keys\nexport K=\"old\"\nOTHER=1\n# vusk-cleared K\nweird line\r\nLAST=x");
  // The blanks around the name are trimmed, so this updates K and does not add a second key.
  ASSERT_TRUE(SetCredential(" K ", "new").ok());
  EXPECT_EQ(t.Read("home/.vusk/.env"), "# my keys\nexport K=\"new\"\nOTHER=1\nweird line\r\nLAST=x");
  EXPECT_EQ(ModeOf(t.home() + "/.vusk/.env"), 0600u);
  EXPECT_EQ(Env("K"), "new");

  // Keys the file lacks are appended in byte order; every occurrence of a key is replaced.
  t.Write("home/.vusk/.env", "B=1\nB=2\n");
  // B is in the file twice and both lines change in place; A and Z are new and follow in byte
  // order, not in the order given here.
  ASSERT_TRUE(StoreCredentialLines({"Z=z", "A=a", "B=b"}).ok());
  EXPECT_EQ(t.Read("home/.vusk/.env"), "B=b\nB=b\nA=a\nZ=z\n");
}

// Saves into credentials files a person wrote: only the changed lines differ, each keeps its
// form, and the keys read back with exactly the change.
TEST(CredentialStore, HandWrittenFilesChangeOnlyTheirLines) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> store;  // else remove `remove`
    const char* remove;
    const char* want;
  } cases[] = {
      {"Windows line ends", "# keys\r\nA=1\r\nB = 'old'\r\n", {"B=new"}, "",
       "# keys\r\nA=1\r\nB = 'new'\r\n"},
      {"appended after a last line without its line end", "A=1\n# end", {"C=3"}, "",
       "A=1\n# end\nC=3\n"},
      {"blank lines and odd lines stay", "\n\nA=1\n  junk here\n\n\n", {"A=2"}, "",
       "\n\nA=2\n  junk here\n\n\n"},
      {"removed among others", "A=1\r\nexport B=\"2\"\r\nC=3", {}, "B",
       "A=1\r\nC=3\n# vusk-cleared B\n"},
  };
  for (const Case& c : cases) {
    TestHome t;
    // The mode is then widened to 0644, so the check for 0600 at the end proves that a save
    // narrows it.
    const std::string path = t.Write("home/.vusk/.env", c.file);
    ::chmod(path.c_str(), 0644);
    // Works out the expected values from the original text and applies the change to this map,
    // apart from the code that edits the lines.
    std::map<std::string, std::string> want =
        parseCredentialLines(credentialLineTexts(splitCredentialFile(c.file)));
    // An empty list means that the case tests a removal.
    if (c.store.empty()) {
      ASSERT_TRUE(RemoveCredential(c.remove).ok()) << c.name;
      want.erase(c.remove);
    } else {
      ASSERT_TRUE(StoreCredentialLines(c.store).ok()) << c.name;
      for (const auto& [k, v] : parseCredentialLines(c.store)) want[k] = v;
    }
    const std::string got = t.Read("home/.vusk/.env");
    EXPECT_EQ(got, c.want) << c.name;
    // The bytes matched already; this adds that the result also means the right thing, with no
    // other key gained, lost or altered.
    EXPECT_EQ(parseCredentialLines(credentialLineTexts(splitCredentialFile(got))), want) << c.name;
    EXPECT_EQ(ModeOf(path), 0600u) << c.name;
  }
}

// A link or FIFO in the file's place is never replaced, and the save says why.
TEST(CredentialStore, RefusesWhatIsNotAPlainFile) {
  TestHome t;
  const std::string outside = t.Write("elsewhere.env", "A=1\n");
  const std::string path = t.home() + "/.vusk/.env";
  // The link needs an existing directory, and no write has created it in this test.
  std::filesystem::create_directories(t.home() + "/.vusk");
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  Result<std::string> linked = SetCredential("K", "v");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text(), path + " is a link; a save does not replace it");
  // Removal goes through the same check as a save. Key A does exist behind the link, so a removal
  // that followed it would change elsewhere.env.
  EXPECT_FALSE(RemoveCredential("A").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(t.Read("elsewhere.env"), "A=1\n");
  // unlink takes away the link itself and leaves its target, which clears the name for the FIFO.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // An ordinary open for reading would block on a FIFO that has no writer, so the save has to look
  // at the file type first; otherwise this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Result<std::string> fifo = SetCredential("K", "v");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Text(), path + " is a FIFO, not a regular file");
}

// One of the writers of ConcurrentProcessesLoseNoKey: stores key P<i>.
TEST(CredentialStore, ChildJobStoreKey) {
  auto args = vusk::testing::ChildJobArgs("store-key");
  // In a normal run of the suite there are no job arguments, and the test must then do nothing.
  if (!args) GTEST_SKIP() << "runs only as a child job";
  const std::string key = "P" + args->at(0);
  // From here each process makes three updates: it stores P<i>, stores P<i>_GONE and removes the
  // latter. The first failure ends the chain with exit code 1. _exit leaves at once, without
  // running destructors or exit handlers in the child.
  vusk::testing::ChildJobAtStartLine();
  ::_exit(SetCredential(key, "v" + args->at(0)).ok() && SetCredential(key + "_GONE", "x").ok() &&
                  RemoveCredential(key + "_GONE").ok()
              ? 0
              : 1);
}

// Processes storing keys at once through the file's lock lose none of them.
TEST(CredentialStore, ConcurrentProcessesLoseNoKey) {
  // Twelve writers with three updates each make 36 rewrites of one file. If one of them read the
  // file before taking the lock, it would write back an old copy and lose another's key.
  TestHome t;
  const std::string path = t.Write("home/.vusk/.env", "# team keys\nKEEP=1\n");
  constexpr int kProcesses = 12;
  EXPECT_TRUE(vusk::testing::RunChildJobs(kProcesses, {"CredentialStore.ChildJobStoreKey", "store-key", {}}));
  const std::string got = t.Read("home/.vusk/.env");
  // New keys are appended, so the original two lines must still open the file unchanged.
  EXPECT_EQ(got.rfind("# team keys\nKEEP=1\n", 0), 0u);
  for (int i = 0; i < kProcesses; ++i) {
    const std::string key = "P" + std::to_string(i);
    EXPECT_EQ(envFileValue(path, key), "v" + std::to_string(i));
    EXPECT_TRUE(envFileHasClearedKey(path, key + "_GONE"));
    EXPECT_FALSE(envFileValue(path, key + "_GONE").has_value());
  }
}

// Outer blanks and quotes are not part of a value: "  'sk-1'  " is stored as sk-1, with no quotes
// added.
TEST(CredentialStore, ValuesAreStoredPlain) {
  TestHome t;
  Result<std::string> path = SetCredential("K", "  'sk-1'  ");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, t.home() + "/.vusk/.env");
  EXPECT_EQ(t.Read("home/.vusk/.env"), "K=sk-1\n");
  // An empty value is written as "E=" but does not count as stored, as the check below shows.
  ASSERT_TRUE(SetCredential("E", "").ok());
  EXPECT_EQ(t.Read("home/.vusk/.env"), "K=sk-1\nE=\n");
  EXPECT_TRUE(CredentialStored(" K"));
  EXPECT_FALSE(CredentialStored("E"));
  EXPECT_FALSE(CredentialStored(""));
  EXPECT_EQ(CredentialsTargetDescription(), t.home() + "/.vusk/.env");
  struct stat st {};
  ASSERT_EQ(::stat((t.home() + "/.vusk").c_str(), &st), 0);
  // The save also had to create the directory, and it must be closed to other users.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CredentialStore, RefusedInput) {
  TestHome t;
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"1ABC", "v", "invalid credential key \"1ABC\""},
      {"A-B", "v", "invalid credential key \"A-B\""},
      {"KÄ", "v", "invalid credential key \"KÄ\""},
      {"K", "v\n", "credential value for K contains a newline"},
      {"K", "a\rb", "credential value for K contains a newline"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = SetCredential(c.key, c.value);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().Text(), c.want);
    // K is a valid name whose value was refused. Removing it would write a tombstone and so create
    // the file that must not exist below.
    if (std::string(c.key) != "K") {
      EXPECT_TRUE(RemoveCredential(c.key).ok());  // an invalid key does nothing
    }
  }
  EXPECT_FALSE(std::filesystem::exists(t.home() + "/.vusk/.env"));
  // The value alone is exactly at the limit of 65535 bytes; the "K=" in front takes the line to
  // 65537.
  Result<std::string> long_value = SetCredential("K", std::string(kDotEnvMaxLineBytes, 'v'));
  ASSERT_FALSE(long_value.ok());
  EXPECT_EQ(long_value.error().Text(),
            "credential value for K is too long to be stored (at most 65535 bytes a line)");
  EXPECT_FALSE(std::filesystem::exists(t.home() + "/.vusk/.env"));
  // Only comments and invalid lines: the path comes back and nothing is written.
  Result<std::string> none = StoreCredentialLines({"# c", "1X=y", "junk"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, t.home() + "/.vusk/.env");
  EXPECT_FALSE(std::filesystem::exists(*none));

  // Without a home directory there is no path for the file, so the save has to report an error and
  // not write somewhere else.
  t.Set("HOME", std::nullopt);
  Result<std::string> r = SetCredential("K", "v");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "credentials store unavailable");
}

TEST(CredentialStore, RemoveLeavesOneTombstone) {
  TestHome t;
  // The key exists only in the environment, and no file has been written yet. Removal must still
  // create the file with a tombstone, or the environment's copy would stay visible.
  t.Set("GONE", "x");
  ASSERT_TRUE(RemoveCredential("GONE").ok());
  EXPECT_EQ(t.Read("home/.vusk/.env"), "# vusk-cleared GONE\n");
  EXPECT_EQ(ModeOf(t.home() + "/.vusk/.env"), 0600u);
  EXPECT_EQ(Env("GONE"), "<unset>");  // also the process environment's copy is hidden
  // Here both an assignment and an earlier tombstone are present. Both go and one new tombstone
  // ends the file, so repeated removals do not pile up lines.
  t.Write("home/.vusk/.env", "GONE=v\n# vusk-cleared GONE\nKEEP=1\n");
  ASSERT_TRUE(RemoveCredential("GONE").ok());
  EXPECT_EQ(t.Read("home/.vusk/.env"), "KEEP=1\n# vusk-cleared GONE\n");
  EXPECT_TRUE(credentialCurrentStoreClearedKey("GONE"));
  EXPECT_TRUE(std::filesystem::exists(t.home() + "/.vusk/.env.lock"));  // updates take turns
  EXPECT_FALSE(credentialCurrentStoreClearedKey("KEEP"));
}

TEST(CredentialStore, LineGrammar) {
  EXPECT_EQ(credentialClearedLineKey(" # vusk-cleared  KEY "), std::make_pair(std::string("KEY"), true));
  EXPECT_FALSE(credentialClearedLineKey("# vusk-cleared 1KEY").second);  // an ordinary comment
  EXPECT_FALSE(credentialLineKey("export #K=1").second);
  EXPECT_EQ(credentialLineKey("export  K = v").first, "K");
  // Quotes of both kinds are stripped repeatedly, even when they are unbalanced, until the bare v
  // is left.
  EXPECT_EQ(parseDotEnvValue(" \"'v'\"\" "), "v");
  auto parsed = parseCredentialLines({"K=1", "K=2", "BAD KEY=3", "Q='x'"});
  // The second K replaces the first, and the name with a blank in it is dropped without an error.
  EXPECT_EQ(parsed, (std::map<std::string, std::string>{{"K", "2"}, {"Q", "x"}}));
}

// Readers disagree on duplicates: envFileValue returns the first K and readDotEnvFileMap the last.
// A save therefore has to replace every occurrence of a key.
TEST(CredentialStore, ReadersOfWholeFiles) {
  TestHome t;
  // The line of 70000 characters is over the limit of 65535. Placed in the middle, it shows that
  // the keys after it are still found.
  const std::string path =
      t.Write("f.env", "export #X=1\nK=first\r\nK=second\n" + std::string(70000, 'v') +
                           "\nAFTER=yes\n  # vusk-cleared T\nNOEQ\nLAST=no newline");
  EXPECT_EQ(envFileValue(path, "K"), "first");
  EXPECT_EQ(envFileValue(path, "#X"), "1");  // readers test for comments before "export "
  EXPECT_EQ(envFileValue(path, "AFTER"), "yes");  // an over-long line is skipped alone
  EXPECT_EQ(envFileValue(path, "LAST"), "no newline");
  EXPECT_TRUE(envFileHasClearedKey(path, "T"));
  EXPECT_FALSE(envFileHasValue("", "K"));
  // The callback decides which names are kept; AFTER is in the file and absent from the map only
  // because of it.
  auto map = readDotEnvFileMap(path, [](const std::string& k) { return k != "AFTER"; });
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("K"), "second");
  EXPECT_FALSE(map->contains("AFTER"));
  // A missing file gives no map at all, which a caller can tell from a file without keys.
  EXPECT_FALSE(readDotEnvFileMap(t.root() + "/missing").has_value());
}

TEST(CredentialStore, StoreMode) {
  TestHome t;
  EXPECT_EQ(credentialsStoreMode(), "auto");
  t.Write("home/.vusk/config.toml", "credentials_store = \"File\"\n");
  // The project file asks for "keyring", yet the answer stays "file", so only the user's file
  // counts.
  t.Write("work/vusk.toml", "credentials_store = \"keyring\"\n");
  EXPECT_EQ(credentialsStoreMode(), "file");
  t.Set("BRIMLOW_CREDENTIALS_STORE", "  KeyRing ");
  EXPECT_EQ(credentialsStoreMode(), "keyring");
  // The user's file still says "File", but an unknown value in the variable gives "auto" and does
  // not fall back to that file.
  t.Set("BRIMLOW_CREDENTIALS_STORE", "vault");
  EXPECT_EQ(credentialsStoreMode(), "auto");
  t.Set("BRIMLOW_CREDENTIALS_STORE", std::nullopt);
  // This is broken TOML; the mode falls back to "auto" and the error is not passed on.
  t.Write("home/.vusk/config.toml", "credentials_store = [\n");
  EXPECT_EQ(credentialsStoreMode(), "auto");
}

}  // namespace
}  // namespace vusk::config
