/*
 * Checks folder grants from issue to use: a picked folder becomes a grant tied to a purpose, an
 * account, a folder identity and a time limit, and a look-up by identifier leases it until it is
 * finished. The fixture signs in, makes one parent folder and supplies the clock, account and
 * picker that the grant tables call back into. Most cases compare the whole error text, code and
 * message, so changed wording fails them too. The cases of a loop share folders on disk, so each
 * loop undoes or overwrites what the previous case left there. The rules for identity keys, path
 * containment and names are checked without the fixture.
 */
#include "desktop/cases/project_claim.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "desktop/account/account_test_support.h"
#include "desktop/account/project_access.h"
#include "tests/support/tmux.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folds success and failure into one string, so a single comparison shows the actual error when a
// case goes wrong.
std::string Text(const Status& s) { return s.ok() ? "ok" : s.error().Text(); }
// The value of a successful result is dropped; tests that need it read it themselves.
template <typename T>
std::string Text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().Text();
}

// The sign-in has to come before any grant is issued, because the account snapshot is taken from
// this session.
class CaseFolderGrantTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    ASSERT_TRUE(SignIn("good").ok());
    picked_ = MakeFolder("parent");
  }
  // The account and clock callbacks replace whatever the caller passed; a caller's picker is kept.
  // The callbacks capture the fixture and read its members when called, so moving now_ or signing
  // in again also affects a table that already exists.
  std::unique_ptr<CaseFolderGrants> Grants(CaseFolderGrants::Options extra = {}) {
    extra.accountSnapshot = [this] { return account_->session.authenticatedAccountStorageSnapshot(); };
    extra.now = [this] { return now_; };
    if (!extra.picker) extra.picker = [this](std::string_view) -> Result<std::string> { return picked_; };
    return std::make_unique<CaseFolderGrants>(std::move(extra));
  }

  // Stands still unless a test moves it, so expiry is reached without waiting.
  caseFolderGrant::Time now_ = std::chrono::system_clock::now();
  std::string picked_;
};

