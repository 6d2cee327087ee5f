/*
 * Tests profile roots on real files in temporary folders. ProfileRoot builds a root that passes
 * all checks, and most tests then spoil one thing and expect a refusal, so what a case changes is
 * what it proves. The groups go from loading and the strict reader through case projects and the
 * lease to the whole desktop start, which alters the process's environment and working folder and
 * so runs in a fixture that restores the folder.
 */
#include "internal/deploymentprofile/profile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"

namespace vusk::deploymentprofile {
namespace {

namespace fs = std::filesystem;
using vusk::testing::EnvOverride;
using vusk::testing::TempDir;

// Forty lower-case hex digits, the form Load demands of a source commit. The start-up tests pass
// the same value as the build's commit.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

void WriteText(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before its mode is set.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0600);
}

void MakePrivate(const fs::path& dir) {
  // New folders get a mode that depends on the umask, so the mode is set explicitly afterwards.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
}

// `root_hash_over` is the text to digest, which a test may make differ from the real root. `extra`
// is put in just before the closing brace, so it has to begin with a comma.
std::string ProfileJSON(const std::string& root_hash_over, const std::string& auth = "https://auth.example",
                        const std::string& extra = "") {
  return R"({"schema":1,"id":"0123456789abcdef0123456789abcdef","rootSha256":")" + Digest(root_hash_over) +
         R"(","sourceCommit":")" + kCommit + R"(","manifestSha256":")" + std::string(64, 'a') +
         R"(","authUrl":")" + auth + "\"" + extra + "}";
}

// A complete, valid profile root inside a private temporary folder.
class ProfileRoot {
 public:
  ProfileRoot() {
    // The system's temporary folder may itself be reached through a link, which Load would refuse;
    // the canonical path keeps that out of the tests.
    base_ = fs::canonical(tmp_.path());
    ::chmod(base_.c_str(), 0700);
    root_ = (base_ / "root").string();
    MakePrivate(root_);
    for (const char* sub : {"backups", "rescues", "cache", "data", "data/config", "data/desktop", "data/state",
                            "data/cases"})
      MakePrivate(fs::path(root_) / sub);
    // Empty files are enough, because the start-up only asks whether they are regular files
    // reached without links.
    WriteText(fs::path(root_) / "data/config/config.toml", "");
    WriteText(fs::path(root_) / "data/state/.env", "");
    // Written last with the digest of the final root path; WriteProfile can later replace the text
    // to spoil it.
    WriteProfile(ProfileJSON(root_));
  }
  const std::string& root() const { return root_; }
  const fs::path& base() const { return base_; }
  fs::path operator/(const std::string& rel) const { return fs::path(root_) / rel; }
  void WriteProfile(const std::string& text) const { WriteText(*this / ".vusk-deployment-profile.json", text); }

 private:
  TempDir tmp_;
  fs::path base_;
  std::string root_;
};

