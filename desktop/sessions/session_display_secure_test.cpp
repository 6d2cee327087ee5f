/*
 * Exercises the display store on real temporary folders, mostly through its account-level
 * interface and twice through the platform layer directly. The fixture gives each test a fresh
 * private session folder, and its helper for merging opens and closes a store of its own, so it
 * can stand for a second writer. Tampering is done on the files themselves while a store is open,
 * and the tests then look at both the error and what is left on disk. Races, a kill half way and
 * lock waits use child processes; one test here is in fact the body of such a child and skips
 * itself in an ordinary run.
 */
#include "desktop/sessions/session_display_secure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/control/compose.h"
#include "internal/fileutil/unique_fd.h"
#include "tests/support/child_job.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// An ordinary account id, long enough that finding it in a path could not be chance; the first
// test searches every path for it.
constexpr char kAccount[] = "acct_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string Key(std::string_view sent) { return messageDisplayKey(sent); }

// Returns the exit code, or -1 when waiting fails or the program is ended by a signal. The whole
// environment is passed on, and the program is looked up on the search path.
int RunProgram(const std::vector<std::string>& argv) {
  testing::SpawnSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  for (char** e = environ; *e != nullptr; ++e) spec.env.push_back(*e);
  const pid_t pid = testing::SpawnChild(spec);
  int status = 0;
  if (!testing::WaitChild(pid, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// lstat reports on a link itself rather than its target. A missing object gives 0, which matches
// none of the modes expected here.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class DisplayStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store refuses links anywhere on the way, so links in the system's temporary path are
    // resolved first.
    dir_ = fs::canonical(tmp_.path()) / "sessions";
    fs::create_directory(dir_);
    // Set explicitly because the umask decides the mode of a new folder, and a group-writable one
    // would be refused.
    fs::permissions(dir_, fs::perms(0700));
  }
  std::string dir() const { return dir_.string(); }
  // A failure is recorded in the running test and gives null, so callers that go on to use the
  // store assert on it first.
  std::unique_ptr<SessionDisplayStoreCapability> Open(std::string_view account = kAccount) {
    auto store = OpenOrCreateSessionDisplayStoreForAccount(dir(), account);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    return store.ok() ? std::move(*store) : nullptr;
  }
  // Returns the first folder found, so it is meaningful only while a single account has been
  // opened. The seed beside it is a regular file and is passed over.
  fs::path AccountDir() const {
    for (const auto& e : fs::directory_iterator(dir_ / kDisplayStoreDir)) {
      if (e.is_directory()) return e.path();
    }
    return {};
  }
  // One complete recording with its own handles, closed before the result is checked so that a
  // failed merge leaves no store open.
  Status Merge(std::string_view sent, std::string_view display) {
    auto store = OpenOrCreateSessionDisplayStoreForAccount(dir(), kAccount);
    if (!store.ok()) return store.error();
    auto merged = (*store)->SecureMerge("s.jsonl", Key(sent), display);
    (void)(*store)->Close();
    if (!merged.ok()) return merged.error();
    return Ok();
  }
  testing::TempDir tmp_;
  fs::path dir_;
};

TEST_F(DisplayStore, AFreshFolderGetsItsSeedAndKeepsTypedTextsPrivatelyUnderAKeyedName) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto read = store->SecureReadSession("s.jsonl");
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().Has(kDisplayNotFound));
  const fs::path account = AccountDir();
  // Opening makes the folders, the seed and the lock file, but the display file appears only with
  // the first merge.
  EXPECT_FALSE(fs::exists(account / kDisplayFile)) << "a read writes nothing";

  const std::string sent = "<case materials>\n请起草答辩状";
  auto merged = store->SecureMerge("s.jsonl", Key(sent), "  起草答辩状 \n");
  ASSERT_TRUE(merged.ok()) << merged.error().Text();
  // The spaces and the newline around the typed text are gone from what is stored.
  EXPECT_EQ(merged->sessions.at("s.jsonl").at(Key(sent)), "起草答辩状");
  EXPECT_TRUE(merged->durability.FileSync && merged->durability.ParentDirectorySync);
  EXPECT_FALSE(merged->durability.PowerLossProven);
  ASSERT_TRUE(store->Close().ok());
  EXPECT_TRUE(store->Close().ok()) << "closing twice is fine";
  // After close the store has no handles to work with, and a read reports that as unsafe storage
  // rather than as not found.
  EXPECT_TRUE(store->SecureReadSession("s.jsonl").error().Has(kDisplayStorageUnsafe));

  const std::string file = testing::ReadFile(account / kDisplayFile);
  // Compares the bytes, not the parsed values, so a change of field order, spacing or escaping of
  // non-ASCII text shows up here.
  EXPECT_EQ(file, "{\"version\":1,\"sessions\":{\"s.jsonl\":{\"" + Key(sent) +
                      "\":\"起草答辩状\"}},\"tombstones\":{},\"legacy\":null}");
  EXPECT_EQ(ModeOf(account / kDisplayFile), 0600);
  EXPECT_EQ(ModeOf(account), 0700);
  EXPECT_EQ(fs::file_size(dir_ / kDisplayStoreDir / kDisplaySeedFile), 32u);
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find(kAccount), std::string::npos) << e.path();
  }

  // Another account under the same folder, and the same account under another folder, get
  // unrelated folder names.
  auto other = Open("acct_other");
  ASSERT_TRUE(other);
  (void)other->Close();
  const fs::path second = fs::canonical(tmp_.path()) / "second";
  fs::create_directory(second);
  fs::permissions(second, fs::perms(0700));
  ASSERT_TRUE(OpenOrCreateSessionDisplayStoreForAccount(second.string(), kAccount).ok());
  // Two account folders and the seed file make three entries.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_ / kDisplayStoreDir), fs::directory_iterator()), 3);
  for (const auto& e : fs::directory_iterator(second / kDisplayStoreDir)) {
    if (e.is_directory()) {
      // The account is the same, so the difference in name comes from the session folder, which
      // has its own seed.
      EXPECT_NE(e.path().filename(), account.filename());
    }
  }
}