// Each case gets a new table with one fresh grant. Its action returns a text, an error, or an
// empty string, which asks the loop to look the grant up once more and compare that refusal.
TEST_F(CaseFolderGrantTest, AGrantServesOneUseOfItsPurposeWithinFiveMinutes) {
  struct Case {
    std::string name;
    std::function<Result<std::string>(CaseFolderGrants&, std::string&)> act;  // the grant id in
    std::string want;
  } cases[] = {
      {"used within time",
       [](CaseFolderGrants& g, std::string& id) -> Result<std::string> {
         // A refusal here leaves the lambda as the case's result, so it appears in the comparison
         // instead of ending the test.
         auto grant = VUSK_TRY(g.caseFolderGrantByID(id, kCreateCaseParent));
         g.finishCaseFolderGrant(grant, kGrantUsed);
         return std::string("ok");
       },
       "ok"},
      {"used after 5 minutes",
       [this](CaseFolderGrants& g, std::string& id) -> Result<std::string> {
         // The limit itself is already too late: a grant issued at t is refused at t + 5 minutes.
         // The clock is not set back, which does no harm as later cases issue their grants from
         // the moved time.
         now_ += 5min;
         return g.caseFolderGrantByID(id, kCreateCaseParent).ok() ? "taken" : "";
       },
       "case_folder_grant_expired: 目录授权已过期，请重新选择"},
      {"second use after the first finished",
       [](CaseFolderGrants& g, std::string& id) -> Result<std::string> {
         auto grant = VUSK_TRY(g.caseFolderGrantByID(id, kCreateCaseParent));
         g.finishCaseFolderGrant(grant, kGrantUsed);
         return g.caseFolderGrantByID(id, kCreateCaseParent).ok() ? "taken" : "";
       },
       "case_folder_grant_used: 目录授权已经使用，请重新选择"},
      {"second use while the first holds it",
       [](CaseFolderGrants& g, std::string& id) -> Result<std::string> {
         auto grant = VUSK_TRY(g.caseFolderGrantByID(id, kCreateCaseParent));
         // Looked up before the first lease is finished. The code is the same as for a finished
         // grant, but the message says that it is in use and not that it has been used.
         auto second = g.caseFolderGrantByID(id, kCreateCaseParent);
         g.finishCaseFolderGrant(grant, kGrantUsed);
         if (second.ok()) return std::string("taken twice");
         return std::move(second).error();
       },
       "case_folder_grant_used: 目录授权正在使用"},
      {"another purpose",
       [](CaseFolderGrants& g, std::string& id) -> Result<std::string> {
         VUSK_TRY(g.caseFolderGrantByID(id, kClaimExistingCase));
         return std::string("taken");
       },
       "case_folder_grant_invalid: 目录授权与当前操作不匹配"},
      {"folder swapped after issue",
       [this](CaseFolderGrants& g, std::string& id) -> Result<std::string> {
         // The original is moved, not deleted: while it exists its inode number cannot be given to
         // the new folder, so the same path is certain to have another identity.
         fs::rename(picked_, picked_ + "-old");
         fs::create_directory(picked_);
         VUSK_TRY(g.caseFolderGrantByID(id, kCreateCaseParent));
         return std::string("taken");
       },
       "case_folder_identity_changed: 所选目录身份已变化，请重新选择"},
      {"identifier of 257 bytes",
       [](CaseFolderGrants& g, std::string&) -> Result<std::string> {
         VUSK_TRY(g.caseFolderGrantByID(std::string(257, 'a'), kCreateCaseParent));
         return std::string("taken");
       },
       "case_folder_grant_invalid: 目录授权标识无效"},
      {"identifier of 256 bytes is looked up",
       [](CaseFolderGrants& g, std::string&) -> Result<std::string> {
         // One byte shorter passes the length check and reaches the table, so the message changes
         // from a bad identifier to an unknown grant.
         VUSK_TRY(g.caseFolderGrantByID(std::string(256, 'a'), kCreateCaseParent));
         return std::string("taken");
       },
       "case_folder_grant_invalid: 目录授权不存在"},
  };
  for (auto& c : cases) {
    auto grants = Grants();
    auto record = grants->PickCaseParentFolderGrant();
    ASSERT_TRUE(record.ok()) << record.error().Text();
    std::string id = (*record)["grantId"].get<std::string>();
    auto got = c.act(*grants, id);
    std::string text = got.ok() ? *got : got.error().Text();
    // Repeating the look-up also shows that a refusal is stable: the second attempt has to give
    // the expected reason as well.
    if (got.ok() && text.empty()) text = grants->caseFolderGrantByID(id, kCreateCaseParent).error().Text();
    EXPECT_EQ(text, c.want) << c.name;
    // Puts the original folder back, since every case picks the same path.
    if (fs::exists(picked_ + "-old")) {
      fs::remove(picked_);
      fs::rename(picked_ + "-old", picked_);
    }
  }
}