// Each case gets a fresh root, so the damage done by one cannot hide the outcome of the next.
TEST(DeploymentProfileLoad, RefusesWhatIsNotPrivateOrDoesNotMatch) {
  struct Case {
    const char* name;
    std::function<std::string(ProfileRoot&)> prepare;  // returns the root path to load
    bool ok;
  };
  const Case cases[] = {
      {"valid root", [](ProfileRoot& r) { return r.root(); }, true},
      {"trailing slash", [](ProfileRoot& r) { return r.root() + "/"; }, false},
      {"reached through a link",
       [](ProfileRoot& r) {
         // The link leads to the valid root itself, so only the way of reaching it is wrong.
         fs::create_directory_symlink(r.root(), r.base() / "link");
         return (r.base() / "link").string();
       },
       false},
      {"group-readable root",
       [](ProfileRoot& r) {
         ::chmod(r.root().c_str(), 0750);
         return r.root();
       },
       false},
      {"backups group-readable",
       [](ProfileRoot& r) {
         ::chmod((r / "backups").c_str(), 0740);
         // One group bit on one subfolder is enough: 0740 masked with 077 leaves 040.
         return r.root();
       },
       false},
      {"cache missing",
       [](ProfileRoot& r) {
         fs::remove(r / "cache");
         return r.root();
       },
       false},
      {"extra key",
       [](ProfileRoot& r) {
         // The added key is well-formed JSON, so it is the check for unknown keys that has to
         // refuse it.
         r.WriteProfile(ProfileJSON(r.root(), "https://auth.example", R"(,"x":1)"));
         return r.root();
       },
       false},
      {"duplicated key",
       [](ProfileRoot& r) {
         // The repeated key has the same value as the first, so nothing but the rule of unique
         // keys can refuse it.
         r.WriteProfile(ProfileJSON(r.root(), "https://auth.example", R"(,"schema":1)"));
         return r.root();
       },
       false},
      {"trailing text",
       [](ProfileRoot& r) {
         // The first value is complete and valid; the second one after it is what must be noticed.
         r.WriteProfile(ProfileJSON(r.root()) + " {}");
         return r.root();
       },
       false},
      {"root digest over the path with a trailing slash",
       [](ProfileRoot& r) {
         // The digest is correct for the same folder spelled with a final slash, which shows that
         // the path's text counts.
         r.WriteProfile(ProfileJSON(r.root() + "/"));
         return r.root();
       },
       false},
      {"two hard links",
       [](ProfileRoot& r) {
         // The second name leaves the content, owner and mode as they were and only raises the
         // file's link count to 2.
         fs::create_hard_link(r / ".vusk-deployment-profile.json", r / "second");
         return r.root();
       },
       false},
      {"profile owned by another user",
       [](ProfileRoot& r) {
         // Without root rights the case cannot be set up, so it loads a path that does not exist
         // and still meets the expected refusal.
         if (::geteuid() != 0) return std::string("/nonexistent");  // only root can give a file away
         (void)::chown((r / ".vusk-deployment-profile.json").c_str(), 65534, 65534);
         return r.root();
       },
       false},
      {"profile file is a link",
       [](ProfileRoot& r) {
         fs::rename(r / ".vusk-deployment-profile.json", r / "real.json");
         fs::create_symlink(r / "real.json", r / ".vusk-deployment-profile.json");
         return r.root();
       },
       false},
      {"schema 2",
       [](ProfileRoot& r) {
         std::string text = ProfileJSON(r.root());
         // The replaced text, quotes and colon included, is 10 characters long.
         text.replace(text.find("\"schema\":1"), 10, "\"schema\":2");
         r.WriteProfile(text);
         return r.root();
       },
       false},
  };
  for (const auto& c : cases) {
    ProfileRoot r;
    std::string root = c.prepare(r);
    auto loaded = Load(root);
    EXPECT_EQ(loaded.ok(), c.ok) << c.name;
    if (!loaded.ok()) {
      // All refusals must carry this one text, so that a caller cannot tell which check failed.
      EXPECT_EQ(loaded.error().Text(), "PROFILE_OPERATION_DENIED") << c.name;
    }
  }
}

TEST(DeploymentProfileLoad, AuthAddressMustBeABareHttpsOrigin) {
  // The pairs sit close to the border: a lone "/" passes but "/login" does not, a bare "?" is
  // refused even with nothing after it, and ":443" has a port but no host.
  const std::pair<const char*, bool> cases[] = {
      {"https://auth.example", true},        {"https://auth.example/", true},
      {"https://auth.example:8443", true},   {"HTTPS://auth.example", true},
      {"http://auth.example", false},        {"https://auth.example/login", false},
      {"https://auth.example/?a=b", false},  {"https://auth.example?", false},
      {"https://user@auth.example", false},  {"https://auth.example#f", false},
      {"https://", false},                   {"https://:443", false},
      {"auth.example", false},               {"https://auth.example:x", false},
  };
  for (const auto& [url, ok] : cases) {
    ProfileRoot r;
    r.WriteProfile(ProfileJSON(r.root(), url));
    EXPECT_EQ(Load(r.root()).ok(), ok) << url;
  }
}

