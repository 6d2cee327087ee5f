#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/config/credentials.h"
#include "internal/config/dotenv.h"
#include "internal/config/stored_env.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// What expansion and the request layer see for a name.
std::string Env(const char* name) { return envValue(name).value_or("<unset>"); }

TEST(CredentialStore, UpdateKeepsOtherLinesAndDropsTombstone) {
  TestHome t;
  t.Write("home/.vusk/.env",
          "# my keys\nexport K=\"old\"\nOTHER=1\n# vusk-cleared K\nweird line\r\nLAST=x");
  ASSERT_TRUE(SetCredential(" K ", "new").ok());
  EXPECT_EQ(t.Read("home/.vusk/.env"), "# my keys\nK=new\nOTHER=1\nweird line\r\nLAST=x\n");
  EXPECT_EQ(ModeOf(t.home() + "/.vusk/.env"), 0600u);
  EXPECT_EQ(Env("K"), "new");

  // Keys the file lacks are appended in byte order; every occurrence of a key is replaced.
  t.Write("home/.vusk/.env", "B=1\nB=2\n");
  ASSERT_TRUE(StoreCredentialLines({"Z=z", "A=a", "B=b"}).ok());
  EXPECT_EQ(t.Read("home/.vusk/.env"), "B=b\nB=b\nA=a\nZ=z\n");
}

TEST(CredentialStore, ValuesAreStoredPlain) {
  TestHome t;
  Result<std::string> path = SetCredential("K", "  'sk-1'  ");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, t.home() + "/.vusk/.env");
  EXPECT_EQ(t.Read("home/.vusk/.env"), "K=sk-1\n");
  ASSERT_TRUE(SetCredential("E", "").ok());
  EXPECT_EQ(t.Read("home/.vusk/.env"), "K=sk-1\nE=\n");
  EXPECT_TRUE(CredentialStored(" K"));
  EXPECT_FALSE(CredentialStored("E"));
  EXPECT_FALSE(CredentialStored(""));
  EXPECT_EQ(CredentialsTargetDescription(), t.home() + "/.vusk/.env");
  struct stat st {};
  ASSERT_EQ(::stat((t.home() + "/.vusk").c_str(), &st), 0);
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
    if (std::string(c.key) != "K") {
      EXPECT_TRUE(RemoveCredential(c.key).ok());  // an invalid key does nothing
    }
  }
  EXPECT_FALSE(std::filesystem::exists(t.home() + "/.vusk/.env"));
  // Only comments and invalid lines: the path comes back and nothing is written.
  Result<std::string> none = StoreCredentialLines({"# c", "1X=y", "junk"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, t.home() + "/.vusk/.env");
  EXPECT_FALSE(std::filesystem::exists(*none));

  t.Set("HOME", std::nullopt);
  Result<std::string> r = SetCredential("K", "v");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "credentials store unavailable");
}

TEST(CredentialStore, RemoveLeavesOneTombstone) {
  TestHome t;
  t.Set("GONE", "x");
  ASSERT_TRUE(RemoveCredential("GONE").ok());
  EXPECT_EQ(t.Read("home/.vusk/.env"), "# vusk-cleared GONE\n");
  EXPECT_EQ(ModeOf(t.home() + "/.vusk/.env"), 0600u);
  EXPECT_EQ(Env("GONE"), "<unset>");  // also the process environment's copy is hidden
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
  EXPECT_EQ(parseDotEnvValue(" \"'v'\"\" "), "v");
  auto parsed = parseCredentialLines({"K=1", "K=2", "BAD KEY=3", "Q='x'"});
  EXPECT_EQ(parsed, (std::map<std::string, std::string>{{"K", "2"}, {"Q", "x"}}));
}

TEST(CredentialStore, ReadersOfWholeFiles) {
  TestHome t;
  const std::string path =
      t.Write("f.env", "export #X=1\nK=first\r\nK=second\n" + std::string(70000, 'v') +
                           "\nAFTER=yes\n  # vusk-cleared T\nNOEQ\nLAST=no newline");
  EXPECT_EQ(envFileValue(path, "K"), "first");
  EXPECT_EQ(envFileValue(path, "#X"), "1");  // readers test for comments before "export "
  EXPECT_EQ(envFileValue(path, "AFTER"), "yes");  // an over-long line is skipped alone
  EXPECT_EQ(envFileValue(path, "LAST"), "no newline");
  EXPECT_TRUE(envFileHasClearedKey(path, "T"));
  EXPECT_FALSE(envFileHasValue("", "K"));
  auto map = readDotEnvFileMap(path, [](const std::string& k) { return k != "AFTER"; });
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("K"), "second");
  EXPECT_FALSE(map->contains("AFTER"));
  EXPECT_FALSE(readDotEnvFileMap(t.root() + "/missing").has_value());
}

TEST(CredentialStore, StoreMode) {
  TestHome t;
  EXPECT_EQ(credentialsStoreMode(), "auto");
  t.Write("home/.vusk/config.toml", "credentials_store = \"File\"\n");
  t.Write("work/vusk.toml", "credentials_store = \"keyring\"\n");
  EXPECT_EQ(credentialsStoreMode(), "file");
  t.Set("BRIMLOW_CREDENTIALS_STORE", "  KeyRing ");
  EXPECT_EQ(credentialsStoreMode(), "keyring");
  t.Set("BRIMLOW_CREDENTIALS_STORE", "vault");
  EXPECT_EQ(credentialsStoreMode(), "auto");
  t.Set("BRIMLOW_CREDENTIALS_STORE", std::nullopt);
  t.Write("home/.vusk/config.toml", "credentials_store = [\n");
  EXPECT_EQ(credentialsStoreMode(), "auto");
}

}  // namespace
}  // namespace vusk::config