// The picker and the hook run in the middle of an issue, which lets a case change the account or
// the folder between two checks. A null picker means the fixture's, a null hook means no
// interference.
TEST_F(CaseFolderGrantTest, IssuingRefusesChangesDuringTheDialog) {
  struct Case {
    std::string name;
    std::function<Result<std::string>(std::string_view)> picker;
    std::function<void(const std::string&)> before_open;
    std::string want;
  } cases[] = {
      {"sign-in change while the dialog is open",
       [this](std::string_view) -> Result<std::string> {
         // Signs in while the issue is waiting for the picker, so the account before the dialog
         // differs from the one after it.
         EXPECT_TRUE(SignIn("other").ok());
         return picked_;
       },
       nullptr, "case_folder_grant_account_changed: 账号在目录选择期间发生变化"},
      {"folder swapped before it is opened", nullptr,
       [](const std::string& path) {
         fs::rename(path, path + "-old");
         fs::create_directory(path);
       },
       "case_folder_identity_changed: 所选目录在授权期间发生变化"},
      {"a link as the selection",
       [this](std::string_view) -> Result<std::string> {
         // The link leads to a folder that would be accepted under its own path; being a link is
         // enough for refusal.
         fs::create_symlink(picked_, picked_ + "-link");
         return picked_ + "-link";
       },
       nullptr, "case_folder_grant_invalid: 所选目录不是安全的普通目录"},
      {"dialog failure", [](std::string_view) -> Result<std::string> { return Error::New("gtk gone"); }, nullptr,
       "case_folder_grant_invalid: 原生目录选择失败"},
  };
  for (auto& c : cases) {
    // The first case leaves another account signed in.
    ASSERT_TRUE(SignIn("good").ok());
    auto grants = Grants({.picker = c.picker, .beforeOpenForTesting = c.before_open});
    EXPECT_EQ(Text(grants->PickCaseParentFolderGrant()), c.want) << c.name;
    // A refused issue must not take up one of the limited places in the table.
    EXPECT_EQ(grants->sizeForTesting(), 0u) << c.name;
    // Removing a path that does not exist is no error, so this can run after every case.
    fs::remove(picked_ + "-link");
    if (fs::exists(picked_ + "-old")) {
      fs::remove(picked_);
      fs::rename(picked_ + "-old", picked_);
    }
  }
  // Cancelled or blank: no grant, no error.
  auto grants = Grants({.picker = [](std::string_view) -> Result<std::string> { return std::string("  "); }});
  auto none = grants->PickCaseParentFolderGrant();
  ASSERT_TRUE(none.ok());
  // A cancelled dialog is a success with a null value, which callers must tell apart from a
  // record.
  EXPECT_TRUE(none->is_null());
}

TEST_F(CaseFolderGrantTest, GrantsOfASignedOutAccountReadAsAccountChanged) {
  auto grants = Grants();
  auto record = grants->PickExistingCaseFolderGrant();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["suggestedName"], "parent");
  EXPECT_EQ((*record)["purpose"], "claim_existing_case");
  // The entry stays in the table with its reason. Had it been dropped, the look-up would report an
  // unknown grant and the user would not learn that the account changed.
  grants->invalidateCaseFolderGrants(kGrantAccountChanged);
  EXPECT_EQ(Text(grants->caseFolderGrantByID((*record)["grantId"].get<std::string>(), kClaimExistingCase)),
            "case_folder_grant_account_changed: 账号已变化，请重新选择目录");
}

// Live grants are not pushed out: with the table full the next issue is refused. Cancelling one
// leaves a tombstone, and the following issue takes its place.
TEST_F(CaseFolderGrantTest, AFullTableEvictsTheOldestTombstoneOnly) {
  auto grants = Grants();
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxCaseFolderGrants; ++i) {
    auto r = grants->PickCaseParentFolderGrant();
    ASSERT_TRUE(r.ok());
    ids.push_back((*r)["grantId"]);
  }
  EXPECT_EQ(Text(grants->PickCaseParentFolderGrant()), "case_folder_grant_invalid: 待处理目录授权过多，请稍后重试");
  // The fourth grant is cancelled, not the first, so evicting simply by age would remove the wrong
  // entry.
  ASSERT_TRUE(grants->CancelCaseFolderGrant(ids[3]).ok());
  EXPECT_TRUE(grants->PickCaseParentFolderGrant().ok());
  // An unknown grant, not a cancelled one: the tombstone and its reason are gone.
  EXPECT_EQ(Text(grants->caseFolderGrantByID(ids[3], kCreateCaseParent)), "case_folder_grant_invalid: 目录授权不存在");
}

// The other account's case lies inside the picked parent. Creating beneath that parent is allowed,
// claiming the parent itself is not, because the claim would take in the other case.
TEST_F(CaseFolderGrantTest, OwnershipRefusesFoldersOverlappingAnotherAccountsCase) {
  const std::string inside = MakeFolder("parent/other-case");
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                f.projectOwnershipVersion = 1;
                f.projects.push_back({.root = inside, .ownerAccountKey = KeyOf(7)});
                return Ok();
              }).ok());
  auto grants = Grants();
  auto create = grants->issueCaseFolderGrant(kCreateCaseParent);
  auto claim = grants->issueCaseFolderGrant(kClaimExistingCase);
  ASSERT_TRUE(create.ok() && claim.ok());
  // A parent above another account's case may hold a new case beside it, not over it.
  EXPECT_EQ(Text(grants->authorizeCaseFolderGrantOwnership(*create)), "ok");
  EXPECT_EQ(Text(grants->authorizeCaseFolderGrantCreateTarget(*create, picked_ + "/new")), "ok");
  // The target is exactly the other account's root, so permission for the parent does not carry
  // over to every child; each target is checked again.
  EXPECT_EQ(Text(grants->authorizeCaseFolderGrantCreateTarget(*create, inside)),
            "case_folder_owner_conflict: 新案件目录与其他账号的本机案件重叠");
  EXPECT_EQ(Text(grants->authorizeCaseFolderGrantOwnership(*claim)),
            "case_folder_owner_conflict: 所选目录与其他账号的本机案件重叠");
}