TEST(DeploymentProfileStrictReader, RefusesDeepNestingAndOversizedFiles) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  WriteText(dir / "d20.json", nested(21));  // the innermost list is at level 20
  // One list more puts the innermost at level 21, just past kMaxStrictDepth.
  WriteText(dir / "d21.json", nested(22));
  EXPECT_TRUE(ReadJSON((dir / "d20.json").string()).ok());
  EXPECT_FALSE(ReadJSON((dir / "d21.json").string()).ok());

  // Two bytes of JSON and 16777215 blanks make 16777217, one byte over the limit. Blanks after the
  // value are legal JSON, so only the size can refuse this file.
  WriteText(dir / "big.json", "{}" + std::string(kMaxStrictBytes - 1, ' '));
  EXPECT_FALSE(ReadJSON((dir / "big.json").string()).ok());
  // Exactly 16777216 bytes, the largest size that is accepted.
  WriteText(dir / "fits.json", "{}" + std::string(kMaxStrictBytes - 2, ' '));
  EXPECT_TRUE(ReadJSON((dir / "fits.json").string()).ok());

  // An ordinary blocking open of a FIFO without a writer would never return, so this also checks
  // that the reader does not hang on one.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(ReadJSON((dir / "fifo.json").string()).ok());
}

TEST(DeploymentProfileStrictReader, SafeRelativePaths) {
  // The last case gives its length, 9, explicitly; built from the plain literal, the string would
  // end at the NUL and become the valid "cases/a".
  const std::pair<std::string, bool> cases[] = {
      {"cases/a", true}, {"", false},        {".", false},        {"/cases/a", false},
      {"cases\\a", false}, {"cases/./a", false}, {"cases/a/", false}, {"../a", false},
      {"..", false},     {std::string("cases/a\0b", 9), false},
  };
  for (const auto& [rel, ok] : cases) EXPECT_EQ(SafeRelative(rel), ok) << rel;
}

// ValidateCases is called directly here, with the profile root left valid, so the outcome depends
// on the projects file and the folder it names.
TEST(DeploymentProfileCases, ProjectRootsMustBeRealFoldersInsideCases) {
  struct Case {
    const char* name;
    std::function<std::string(ProfileRoot&)> project_root;  // empty: no projects file
    bool ok;
  };
  const Case cases[] = {
      {"no projects file", [](ProfileRoot&) { return std::string(); }, true},
      {"a case folder", [](ProfileRoot& r) {
         fs::create_directory(r / "data/cases/a");
         return (r / "data/cases/a").string();
       }, true},
      {"the cases folder itself", [](ProfileRoot& r) { return (r / "data/cases").string(); }, false},
      {"a link inside cases", [](ProfileRoot& r) {
         // The link's target is a real folder within the same root, which shows that links are
         // refused wherever they lead.
         fs::create_directory_symlink(r / "backups", r / "data/cases/l");
         return (r / "data/cases/l").string();
       }, false},
      {"outside the data folder", [](ProfileRoot& r) { return (r / "backups").string(); }, false},
      {"not cleaned", [](ProfileRoot& r) {
         fs::create_directory(r / "data/cases/a");
         // The folder exists, so the final slash is the only thing wrong.
         return (r / "data/cases/a/").string();
       }, false},
      {"missing folder", [](ProfileRoot& r) { return (r / "data/cases/gone").string(); }, false},
  };
  for (const auto& c : cases) {
    ProfileRoot r;
    std::string project = c.project_root(r);
    if (!project.empty())
      WriteText(r / "data/desktop/desktop-projects.json", R"({"projects":[{"root":")" + project + "\"}]}");
    EXPECT_EQ(ValidateCases(r.root(), (r / "data").string()).ok(), c.ok) << c.name;
  }
  // A null list and a missing key look alike, but the first means no projects and the second
  // refuses the file.
  ProfileRoot null_list;
  WriteText(null_list / "data/desktop/desktop-projects.json", R"({"projects":null})");
  EXPECT_TRUE(ValidateCases(null_list.root(), (null_list / "data").string()).ok());
  ProfileRoot no_key;
  WriteText(no_key / "data/desktop/desktop-projects.json", R"({})");
  EXPECT_FALSE(ValidateCases(no_key.root(), (no_key / "data").string()).ok());
}