TEST_F(DisplayStore, RequestsOutsideTheLimitsAreRefusedBeforeAnythingIsTouched) {
  // In turn one character over the limit of 512, nothing but white space, and bytes that are not
  // UTF-8.
  for (const std::string& key :
       {std::string(513, 'k'), std::string(" \t\n"), std::string("\xff\xfe")}) {
    auto store = OpenOrCreateSessionDisplayStoreForAccount(dir(), key);
    ASSERT_FALSE(store.ok());
    EXPECT_TRUE(store.error().Has(kDisplayInvalidRequest));
  }
  // No store folder exists, so the account key was judged before the disk was written to.
  EXPECT_FALSE(fs::exists(dir_ / kDisplayStoreDir));
  ASSERT_TRUE(OpenOrCreateSessionDisplayStoreForAccount(dir(), std::string(512, 'k')).ok());

  auto store = Open();
  ASSERT_TRUE(store);
  // The limit on text applies after trimming: 16384 characters with two spaces on each side are
  // 16388 as given and still accepted, while 16385 without spaces are not. The other refusals are
  // a key in upper case, a blank text, and base names that are "..", contain a slash or have 256
  // characters.
  struct Case {
    std::string basename, key, text;
    bool ok;
  };
  const std::string upper = [] {
    std::string k = Key("x");
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  }();
  const Case cases[] = {
      {"s.jsonl", Key("a"), std::string(16385, 'x'), false},
      {"s.jsonl", Key("b"), "  " + std::string(16384, 'y') + "  ", true},
      {"s.jsonl", upper, "text", false},
      {"s.jsonl", Key("c"), "   ", false},
      {"..", Key("d"), "text", false},
      {"a/b.jsonl", Key("d"), "text", false},
      {std::string(256, 'n'), Key("d"), "text", false},
  };
  for (const Case& c : cases) {
    auto merged = store->SecureMerge(c.basename, c.key, c.text);
    EXPECT_EQ(merged.ok(), c.ok) << c.basename.substr(0, 20) << " " << c.text.size();
    if (!c.ok && !merged.ok()) {
      EXPECT_TRUE(merged.error().Has(kDisplayInvalidRequest));
    }
  }
  // The one accepted case shows that the refused ones neither blocked the store nor left anything
  // in its way.
  auto read = store->SecureReadSession("s.jsonl");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->sessions.at("s.jsonl").at(Key("b")), std::string(16384, 'y'));
}