TEST(CaseFolderGrantRules, IdentityKeyPathContainmentAndNames) {
  struct stat st {};
  st.st_mode = S_IFDIR | 0755;
  st.st_dev = 7;
  st.st_ino = 42;
  // The key is the SHA-256 of this text in lower-case hex: mode string, device and inode. Changing
  // the format would make every identity already stored look like a changed folder.
  const std::string text = "drwxr-xr-x|Dev=7|Ino=42";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char hex[65];
  // Each call writes two digits and a terminator; the last one starts at offset 62 and ends at 64,
  // the final byte of the buffer.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(*caseFolderFileIdentityKey(st), hex);
  // Permissions are part of the key, so a chmod alone counts as a change of identity.
  st.st_mode = S_IFDIR | 0700;
  EXPECT_NE(*caseFolderFileIdentityKey(st), hex);
  st.st_mode = S_IFLNK | 0777;
  EXPECT_EQ(Text(caseFolderFileIdentityKey(st)), "case_folder_identity_changed: 目录身份不可用");

  EXPECT_TRUE(caseFolderPathContains("/a/b", "/a/b"));
  EXPECT_TRUE(caseFolderPathContains("/a/b", "/a/b/c"));
  EXPECT_FALSE(caseFolderPathContains("/a/b", "/a"));
  // Containment goes by whole path components: /a/bc begins with the text /a/b but lies beside it.
  EXPECT_FALSE(caseFolderPathContains("/a/b", "/a/bc"));

  EXPECT_EQ(safeCaseFolderSuggestedName("/"), "已有案件");
  EXPECT_EQ(safeCaseFolderSuggestedName("/x/案件."), "已有案件");
  // Two limits apply and the tighter one wins. 200 characters of three bytes are cut to 85, which
  // is 255 bytes; 200 ASCII letters are cut to 120 characters, well below the byte limit.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "案";
  EXPECT_EQ(safeCaseFolderSuggestedName("/x/" + long_name), long_name.substr(0, 85 * 3));  // the 255-byte limit
  EXPECT_EQ(safeCaseFolderSuggestedName("/x/" + std::string(200, 'a')), std::string(120, 'a'));
  for (const std::string bad : {"a/b", "..", "a:b", "a\"b", "a*b", "a\nb"}) {
    EXPECT_EQ(Text(validateCaseFolderName(bad)), "案件名称不能包含路径或系统保留字符") << bad;
  }
  EXPECT_EQ(Text(validateCaseFolderName("案.")), "案件名称不能以句点结尾");
  EXPECT_EQ(Text(validateCaseFolderName("  ")), "案件名称不能为空");
  EXPECT_EQ(*validateCaseFolderName(" 张三诉李四 "), "张三诉李四");
  std::string at_limit, over_limit, huge;
  for (int i = 0; i < 85; ++i) at_limit += "案";  // 255 bytes
  over_limit = at_limit + "案";
  for (int i = 0; i < 3400; ++i) huge += "案";
  // Ideographic spaces are trimmed and so leave an empty name, while zero-width characters survive
  // trimming and get their own message. U+0085, U+2028 and a stray byte 0xff share the message for
  // reserved characters.
  struct Case {
    std::string name;
    const char* want;  // nullptr: accepted as given
  } cases[] = {
      {at_limit, nullptr},
      {"-rf", nullptr},
      {"张三\u200d诉李四", nullptr},  // a joiner between visible characters is part of some scripts
      {over_limit, "案件名称过长：最多 255 字节（约 85 个汉字）"},
      {huge, "案件名称过长：最多 255 字节（约 85 个汉字）"},
      {"\u202etxt.exe", "案件名称不能包含改变文字方向的控制字符"},
      {"反转\u2067文字", "案件名称不能包含改变文字方向的控制字符"},
      {"\u200b", "案件名称不能只由空白或不可见字符组成"},
      {"\u200b\u2060\ufeff", "案件名称不能只由空白或不可见字符组成"},
      {"\u3000\u3000", "案件名称不能为空"},
      {"案件\u2028换行", "案件名称不能包含路径或系统保留字符"},
      {"案\xc2\x85件", "案件名称不能包含路径或系统保留字符"},
      {"案件\xff", "案件名称不能包含路径或系统保留字符"},
  };
  for (const Case& c : cases) {
    auto got = validateCaseFolderName(c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.name);
    } else {
      EXPECT_EQ(Text(got), c.want) << c.name;
    }
  }
}