TEST(DeploymentProfileLease, HeldOnceReleasedOnlyByItsHolder) {
  ProfileRoot r;
  auto first = Acquire(r.root(), false);
  ASSERT_TRUE(first.ok());
  const fs::path owner = r / ".profile-lock/owner.json";
  EXPECT_TRUE(fs::exists(owner));
  EXPECT_EQ(fs::status(r / ".profile-lock").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(owner).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The same process asks again, and that makes no difference: the lock folder exists, and its
  // owner is not looked at.
  EXPECT_FALSE(Acquire(r.root(), false).ok()) << "a second start while the first holds the root";

  // Only the nonce differs from the real holder's record, so a Close that compared just the pid
  // and the group would wrongly remove the lock.
  Lease stranger(r.root(), {.pid = first->owner().pid, .nonce = std::string(32, '0'),
                            .processGroup = first->owner().processGroup});
  EXPECT_FALSE(stranger.Close().ok());
  EXPECT_TRUE(fs::exists(owner));

  EXPECT_TRUE(first->Close().ok());
  EXPECT_FALSE(fs::exists(r / ".profile-lock"));
  // The root is free again after Close. Dropping a Lease object does not release it, as the class
  // has no destructor that would.
  EXPECT_TRUE(Acquire(r.root(), false).ok());
}

TEST(DeploymentProfileLease, RestoreMarkerRefusesUnlessTolerated) {
  ProfileRoot r;
  WriteText(r / "restore.json", "{}");
  EXPECT_FALSE(Acquire(r.root(), false).ok());
  // The marker is checked before the lock folder is made, so a refusal leaves no trace.
  EXPECT_FALSE(fs::exists(r / ".profile-lock"));
  EXPECT_TRUE(Acquire(r.root(), true).ok());
}

// A leftover lock is not taken over or cleared, whatever its record says. Acquire fails at mkdir,
// before the clean-up that removes a lock of its own making, so the old record must survive.
TEST(DeploymentProfileLease, CrashedHoldersLockStays) {
  ProfileRoot r;
  MakePrivate(r / ".profile-lock");
  WriteText(r / ".profile-lock/owner.json", R"({"pid":1,"nonce":")" + std::string(32, 'a') + R"(","processGroup":0})");
  EXPECT_FALSE(Acquire(r.root(), false).ok());
  EXPECT_TRUE(fs::exists(r / ".profile-lock/owner.json"));
}

// Exits 0 when the lease is refused, as it must be when no file data can be written.
void AcquireWithoutRoomForData(const std::string& root) {
  // A file size limit of 0 makes writing data fail but still allows folders to be made, so Acquire
  // gets as far as the owner record.
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_FSIZE, &none);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write fails with
  // an error that Acquire can handle.
  std::signal(SIGXFSZ, SIG_IGN);
  // _Exit leaves at once, without running exit handlers or flushing buffers in this child process.
  std::_Exit(Acquire(root, false).ok() ? 1 : 0);
}

// The limit holds for a whole process, so it is set only in the death test's child. The parent
// then looks at what the child left behind on disk.
TEST(DeploymentProfileLeaseDeathTest, FailedOwnerWriteRemovesTheLockItMade) {
  ProfileRoot r;
  // With no room for file data the owner record cannot be written.
  EXPECT_EXIT(AcquireWithoutRoomForData(r.root()), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(r / ".profile-lock"));
  // The parent has no such limit, so this success shows that the failed attempt did not block the
  // root.
  EXPECT_TRUE(Acquire(r.root(), false).ok());
}