TEST_F(DisplayStore, AFileThatBreaksTheFormatFailsEveryOperationOfThatAccount) {
  ASSERT_TRUE(Merge("sent", "typed").ok());
  const fs::path file = AccountDir() / kDisplayFile;
  const std::string k = Key("sent");
  const std::string entry = "{\"s.jsonl\":{\"" + k + "\":\"typed\"}}";
  // Each content departs from a valid file: an unknown field, a repeated field, data after the
  // end, another version, a version written as 1.0, null for an object, a false tombstone, a blank
  // text, an incomplete legacy record, and a field name that is not UTF-8.
  const std::string bad[] = {
      "{\"version\":1,\"sessions\":{},\"tombstones\":{},\"legacy\":null,\"extra\":1}",
      "{\"version\":1,\"version\":1,\"sessions\":{},\"tombstones\":{},\"legacy\":null}",
      "{\"version\":1,\"sessions\":{},\"tombstones\":{},\"legacy\":null} {}",
      "{\"version\":2,\"sessions\":{},\"tombstones\":{},\"legacy\":null}",
      "{\"version\":1.0,\"sessions\":{},\"tombstones\":{},\"legacy\":null}",
      "{\"version\":1,\"sessions\":null,\"tombstones\":{},\"legacy\":null}",
      "{\"version\":1,\"sessions\":{},\"tombstones\":{\"s.jsonl\":false},\"legacy\":null}",
      "{\"version\":1,\"sessions\":{\"s.jsonl\":{\"" + k +
          "\":\"   \"}},\"tombstones\":{},\"legacy\":null}",
      "{\"version\":1,\"sessions\":{},\"tombstones\":{},\"legacy\":{\"digest\":\"" + k + "\"}}",
      "{\"version\":1,\"sessions\":" + entry + ",\"tombstones\":{},\"legacy\":null,\"\xff\":0}",
  };
  for (const std::string& content : bad) {
    // The file is made afresh with mode 0600, so the refusal can come only from its content and
    // not from the permission check.
    fs::remove(file);
    std::ofstream(file) << content;
    fs::permissions(file, fs::perms(0600));
    auto store = Open();
    // Opening still succeeds; the broken content shows only when an operation reads the file.
    ASSERT_TRUE(store);
    auto read = store->SecureReadSession("s.jsonl");
    ASSERT_FALSE(read.ok()) << content;
    EXPECT_TRUE(read.error().Has(kDisplaySchemaInvalid)) << content << ": " << read.error().Text();
    auto merged = store->SecureMerge("s.jsonl", k, "again");
    ASSERT_FALSE(merged.ok());
    EXPECT_TRUE(merged.error().Has(kDisplaySchemaInvalid));
    EXPECT_EQ(testing::ReadFile(file), content) << "a refused file is left as it is";
  }

  // A tombstoned session that also has an entry reads as not found and refuses every write.
  fs::remove(file);
  // The fields stand in another order than the store writes them, which is accepted: the errors
  // below concern the tombstone.
  std::ofstream(file)
      << "{\"legacy\":null,\"version\":1,\"tombstones\":{\"s.jsonl\":true},\"sessions\":" + entry +
             "}";
  fs::permissions(file, fs::perms(0600));
  auto store = Open();
  EXPECT_TRUE(store->SecureReadSession("s.jsonl").error().Has(kDisplayNotFound));
  EXPECT_TRUE(store->SecureMerge("s.jsonl", k, "x").error().Has(kDisplayTombstoned));
  // A session with no tombstone is refused as well, here because the file as a whole contradicts
  // itself.
  EXPECT_TRUE(store->SecureMerge("t.jsonl", k, "x").error().Has(kDisplaySchemaInvalid));
}