// The folder dialog opens in the documents folder the desktop names, read as xdg-user-dirs
// writes it; a broken or hostile settings file never stops the dialog.
TEST_F(CaseFolderGrantTest, TheDialogStartsInTheDesktopsDocumentsFolder) {
  const std::string home = home_->home(), dirs = home + "/.config/user-dirs.dirs";
  fs::create_directories(home + "/.config");
  // All the folders named by the cases exist, except gone, so a fallback to Documents elsewhere
  // means that the setting was passed over.
  for (const char* d : {"Documents", "文档", "My Files", "abs"}) fs::create_directories(home + "/" + d);
  auto write = [&](const std::string& text) {
    // The old entry goes first: after the FIFO or link cases, opening the path for writing would
    // block or write through the link.
    fs::remove(dirs);
    std::ofstream(dirs) << text;
  };
  // Each case names a folder other than Documents where its setting should count, so the result
  // shows which line was used. The oversized file has a valid line behind 70000 filler bytes, and
  // that line must have no effect.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;  // relative to the home folder
  } cases[] = {
      {"no settings file", [&] { fs::remove(dirs); }, "/Documents"},
      {"$HOME form", [&] { write("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n"); }, "/文档"},
      {"blanks and an escaped blank", [&] { write("  XDG_DOCUMENTS_DIR = \"$HOME/My\\ Files\"\n"); }, "/My Files"},
      {"absolute path, last line wins",
       [&] { write("XDG_DOCUMENTS_DIR=\"$HOME/文档\"\nXDG_DOCUMENTS_DIR=\"" + home + "/abs\"\n"); }, "/abs"},
      {"the home folder itself", [&] { write("XDG_DOCUMENTS_DIR=\"$HOME\"\n"); }, ""},
      {"relative value passed over", [&] { write("XDG_DOCUMENTS_DIR=\"文档\"\n"); }, "/Documents"},
      {"other variables only", [&] { write("XDG_DOCUMENTS_DIRX=\"$HOME/文档\"\nXDG_MUSIC_DIR=\"$HOME/abs\"\n"); }, "/Documents"},
      {"a folder that does not exist", [&] { write("XDG_DOCUMENTS_DIR=\"$HOME/gone\"\n"); }, "/Documents"},
      {"a FIFO", [&] { fs::remove(dirs); ::mkfifo(dirs.c_str(), 0600); }, "/Documents"},
      {"a link to /dev/zero", [&] { fs::remove(dirs); fs::create_symlink("/dev/zero", dirs); }, "/Documents"},
      {"oversized", [&] { write(std::string(70000, '#') + "\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n"); }, "/Documents"},
      {"invalid UTF-8 around it", [&] { write("\xff\xfe\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n"); }, "/文档"},
  };
  for (auto& c : cases) {
    c.make();
    EXPECT_EQ(caseFolderDialogStartFolder(), home + c.want) << c.name;
  }
  // The environment's name comes first; another settings folder is read when named.
  home_->Set("XDG_DOCUMENTS_DIR", home + "/abs");
  // The settings file of the last case still names another folder, so this shows the variable
  // winning over it.
  EXPECT_EQ(caseFolderDialogStartFolder(), home + "/abs");
  home_->Set("XDG_DOCUMENTS_DIR", std::nullopt);
  fs::create_directories(home + "/cfg");
  std::ofstream(home + "/cfg/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n";
  home_->Set("XDG_CONFIG_HOME", home + "/cfg");
  EXPECT_EQ(caseFolderDialogStartFolder(), home + "/文档");
  // With no variable, no settings file and no Documents folder, the home folder is what remains.
  fs::remove_all(home + "/Documents");
  home_->Set("XDG_CONFIG_HOME", std::nullopt);
  fs::remove(dirs);
  EXPECT_EQ(caseFolderDialogStartFolder(), home);

  // The native dialog is handed that folder.
  std::string start;
  // Built without the fixture's helper, which would install a picker; the start folder is handed
  // to the dialog callback, which a picker would replace.
  CaseFolderGrants::Options options;
  options.accountSnapshot = [this] { return account_->session.authenticatedAccountStorageSnapshot(); };
  options.dialog = [&](const std::string&, const std::string& s) -> Result<std::string> {
    start = s;
    return std::string();  // cancelled
  };
  CaseFolderGrants grants(std::move(options));
  ASSERT_TRUE(grants.issueCaseFolderGrant(kCreateCaseParent).ok());
  EXPECT_EQ(start, home);
}

