/*
 * Checks sidecar metadata, listings, previews and cleanup markers against real files in temporary
 * folders. MetaTest puts a fixed clock in place of the real one and sets file times by hand, so
 * stored times and sort orders can be stated exactly. Where two processes must compete, or a read
 * could block for good, a test starts a child process that runs one of the ChildJob tests, and
 * judges it by its exit status. In an ordinary run those ChildJob tests skip themselves.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "internal/sessionfile/listing.h"
#include "internal/fileutil/folder_note.h"
#include "internal/base/format.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/fileutil/read.h"
#include "internal/sessionfile/handoff.h"
#include "tests/support/child_job.h"
#include "tests/support/stored_times.h"
#include "tests/support/temp_dir.h"

namespace vusk::sessionfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TimePoint At(int64_t secs) { return TimePoint(seconds(secs)); }

// Holds the folder and the clock for the metadata tests. A test may change now_ at any time, since
// the clock reads it on each call.
class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = SetMetaClock([this] { return now_; });
  }
  // The installed clock points into this fixture, so the old one must be back before the fixture
  // is destroyed.
  void TearDown() override { SetMetaClock(old_); }
  // A session file with the given roles, and its modification time set.
  std::string Session(const std::string& name, std::vector<std::string> roles, int64_t mtime = 1000) {
    std::string body;
    // The content of each line is the role followed by " text", so a session with a user line has
    // the preview "user text".
    for (const auto& r : roles) body += "{\"role\":\"" + r + "\",\"content\":\"" + r + " text\"}\n";
    std::string path = dir_.Write(name, body).string();
    // The default of 1000 seconds is 1970-01-01T00:16:40Z, far before now_, so a time taken from
    // the file cannot be mistaken for one from the clock.
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    return path;
  }
  testing::TempDir dir_;
  // Written out this is 2023-11-14T22:13:20.12Z; the 120 milliseconds show that a fraction is kept
  // and its trailing zeros are dropped.
  TimePoint now_ = At(1700000000) + nanoseconds(120000000);
  Clock old_;
};

TEST_F(MetaTest, BranchIDDropsTheLastExtension) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Only the last extension goes, so "a.b.jsonl" gives "a.b". Trailing slashes are dropped before
  // the name is taken, and paths without a name of their own, such as "/" and ".", give "".
  const Case cases[] = {{"/s/20250102-030405.000000000-deepseek.jsonl", "20250102-030405.000000000-deepseek"},
                        {"a.b.jsonl", "a.b"}, {"noext", "noext"}, {"", ""},
                        {"/s/x.jsonl/", "x"}, {"/s//y.jsonl//", "y"}, {"/", ""}, {"//", ""}, {".", ""}};
  for (const auto& c : cases) EXPECT_EQ(BranchID(c.path), c.want) << c.path;
}

TEST_F(MetaTest, UpdatesKeepCreationAndMoveActivityOnlyWhenAsked) {
  std::string s = Session("a.jsonl", {"user"});
  ASSERT_TRUE(UpdateSessionMeta(s, "  deepseek-v3 ", "", 0, false).ok());
  std::string text = dir_.Read("a.jsonl.meta");
  // With no sidecar yet, both times come from the file (1000 seconds) and not from the clock,
  // because the last argument is false. The model is trimmed, and the empty preview and the zero
  // turns are not written at all.
  EXPECT_EQ(text, "{\n  \"id\": \"a\",\n  \"created_at\": \"1970-01-01T00:16:40Z\",\n"
                  "  \"updated_at\": \"1970-01-01T00:16:40Z\",\n  \"model\": \"deepseek-v3\",\n"
                  "  \"schema_version\": 1\n}\n");
  EXPECT_EQ(fs::status(s + ".meta").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A blank model must not wipe out the stored one. The last argument is now true, so updated_at
  // moves to now_ while created_at stays at 1000.
  ASSERT_TRUE(UpdateSessionMeta(s, "   ", "合同审查", 2, true).ok());
  auto [meta, exists] = *LoadBranchMeta(s);
  ASSERT_TRUE(exists);
  EXPECT_EQ(meta.Model, "deepseek-v3");
  EXPECT_EQ(meta.Preview, "合同审查");
  EXPECT_EQ(meta.Turns, 2);
  EXPECT_EQ(meta.CreatedAt.ToSystem(), At(1000));
  EXPECT_EQ(meta.UpdatedAt.ToSystem(), now_);
  EXPECT_NE(dir_.Read("a.jsonl.meta").find("\"updated_at\": \"2023-11-14T22:13:20.12Z\""), std::string::npos);
  EXPECT_EQ(LoadSessionModel(s), std::optional<std::string>("deepseek-v3"));

  dir_.Write("b.jsonl.meta", "{\"model\":\"  \",\"created_at\":\"2024-01-01T08:00:00+08:00\"}");
  auto b = LoadBranchMeta((dir_.path() / "b.jsonl").string());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->first.ID, "b") << "a missing id comes from the path";
  // 08:00 at an offset of +08:00 is midnight UTC on 2024-01-01, which is 1704067200.
  EXPECT_EQ(b->first.CreatedAt.ToSystem(), At(1704067200));
  // A model of only spaces counts as none.
  EXPECT_FALSE(LoadSessionModel((dir_.path() / "b.jsonl").string()).has_value());
  EXPECT_EQ(UpdateSessionMeta("", "m", "", 0, false).error().Text(), "empty session path");
  // Loading from an empty path reports that nothing exists, whereas updating one is an error.
  EXPECT_FALSE(LoadBranchMeta("")->second);
}

// Hand-written times of any year load, write back as written, and order the listing by their
// instant (a year past what the clock holds at its nearest end); a bad one is refused, never
// overwritten.
constexpr int64_t kCountedUpdates = 150;

// Adds one to the sidecar's turn count, kCountedUpdates times, as a child's saves change it.
TEST(BranchMetaUpdates, ChildJobCountTurns) {
  // The arguments are present only when StartChildJob launched this process for this job; in an
  // ordinary run the test has nothing to do.
  auto args = vusk::testing::ChildJobArgs("count-turns");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  for (int64_t i = 0; i < kCountedUpdates; ++i) {
    // Ends the process at the first failed update, so that the parent sees status 1.
    if (!UpdateBranchMeta(args->at(0), [](BranchMeta& m) { ++m.Turns; }, false).ok()) ::_exit(1);
  }
  ::_exit(0);
}

// Two processes that change different fields of one sidecar at once lose none of each other's
// changes (the desktop binds a session to its topic while the child saves its counts).
TEST(BranchMetaUpdates, ConcurrentChangesOfOneSidecarAreAllKept) {
  testing::TempDir dir;
  const std::string path = dir.Write("s.jsonl", "{\"role\":\"user\",\"content\":\"u\"}\n").string();
  // Child and parent write the same sidecar at the same time, the child raising Turns and the
  // parent ForkTurn. If reading, changing and saving were not one step, either could write back an
  // old value of the other's field, and a count would end below 150.
  const pid_t child = vusk::testing::StartChildJob({"BranchMetaUpdates.ChildJobCountTurns", "count-turns", {path}});
  ASSERT_GT(child, 0);
  for (int64_t i = 0; i < kCountedUpdates; ++i) {
    ASSERT_TRUE(UpdateBranchMeta(path, [](BranchMeta& m) { ++m.ForkTurn; }, false).ok());
  }
  int status = 0;
  // The child may still be saving when the parent's loop is done, so the sidecar is loaded only
  // after it has ended.
  ASSERT_TRUE(vusk::testing::WaitChild(child, &status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto loaded = LoadBranchMeta(path);
  ASSERT_TRUE(loaded.ok() && loaded->second);
  EXPECT_EQ(loaded->first.Turns, kCountedUpdates);
  EXPECT_EQ(loaded->first.ForkTurn, kCountedUpdates);
}

TEST_F(MetaTest, StoredTimesOfAnyYearWriteBackAsWritten) {
  const std::string s = Session("far.jsonl", {"user"});
  // Has to match the saved layout to the byte, field order and indentation included, because the
  // test compares whole files.
  auto sidecar = [](const std::string& created, const std::string& updated) {
    return "{\n  \"id\": \"far\",\n  \"created_at\": \"" + created + "\",\n  \"updated_at\": \"" + updated +
           "\",\n  \"topic_title\": \"合同期限\"\n}\n";
  };
  const auto& times = vusk::testing::kStoredTimes;
  for (size_t i = 0; i < times.size(); ++i) {
    // Pairs each time with its mirror from the other end of the list, so that every one is tried
    // both as created and as updated.
    const std::string created = times[i], updated = times[times.size() - 1 - i];
    SCOPED_TRACE(created + " " + updated);
    dir_.Write("far.jsonl.meta", sidecar(created, updated));
    auto loaded = LoadBranchMeta(s);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    EXPECT_EQ(FormatTimestamp(loaded->first.UpdatedAt), updated);
    // Passing false keeps updated_at as loaded; otherwise the clock's time would replace it and
    // the bytes would differ.
    ASSERT_TRUE(SaveBranchMeta(s, loaded->first, false).ok());
    EXPECT_EQ(dir_.Read("far.jsonl.meta"), sidecar(created, updated));
    auto order = ListSessionOrder(dir_.path().string());
    ASSERT_TRUE(order.ok() && order->size() == 1);
    EXPECT_EQ((*order)[0].LastActivityAt, loaded->first.UpdatedAt.ToSystem());
  }
  dir_.Write("far.jsonl.meta", sidecar(times[0], "9999-12-31T23:59:59.999999999Z"));
  // A 64-bit count of nanoseconds since 1970 ends in the year 2262, so the year 9999 becomes the
  // latest point there is and sorts as newest.
  EXPECT_EQ((*ListSessionOrder(dir_.path().string()))[0].LastActivityAt, TimePoint::max());
  for (const char* bad : vusk::testing::kBadStoredTimes) {
    SCOPED_TRACE(bad);
    // Only created_at is bad here. One unreadable time is enough to refuse the whole sidecar.
    dir_.Write("far.jsonl.meta", sidecar(bad, times[0]));
    auto loaded = LoadBranchMeta(s);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().Text().find("parsing time"), std::string::npos) << loaded.error().Text();
    // An update reads the sidecar first, so it fails before writing, and the hand-written text
    // must still be there afterwards.
    EXPECT_FALSE(UpdateSessionMeta(s, "m", "p", 1, true).ok());
    EXPECT_EQ(dir_.Read("far.jsonl.meta"), sidecar(bad, times[0]));
  }
}

TEST_F(MetaTest, ADamagedSidecarIsReportedAndNeverOverwritten) {
  std::string s = Session("d.jsonl", {"user"});
  dir_.Write("d.jsonl.meta", "{not json");
  auto loaded = LoadBranchMeta(s);
  ASSERT_FALSE(loaded.ok());
  // rfind with position 0 tests for a prefix: the message starts with the sidecar's full path, and
  // the parser's own words follow.
  EXPECT_EQ(loaded.error().Text().rfind("decode branch meta " + s + ".meta: ", 0), 0u) << loaded.error().Text();
  EXPECT_FALSE(UpdateSessionMeta(s, "m", "p", 1, true).ok());
  EXPECT_EQ(dir_.Read("d.jsonl.meta"), "{not json");
}

// A sidecar grown far past what its texts take (a planted one, a runaway writer) is refused by
// its size before anything is decoded: every listing reads every sidecar. The conversation is
// still listed, from its own file.
TEST_F(MetaTest, ASidecarPastItsCapIsRefusedUnreadAndTheSessionStillLists) {
  std::string s = Session("big.jsonl", {"user", "assistant"});
  // The title alone fills the cap, and the JSON around it takes the file past it. The text is
  // otherwise well formed, so only its size can be the reason for the refusal.
  dir_.Write("big.jsonl.meta", "{\"id\":\"big\",\"topic_title\":\"" + std::string(kMaxBranchMetaBytes, 'x') + "\"}");
  auto loaded = LoadBranchMeta(s);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().Has(fileutil::kFileTooLarge)) << loaded.error().Text();
  auto order = ListSessionOrder(dir_.path().string());
  ASSERT_TRUE(order.ok()) << order.error().Text();
  ASSERT_EQ(order->size(), 1u);
  EXPECT_EQ((*order)[0].Path, s);
  // No title was taken over from the refused sidecar; the entry rests on the defaults.
  EXPECT_TRUE((*order)[0].TopicTitle.empty());
}

TEST_F(MetaTest, ListingsOrderHideAndCacheSessions) {
  // a and b share one time, so their paths decide between them. hidden and broken get later times
  // than both, which would put hidden in view near the top if its marker were ignored.
  std::string a = Session("a.jsonl", {"system", "user"}, 2000);
  std::string b = Session("b.jsonl", {"user", "assistant", "user"}, 2000);
  std::string quiet = Session("quiet.jsonl", {"system", "assistant"}, 3000);
  std::string hidden = Session("hidden.jsonl", {"user"}, 4000);
  std::string broken = Session("broken.jsonl", {"user"}, 5000);
  // Not valid JSON, so broken must be listed from its file's time, 5000.
  dir_.Write("broken.jsonl.meta", "[");
  dir_.Write("notes.txt", "x");
  // The spaces around the operation are trimmed before it is stored.
  ASSERT_TRUE(MarkCleanupPending(hidden, " delete ").ok());
  BranchMeta pm;
  pm.Scope = "Project";
  pm.CreatedAt = Timestamp::FromSystem(At(100));
  ASSERT_TRUE(SaveBranchMeta(quiet, pm, false).ok());

  auto order = ListSessionOrder(dir_.path().string());
  ASSERT_TRUE(order.ok());
  std::vector<std::string> paths;
  for (const auto& o : *order) paths.push_back(fs::path(o.Path).filename().string());
  // quiet's metadata has no updated_at of its own: saving set it to now.
  EXPECT_EQ(paths, (std::vector<std::string>{"quiet.jsonl", "broken.jsonl", "a.jsonl", "b.jsonl"}));
  EXPECT_EQ((*order)[0].Scope, "global") << "\"Project\" is not \"project\"";

  auto sessions = ListSessions(dir_.path().string());
  ASSERT_TRUE(sessions.ok());
  paths.clear();
  for (const auto& s : *sessions) paths.push_back(fs::path(s.Path).filename().string());
  // quiet has a system and an assistant message but no user turn, so this listing drops it,
  // although ListSessionOrder had it first.
  EXPECT_EQ(paths, (std::vector<std::string>{"broken.jsonl", "a.jsonl", "b.jsonl"}));
  // b holds user, assistant, user, which makes two turns.
  EXPECT_EQ((*sessions)[2].Turns, 2);
  EXPECT_EQ((*sessions)[2].Preview, "user text");
  auto cached = LoadBranchMeta(quiet);
  EXPECT_EQ(cached->first.SchemaVersion, 1) << "counts are written back even for sessions left out";
  EXPECT_EQ(cached->first.Turns, 0);

  BranchMeta same;
  same.CreatedAt = Timestamp::FromSystem(At(50));
  // Both get the same creation time and b is saved first, so the expected order a, b cannot come
  // from the order of saving.
  ASSERT_TRUE(SaveBranchMeta(b, same, false).ok());
  ASSERT_TRUE(SaveBranchMeta(a, same, false).ok());
  auto branches = ListBranches(dir_.path().string());
  ASSERT_TRUE(branches.ok());
  paths.clear();
  for (const auto& br : *branches) paths.push_back(br.Meta.ID);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
  // The metadata just saved was built with Turns 0, yet the branch reports the two user messages
  // of b.
  EXPECT_EQ((*branches)[1].Turns, 2);
  // A missing folder is an empty listing, not an error.
  EXPECT_TRUE(ListSessionOrder((dir_.path() / "missing").string())->empty());
}

TEST(Preview, UsesTheTypedTextOfTheFirstUserMessage) {
  auto user = [](std::string c) {
    provider::Message m;
    m.Role = "user";
    m.Content = std::move(c);
    return m;
  };
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "字";
  // The first message holds nothing but a memory-update block, so its typed text is empty: it
  // counts as a turn but leaves the preview to the second, whose language tag and outer spaces are
  // removed.
  auto [p1, t1] = SessionPreviewFromMessages(
      {user("<memory-update>\nnote\n</memory-update>\n\n"), user("<reasoning-language>zh</reasoning-language>  起草答辩状  ")});
  EXPECT_EQ(p1, "起草答辩状");
  EXPECT_EQ(t1, 2);
  // Exactly 80 characters is the longest text that is kept whole.
  EXPECT_EQ(SessionPreviewFromMessages({user(eighty)}).first, eighty);
  std::string cut = SessionPreviewFromMessages({user(eighty + "多")}).first;
  // Each of these characters takes three bytes in UTF-8, so the 77 that remain are the first 231
  // bytes.
  EXPECT_EQ(cut, eighty.substr(0, 77 * 3) + "…");
  // Of a handoff text only the part between "Original task:" and "Planner output:" is what the
  // user typed.
  EXPECT_EQ(UserPreviewText("# VUSK executor handoff\n\nOriginal task:\n审查合同\n\nPlanner output:\nplan"), "审查合同");

  testing::TempDir tmp;
  // The second line breaks off inside its content, so only the first one counts.
  std::string torn = tmp.Write("t.jsonl", "{\"role\":\"user\",\"content\":\"一\"}\n{\"role\":\"user\",\"con").string();
  EXPECT_EQ(SessionPreview(torn), (std::pair<std::string, int64_t>{"一", 1}));
  EXPECT_EQ(SessionPreview((tmp.path() / "none.jsonl").string()), (std::pair<std::string, int64_t>{"", 0}));
}

TEST(CleanupMarkers, ReconcileFinishesEveryMarkerAndReportsFailures) {
  testing::TempDir dir;
  std::string d = dir.path().string();
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(MarkCleanupPending(d + "/" + name + ".jsonl", "delete").ok());
  // The bare suffix as a file name stands for a session called ".jsonl". Its text is only spaces,
  // which is accepted and leaves the fields at their defaults.
  dir.Write(".cleanup-pending.json", "  ");
  dir.Write("z.cleanup-pending.json", "{broken");
  EXPECT_EQ(fs::status(d + "/a.cleanup-pending.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(IsCleanupPending(d + "/a.jsonl"));
  EXPECT_FALSE(IsVisibleSession(d + "/a.jsonl"));
  // A path of only spaces names no session, so it is not visible even though no marker hides it.
  EXPECT_FALSE(IsVisibleSession("  "));

  std::vector<Error> damaged;
  auto markers = ListCleanupPending(d, &damaged);
  ASSERT_TRUE(markers.ok());
  // The four are the bare one, a, b and c; z is reported in damaged instead. The bare one comes
  // first because "." sorts before the letters.
  ASSERT_EQ(markers->size(), 4u);
  EXPECT_EQ((*markers)[0].SessionPath, d + "/.jsonl");
  EXPECT_EQ((*markers)[0].Meta.Operation, "");
  EXPECT_EQ((*markers)[0].Meta.CreatedAt, 0);
  EXPECT_EQ((*markers)[1].Meta.Operation, "delete");
  ASSERT_EQ(damaged.size(), 1u);

  std::vector<std::string> called;
  auto s = ReconcileCleanupPending(d, [&](const std::string& session, const std::string& marker, const CleanupPendingMeta&) -> Status {
    called.push_back(fs::path(session).filename().string());
    // b fails without touching its marker, while the others remove theirs as a real finish
    // function has to. c comes after b and must still be reached.
    if (session == d + "/b.jsonl") return Error::New("busy");
    fs::remove(marker);
    return Ok();
  });
  EXPECT_EQ(called, (std::vector<std::string>{".jsonl", "a.jsonl", "b.jsonl", "c.jsonl"}));
  ASSERT_FALSE(s.ok());
  // The damaged marker leads the text although z sorts last, because markers are read before any
  // of them is finished.
  EXPECT_EQ(s.error().Text().rfind("read cleanup-pending marker " + d + "/z.cleanup-pending.json: ", 0), 0u)
      << s.error().Text();
  EXPECT_NE(s.error().Text().find("\n" + d + "/b.jsonl: busy"), std::string::npos) << s.error().Text();
  EXPECT_TRUE(IsCleanupPending(d + "/b.jsonl")) << "a failed cleanup keeps its marker";
  EXPECT_FALSE(IsCleanupPending(d + "/c.jsonl"));
  ASSERT_TRUE(ClearCleanupPending(d + "/b.jsonl").ok());
  // The second call finds no marker left and must succeed all the same.
  ASSERT_TRUE(ClearCleanupPending(d + "/b.jsonl").ok());
  EXPECT_FALSE(IsCleanupPending(d + "/b.jsonl"));
}

// A reconcile that found nothing lets the next ones skip reading the folder, but never past a
// clean-up begun since: the marker of an interrupted deletion is still finished.
TEST(CleanupMarkers, ACleanupBegunAfterAQuietReconcileIsStillFinished) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  std::vector<std::string> finished;
  const auto finish = [&](const std::string& session, const std::string& marker, const CleanupPendingMeta&) -> Status {
    finished.push_back(fs::path(session).filename().string());
    fs::remove(marker);
    return Ok();
  };
  // The folder is empty, so this pass leaves the note that lets later ones return early.
  ASSERT_TRUE(ReconcileCleanupPending(d, finish).ok());
  // Marking clears the note. If it did not, the next call would return at once and a's removal
  // would stay unfinished.
  ASSERT_TRUE(MarkCleanupPending(d + "/a.jsonl", "delete").ok());
  ASSERT_TRUE(ReconcileCleanupPending(d, finish).ok());
  EXPECT_EQ(finished, std::vector<std::string>{"a.jsonl"});
  EXPECT_FALSE(IsCleanupPending(d + "/a.jsonl"));
  // A marker an older version left, without the note ever being cleared, is found once the
  // folder's note is gone or old; a note of this version is trusted meanwhile.
  dir.Write("b.cleanup-pending.json", "{}");
  // The marker was written directly, so the note set by the pass before still counts and finish is
  // not called for b.
  ASSERT_TRUE(ReconcileCleanupPending(d, finish).ok());
  EXPECT_EQ(finished, std::vector<std::string>{"a.jsonl"});
  // The name has to be the same as kReconciledNote in listing.cpp; with the note gone, the next
  // pass reads the folder and finds b.
  fileutil::ClearFolderNote(d, "reconciled");
  ASSERT_TRUE(ReconcileCleanupPending(d, finish).ok());
  EXPECT_EQ(finished, (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
}

// Reads of a session folder <d> holding FIFOs under session names, each of which must end at
// once rather than wait for a writer; true when it refused what it should.
const std::map<std::string, std::function<bool(const std::string&)>>& FifoReads() {
  // Built on first use and never destroyed, so the reference that is returned stays valid until
  // the process ends.
  static const auto* reads = new std::map<std::string, std::function<bool(const std::string&)>>{
      {"list",
       [](const std::string& d) {
         auto sessions = ListSessions(d);
         if (!sessions.ok()) return false;
         for (const auto& info : *sessions) {
           // b.jsonl is a FIFO and must be missing from the list. a.jsonl has a FIFO as its
           // sidecar, and that must not make the listing fail.
           if (info.Path == d + "/b.jsonl") return false;
         }
         return true;
       }},
      {"preview", [](const std::string& d) { return SessionPreview(d + "/b.jsonl").second == 0; }},
      {"meta",
       [](const std::string& d) {
         auto meta = LoadBranchMeta(d + "/a.jsonl");
         return !meta.ok() && meta.error().Text().find("not a regular file") != std::string::npos;
       }},
      {"reconcile",
       [](const std::string& d) {
         std::vector<std::string> finished;
         auto s = ReconcileCleanupPending(d, [&](const std::string& session, const std::string&, const CleanupPendingMeta&) {
           // Leaves the marker in place: only which sessions were offered matters here.
           finished.push_back(session);
           return Ok();
         });
         // The FIFO marker is reported; the real marker is still finished.
         return !s.ok() && s.error().Text().find("c.cleanup-pending.json") != std::string::npos &&
                finished == std::vector<std::string>{d + "/e.jsonl"};
       }},
  };
  return *reads;
}

// One of FifoReads, <name> on folder <d>, in a process of its own.
TEST(SessionFolders, ChildJobFifoRead) {
  // Takes the name of the read and the folder as arguments and turns its answer into the exit
  // status, 0 for true.
  auto args = vusk::testing::ChildJobArgs("fifo-read");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  ::_exit(FifoReads().at(args->at(0))(args->at(1)) ? 0 : 1);
}

// Each read runs in a child process, killed when it has not ended within the wait, so that a
// blocking open fails the test instead of hanging it.
TEST(SessionFolders, FIFOsUnderSessionNamesAreRefusedWithoutWaiting) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  dir.Write("a.jsonl", "{\"role\":\"user\",\"content\":\"起草\"}\n");
  // One FIFO for each kind of file that the reads open: a session, a sidecar and a cleanup marker.
  for (const char* name : {"b.jsonl", "a.jsonl.meta", "c.cleanup-pending.json"}) {
    ASSERT_EQ(::mkfifo((dir.path() / name).c_str(), 0600), 0);
  }
  // A real marker next to the FIFO one, to show that the unreadable marker does not keep it from
  // being finished.
  ASSERT_TRUE(MarkCleanupPending(d + "/e.jsonl", "delete").ok());
  for (const char* name : {"list", "preview", "meta", "reconcile"}) {
    const pid_t child = vusk::testing::StartChildJob({"SessionFolders.ChildJobFifoRead", "fifo-read", {name, d}});
    ASSERT_GT(child, 0);
    int status = 0;
    // All three conditions are needed: the child was waited for, it ended by itself and not by a
    // signal, and its read gave the expected answer.
    EXPECT_TRUE(vusk::testing::WaitChild(child, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << ": status " << status;
  }
}

}  // namespace
}  // namespace vusk::sessionfile