// The checks that catch a store changed behind the program's back: the next recording fails
// as unsafe and the file keeps what it held.
TEST_F(DisplayStore, TamperingWithTheStoreMakesTheNextRecordingUnsafe) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& account)> tamper;
    // False only for the lock file: the new one is in order by itself, and only a store that still
    // holds the old one can notice the exchange.
    bool lasts = true;  // a store opened afresh refuses too
  };
  const Case cases[] = {
      {"file mode 0644",
       [](const fs::path& a) { fs::permissions(a / kDisplayFile, fs::perms(0644)); }},
      {"access list on the account folder",
       [](const fs::path& a) {
         // Needs the `setfacl` program; a non-zero exit code fails the assertion.
         ASSERT_EQ(RunProgram({"setfacl", "-m", "u:nobody:r", a.string()}), 0);
       }},
      {"access list on the file",
       [](const fs::path& a) {
         ASSERT_EQ(RunProgram({"setfacl", "-m", "u:nobody:r", (a / kDisplayFile).string()}), 0);
       }},
      {"default access list on the account folder",
       [](const fs::path& a) {
         ASSERT_EQ(RunProgram({"setfacl", "-d", "-m", "u:nobody:r", a.string()}), 0);
       }},
      {"file replaced by a link",
       [](const fs::path& a) {
         // The target keeps the right content, owner and mode, so the link itself is the only
         // thing wrong.
         fs::rename(a / kDisplayFile, a / "elsewhere.json");
         fs::create_symlink(a / "elsewhere.json", a / kDisplayFile);
       }},
      {"second hard link",
       [](const fs::path& a) { fs::create_hard_link(a / kDisplayFile, a / "copy.json"); }},
      {"file replaced by a FIFO",
       [](const fs::path& a) {
         fs::remove(a / kDisplayFile);
         // Opening a FIFO for reading normally waits for a writer. The store opens it without
         // blocking, so this case ends in an error instead of a hang.
         ASSERT_EQ(::mkfifo((a / kDisplayFile).c_str(), 0600), 0);
       }},
      {"lock file removed and made again",
       [](const fs::path& a) {
         // The open store still holds the old file, so its inode cannot be reused and the new file
         // is certain to differ.
         fs::remove(a / kDisplayLockFile);
         std::ofstream(a / kDisplayLockFile).close();
         fs::permissions(a / kDisplayLockFile, fs::perms(0600));
       },
       false},
      {"account folder mode 0755", [](const fs::path& a) { fs::permissions(a, fs::perms(0755)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store, so damage from the case before cannot cause the
    // refusal.
    fs::remove_all(dir_ / kDisplayStoreDir);
    ASSERT_TRUE(Merge("first", "one").ok());
    auto store = Open();
    ASSERT_TRUE(store);
    // The store is already open at this point, so it is the checks made during the merge that have
    // to notice, not those made at opening.
    c.tamper(AccountDir());
    auto merged = store->SecureMerge("s.jsonl", Key("second"), "two");
    ASSERT_FALSE(merged.ok());
    EXPECT_TRUE(merged.error().Has(kDisplayStorageUnsafe)) << merged.error().Text();
    (void)store->Close();
    if (!c.lasts) continue;
    // A fresh store may refuse at opening, as with a folder of the wrong mode, or only on reading,
    // as with a bad display file. Either counts, as long as the error is unsafe storage.
    auto again = OpenOrCreateSessionDisplayStoreForAccount(dir(), kAccount);
    Status refused = Ok();
    if (!again.ok()) {
      refused = again.error();
    } else if (auto read = (*again)->SecureReadSession("s.jsonl"); !read.ok()) {
      refused = read.error();
    }
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Has(kDisplayStorageUnsafe)) << refused.error().Text();
  }
}

TEST_F(DisplayStore, FoldersOnTheWayAreCheckedBeforeAnythingIsMade) {
  const fs::path link = fs::canonical(tmp_.path()) / "link";
  // The link leads to a folder that would pass every check, so being reached through a link is the
  // only reason to refuse.
  fs::create_directory_symlink(dir_, link);
  auto through_link = OpenOrCreateSessionDisplayStoreForAccount(link.string(), kAccount);
  ASSERT_FALSE(through_link.ok());
  EXPECT_TRUE(through_link.error().Has(kDisplayStorageUnsafe));

  fs::permissions(dir_, fs::perms(0770));
  auto group_writable = OpenOrCreateSessionDisplayStoreForAccount(dir(), kAccount);
  ASSERT_FALSE(group_writable.ok());
  EXPECT_TRUE(group_writable.error().Has(kDisplayStorageUnsafe));
  // The session folder is checked before the store folder is created in it.
  EXPECT_FALSE(fs::exists(dir_ / kDisplayStoreDir));

  fs::permissions(dir_, fs::perms(0755));
  // 0755 is allowed for the session folder but not for the store folder inside it, which the next
  // lines show.
  ASSERT_TRUE(Open());
  fs::permissions(dir_ / kDisplayStoreDir, fs::perms(0755));
  auto open_store = OpenOrCreateSessionDisplayStoreForAccount(dir(), kAccount);
  ASSERT_FALSE(open_store.ok());
  EXPECT_TRUE(open_store.error().Has(kDisplayStorageUnsafe));

  // A seed of the wrong length is never rewritten.
  fs::permissions(dir_ / kDisplayStoreDir, fs::perms(0700));
  const fs::path seed = dir_ / kDisplayStoreDir / kDisplaySeedFile;
  // One byte short. Making a new seed would change the account folder names derived from it and
  // cut off the texts stored so far, so the length must still be 31 after the refusal.
  fs::resize_file(seed, 31);
  auto short_seed = OpenOrCreateSessionDisplayStoreForAccount(dir(), kAccount);
  ASSERT_FALSE(short_seed.ok());
  EXPECT_TRUE(short_seed.error().Has(kDisplayStorageUnsafe));
  EXPECT_EQ(fs::file_size(seed), 31u);
}

TEST_F(DisplayStore, AReplacementBehindTheLockIsStaleAndTheOtherWriterKeepsItsContent) {
  ASSERT_TRUE(Merge("first", "one").ok());
  // Goes below the account-level store to hold a state across another writer's change. The
  // folder's name is taken from disk because it is not the account id.
  auto platform = openSessionDisplayStorePlatform(dir(), AccountDir().filename().string(), false);
  ASSERT_TRUE(platform.ok()) << platform.error().Text();
  auto read = (*platform)->readCurrent(kDisplayMaxFileBytes);
  ASSERT_TRUE(read.ok() && read->exists);
  // Does not wait, because the platform handle opened above never took the lock.
  ASSERT_TRUE(Merge("second", "two").ok());  // another writer after the read
  const fs::path file = AccountDir() / kDisplayFile;
  const std::string theirs = testing::ReadFile(file);
  // `read` describes the file before the second merge, so the comparison fails and "{}" is never
  // put in place.
  EXPECT_TRUE((*platform)->replaceCurrent("{}", *read).error().Has(kDisplayStale));
  EXPECT_EQ(testing::ReadFile(file), theirs);
  for (const auto& e : fs::directory_iterator(AccountDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kDisplayTempPrefix))
        << "no temporary file stays";
  }
  EXPECT_TRUE((*platform)->close().ok());
}