// An unused grant's folder handle is closed when the grant expires, not at the next issue or
// use; a grant in use is left to its holder.
TEST_F(CaseFolderGrantTest, AnUnusedGrantReleasesItsFolderWhenItExpires) {
  // Atomic because the expiry timer may read the clock while the test moves it.
  std::atomic<int64_t> minutes{0};
  const caseFolderGrant::Time start = now_;
  CaseFolderGrants::Options options;
  options.accountSnapshot = [this] { return account_->session.authenticatedAccountStorageSnapshot(); };
  options.now = [&] { return start + std::chrono::minutes(minutes.load()); };
  options.picker = [this](std::string_view) -> Result<std::string> { return picked_; };
  options.expireByTimer = true;
  CaseFolderGrants grants(std::move(options));
  auto idle = grants.issueCaseFolderGrant(kCreateCaseParent);
  auto held = grants.issueCaseFolderGrant(kCreateCaseParent);
  ASSERT_TRUE(idle.ok() && held.ok());
  auto lease = grants.caseFolderGrantByID((*held)->id, kCreateCaseParent);
  ASSERT_TRUE(lease.ok());
  // The link under /proc/self/fd names the folder a descriptor has open. Once it is closed the
  // link is gone, or names something else if the number was reused; both count as released.
  const std::string idle_fd = "/proc/self/fd/" + std::to_string(CaseFolderGrants::rootOf(*idle));
  const std::string held_fd = "/proc/self/fd/" + std::to_string(CaseFolderGrants::rootOf(*held));
  auto names_folder = [&](const std::string& fd) {
    std::error_code ec;
    return fs::read_symlink(fd, ec) == fs::path(picked_);
  };
  // Without this check the wait below could succeed at once on a descriptor that had never named
  // the folder.
  ASSERT_TRUE(names_folder(idle_fd));

  minutes = 5;
  EXPECT_TRUE(testing::WaitUntil([&] { return !names_folder(idle_fd); }));
  // Both grants are past their limit, but the leased one keeps its descriptor because its holder
  // may still be working in the folder.
  EXPECT_TRUE(names_folder(held_fd));
  EXPECT_EQ(Text(grants.caseFolderGrantByID((*idle)->id, kCreateCaseParent)),
            "case_folder_grant_expired: 目录授权已过期，请重新选择");
  // Its holder finishes the operation it began in time.
  grants.finishCaseFolderGrant(*lease, kGrantUsed);
  // Finishing after the limit records the grant as used, not as expired.
  EXPECT_EQ(Text(grants.caseFolderGrantByID((*held)->id, kCreateCaseParent)),
            "case_folder_grant_used: 目录授权已经使用，请重新选择");
}

}  // namespace
}  // namespace vusk::desktop