// A successful start changes the working folder of the whole test process, so each test puts back
// the one it began with.
class DeploymentStartup : public ::testing::Test {
 protected:
  void SetUp() override { cwd_ = fs::current_path(); }
  void TearDown() override { fs::current_path(cwd_); }
  fs::path cwd_;
};

TEST_F(DeploymentStartup, AppliesAValidProfileAndReleasesAtExit) {
  ProfileRoot r;
  EnvOverride profile(std::string(kProfileEnvVar), r.root());
  // These five are the variables that Profile::Environment supplies. They are cleared beforehand,
  // so the values read below must come from the start-up.
  EnvOverride home("BRIMLOW_HOME", std::nullopt);
  EnvOverride state("BRIMLOW_STATE_HOME", std::nullopt);
  EnvOverride cache("BRIMLOW_CACHE_HOME", std::nullopt);
  EnvOverride store("BRIMLOW_CREDENTIALS_STORE", std::nullopt);
  EnvOverride auth("VUSK_AUTH_URL", std::nullopt);
  auto d = PrepareDesktopDeployment(kCommit);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(fs::current_path(), r / "data/cases");
  EXPECT_STREQ(std::getenv("BRIMLOW_HOME"), (r / "data/config").c_str());
  EXPECT_STREQ(std::getenv("BRIMLOW_CREDENTIALS_STORE"), "file");
  EXPECT_STREQ(std::getenv("VUSK_AUTH_URL"), "https://auth.example");
  EXPECT_EQ(d->desktopDir, (r / "data/desktop").string());
  EXPECT_EQ(d->profileID, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(fs::exists(r / ".profile-lock/owner.json"));
  // The root is still valid and the commit matches, so the lock alone refuses this call.
  EXPECT_FALSE(PrepareDesktopDeployment(kCommit).ok()) << "a second start meanwhile";
  d->release();
  EXPECT_FALSE(fs::exists(r / ".profile-lock"));
}

// The first three cases fail after the lease was taken and check that it is given back; the last
// two fail on the commit, before any lock is made.
TEST_F(DeploymentStartup, RefusalsLeaveTheRootUnlocked) {
  struct Case {
    const char* name;
    std::function<void(ProfileRoot&)> spoil;
    std::string commit;
  };
  const Case cases[] = {
      {"state .env missing", [](ProfileRoot& r) { fs::remove(r / "data/state/.env"); }, kCommit},
      {"config is a link", [](ProfileRoot& r) {
         fs::remove(r / "data/config/config.toml");
         // The target is a regular file that would pass by itself, so the link is the only fault.
         fs::create_symlink(r / "data/state/.env", r / "data/config/config.toml");
       }, kCommit},
      {"cases folder group-readable", [](ProfileRoot& r) { ::chmod((r / "data/cases").c_str(), 0750); }, kCommit},
      {"build without a source commit", [](ProfileRoot&) {}, ""},
      {"another build", [](ProfileRoot&) {}, std::string(40, 'f')},
  };
  for (const auto& c : cases) {
    ProfileRoot r;
    c.spoil(r);
    EnvOverride profile(std::string(kProfileEnvVar), r.root());
    auto d = PrepareDesktopDeployment(c.commit);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().Text(), "PROFILE_OPERATION_DENIED") << c.name;
    EXPECT_FALSE(fs::exists(r / ".profile-lock")) << c.name;
    // The change of folder is the last step of a start, so a refused one must not have moved the
    // process.
    EXPECT_EQ(fs::current_path(), cwd_) << c.name;
  }
}

// An empty variable counts as unset. The empty commit would refuse any profile, so success here
// shows that the commit is not looked at without one.
TEST_F(DeploymentStartup, WithoutTheVariableNothingApplies) {
  EnvOverride profile(std::string(kProfileEnvVar), "");
  auto d = PrepareDesktopDeployment("");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->profileID.empty());
  // `release` must be callable here too; calling an empty std::function would throw.
  d->release();
}

}  // namespace
}  // namespace vusk::deploymentprofile