TEST_F(DisplayStore, LegacyFileIsImportedOnceWithoutReplacingStoredTexts) {
  ASSERT_TRUE(Merge("kept", "store text").ok());
  const fs::path legacy = dir_ / kDisplayFile;
  // The old format is the bare map from session to key to text, without version or tombstones. The
  // entries cover a key the store already has, a new one, and a session the import does not ask
  // for.
  std::ofstream(legacy) << "{\"s.jsonl\":{\"" << Key("kept") << "\":\"legacy text\",\""
                        << Key("new") << "\":\"from legacy\"},\"other.jsonl\":{\"" << Key("x")
                        << "\":\"not listed\"}}";
  fs::permissions(legacy, fs::perms(0600));
  auto store = Open();
  // Only the sessions named in the list are imported.
  auto imported = store->SecureImportLegacy({"s.jsonl"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  const auto& entry = imported->sessions.at("s.jsonl");
  EXPECT_EQ(entry.at(Key("kept")), "store text");
  EXPECT_EQ(entry.at(Key("new")), "from legacy");
  EXPECT_FALSE(imported->sessions.contains("other.jsonl"));
  const fs::path file = AccountDir() / kDisplayFile;
  const auto written = fs::last_write_time(file);
  const std::string before = testing::ReadFile(file);
  ASSERT_TRUE(store->SecureImportLegacy({"s.jsonl"}).ok());
  EXPECT_EQ(testing::ReadFile(file), before);
  // Equal content alone could also come from writing the same bytes again; the unchanged time
  // rules that out.
  EXPECT_EQ(fs::last_write_time(file), written) << "a repeated import writes nothing";
  // Naming a session twice makes the request itself invalid, whatever the legacy file holds.
  EXPECT_TRUE(
      store->SecureImportLegacy({"s.jsonl", "s.jsonl"}).error().Has(kDisplayInvalidRequest));

  fs::permissions(legacy, fs::perms(0644));
  // The earlier import does not spare later calls from the file's checks: a wrong mode and a
  // missing file each still give their own error.
  EXPECT_TRUE(store->SecureImportLegacy({"s.jsonl"}).error().Has(kDisplayLegacyUnsafe));
  fs::remove(legacy);
  EXPECT_TRUE(store->SecureImportLegacy({"s.jsonl"}).error().Has(kDisplayNotFound));
}

TEST(DisplayResolver, TheTypedTextThenTheStrippedKeyThenTheStrippedText) {
  // The prefix, a blank line and then the message, which is the form a prefixed message has when
  // sent.
  const std::string prefixed = control::kPlanModePrefix + "\n\n问题";
  sessionDisplayMap map;
  map["s.jsonl"][messageDisplayKey("sent as is")] = "typed";
  map["s.jsonl"][messageDisplayKey("blank stored")] = "  ";
  map["s.jsonl"][messageDisplayKey("问题")] = "typed without the prefix";
  // The session is found by the last component of the path, here "s.jsonl".
  auto resolve = sessionDisplayResolverFromMap(map, "/d/s.jsonl");
  EXPECT_EQ(resolve("sent as is"), "typed");
  // A blank stored text counts as none, so the sent text is shown.
  EXPECT_EQ(resolve("blank stored"), "blank stored");
  // The full text has no entry, but the text without its prefix has, and the typed text stored
  // there wins.
  EXPECT_EQ(resolve(prefixed), "typed without the prefix");
  EXPECT_EQ(resolve(control::kPlanModePrefix + "\n\nunknown"), "unknown");
  auto other = sessionDisplayResolverFromMap(map, "/d/other.jsonl");
  EXPECT_EQ(other("sent as is"), "sent as is");
  // With no entries for this session the prefix is still taken off.
  EXPECT_EQ(other(prefixed), "问题");
}

// ---- across processes ----

TEST(DisplayStoreChild, ChildJobMakeSeed) {
  auto args = testing::ChildJobArgs("seed");
  // An ordinary run passes no job arguments, so the test body runs only when a parent test starts
  // it.
  if (!args) GTEST_SKIP() << "runs only as a child job";
  const std::string& dir = (*args)[0];
  const std::string& mode = (*args)[1];
  if (mode == "pause") {
    // Static because the hook is a plain function pointer: its lambda can capture nothing and has
    // to reach the name without a capture.
    static std::string marker;
    marker = (*args)[2];
    sessionDisplaySeedWriteHook = [] {
      // The temporary stream is closed at the end of this statement, so the marker is complete on
      // disk before the process stops to wait for its end.
      std::ofstream(marker) << "half";
      ::pause();
    };
  } else {
    // Holds the child until the start signal, so that the makers run as close together as
    // possible.
    testing::ChildJobAtStartLine();
  }
  auto seed = sessionDisplayAccountStoreSeed(dir);
  // Leaves at once, without the test framework's own ending; the parent looks at the exit code.
  if (!seed.ok()) ::_exit(2);
  // The last argument tells the children apart, giving the "seen.0" and "seen.1" that the parent
  // reads. The stream is a temporary and is flushed at the end of the statement, which matters
  // because _exit flushes nothing.
  std::ofstream(dir + "/seen." + (*args).back())
      .write(reinterpret_cast<const char*>(seed->data()), 32);
  ::_exit(0);
}

TEST_F(DisplayStore, ProcessesMakingTheSeedAtOnceEndWithOneWholeSeed) {
  for (int round = 0; round < 3; ++round) {
    // The whole folder goes, seed included, so the children race to make a new one in every round.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms(0700));
    ASSERT_TRUE(
        testing::RunChildJobs(2, {"DisplayStoreChild.ChildJobMakeSeed", "seed", {dir(), "race"}}));
    const std::string seed = testing::ReadFile(dir_ / kDisplayStoreDir / kDisplaySeedFile);
    ASSERT_EQ(seed.size(), 32u);
    // Both children must return the bytes that ended up on disk: the loser of the race may not
    // keep the seed it drew itself.
    EXPECT_EQ(testing::ReadFile(dir_ / "seen.0"), seed);
    EXPECT_EQ(testing::ReadFile(dir_ / "seen.1"), seed);
  }
}

TEST_F(DisplayStore, AProcessKilledWhileMakingTheSeedLeavesNoShortSeed) {
  // Lies beside the session folder, not in it, so it cannot disturb what is tested.
  const std::string marker = (fs::canonical(tmp_.path()) / "half-written").string();
  const pid_t pid = testing::StartChildJob(
      {"DisplayStoreChild.ChildJobMakeSeed", "seed", {dir(), "pause", marker}});
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + testing::kProcessWait;
  // The marker appears when the child has written 16 of the 32 bytes. The deadline keeps a child
  // that failed earlier from hanging the test.
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(marker));
  ::kill(pid, SIGKILL);
  // The look at the folder comes only after the child has ended, when it can no longer change
  // anything.
  ASSERT_TRUE(testing::WaitChild(pid, nullptr));
  EXPECT_FALSE(fs::exists(dir_ / kDisplayStoreDir / kDisplaySeedFile))
      << "half a seed never has the seed's name";
  // What the killed process left behind does not prevent the next opening from making a whole
  // seed.
  ASSERT_TRUE(Open());
  EXPECT_EQ(fs::file_size(dir_ / kDisplayStoreDir / kDisplaySeedFile), 32u);
}

// Another process holds the account's lock (the util-linux `flock` program): for longer than
// the wait the merge times out, for less it only waits.
TEST_F(DisplayStore, ALockHeldElsewhereDelaysOrTimesOutTheMerge) {
  ASSERT_TRUE(Merge("first", "one").ok());
  const fs::path lock = AccountDir() / kDisplayLockFile;
  struct Case {
    const char* hold;
    bool ok;
  };
  // The seconds for which the lock is held. The merge's own wait has to lie between the two: 3 s
  // outlasts it, 1 s does not.
  for (const Case c : {Case{"3", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.hold);
    testing::SpawnSpec spec;
    // The program takes the lock and keeps it while `sleep` runs.
    spec.argv = {"flock", "-x", lock.string(), "sleep", c.hold};
    spec.search_path = true;
    for (char** e = environ; *e != nullptr; ++e) spec.env.push_back(*e);
    const pid_t holder = testing::SpawnChild(spec);
    ASSERT_GT(holder, 0);
    // Wait until the holder has it.
    const auto deadline = std::chrono::steady_clock::now() + testing::kProcessWait;
    for (;;) {
      // Each open has a lock state of its own, so this attempt conflicts with the holder's lock as
      // another process would.
      fileutil::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      // Failing to get the lock is the sign waited for. When it is obtained, the holder has not
      // started yet, so it is given back at once for the holder to take.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) break;
      ::flock(fd.get(), LOCK_UN);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Status merged = Merge("second", "two");
    EXPECT_EQ(merged.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(merged.error().Has(kDisplayLockTimeout)) << merged.error().Text();
    }
    // Waits for the holder to end, so its lock is gone before the next case begins.
    ASSERT_TRUE(testing::WaitChild(holder, nullptr));
  }
}

}  // namespace
}  // namespace vusk::desktop
