/*
 * Tests a store that records what files held before each turn of a conversation changed them and
 * puts that state back on a rewind. The usual path is to begin a turn, take a snapshot before the
 * file is overwritten, change the file, and then restore from a turn number. Several tests open a
 * second store on the same folder, so that what it knows can only come from the records on disk.
 * Others plant records or put links, folders and FIFOs in the way, to show that a restore stays
 * inside the workspace and reports what it could not do. Each test has its own pair of temporary
 * folders.
 */
#include "internal/checkpoint/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/stored_times.h"
#include "tests/support/temp_dir.h"

namespace vusk::checkpoint {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// Sets just the path, kind and old text. The old text is whatever the caller claims the file held,
// and a restore writes that text, so tests can pass text that differs from the disk.
diff::Change Edit(const std::string& path, const std::string& old_text) {
  diff::Change c;
  c.Path = path;
  c.Kind = "modify";
  c.OldText = old_text;
  return c;
}

// Carries no old text, because the file did not exist before. Its snapshot has no content, which
// makes a restore remove the path instead of writing it.
diff::Change Create(const std::string& path) {
  diff::Change c;
  c.Path = path;
  c.Kind = "create";
  return c;
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller goes on. Binary mode writes line ends as given.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns standard output only and drops the exit status. A caller that needs to know whether the
// command succeeded must make it print something, as the cmp check with "echo same" does.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The two strings are built from the temporary folders, so they must stay declared after them. The
// folder named by dir_ is not made here: tests that plant records create it first. It lies outside
// the workspace, so records never mix with the files being restored.
class CheckpointTest : public ::testing::Test {
 protected:
  testing::TempDir ws_;
  testing::TempDir sessions_;
  std::string root_ = ws_.path().string();
  std::string dir_ = (sessions_.path() / "s.ckpt").string();
};

TEST_F(CheckpointTest, AGB18030FileEditedAndRewoundIsByteIdentical) {
  fs::path file = ws_.path() / "起诉状.txt";
  // The doubled backslashes reach the shell's printf as \r\n, which turns them into the real
  // bytes. Using iconv gives GB18030 bytes that do not depend on the encoder under test.
  Sh("printf '原告：张三\\r\\n被告：李四\\r\\n' | iconv -f UTF-8 -t GB18030 > '" + file.string() + "'");
  const std::string original = ReadFile(file);
  ASSERT_EQ(encoding::Detect(original), encoding::Kind::GB18030);
  Store store(dir_, root_);
  store.Begin(0, "改被告", 2);
  // The snapshot has to come before the write below, while the disk still holds the original whose
  // encoding and mode go into the record.
  Status snap = store.Snapshot(Edit("起诉状.txt", encoding::Decode(original, encoding::Kind::GB18030)));
  EXPECT_TRUE(snap.ok()) << snap.error().Text();
  // The tool writes the edit back in the file's own encoding.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << encoding::Encode("原告：张三\r\n被告：王五\r\n", encoding::Kind::GB18030);
  ASSERT_NE(ReadFile(file), original);

  std::string stored = ReadFile(fs::path(dir_) / "turn-0.json");
  // The content is kept as UTF-8 text, and the encoding number is what lets a restore produce the
  // GB18030 bytes again. Mode 420 is decimal for 0644 (6*64 + 4*8 + 4), which a file made by a
  // shell redirect gets under a umask of 022.
  EXPECT_NE(stored.find("\"files\":[{\"path\":\"起诉状.txt\",\"content\":\"原告：张三\\r\\n被告：李四\\r\\n\",\"encoding\":4,\"mode\":420}]}\n"),
            std::string::npos)
      << stored;
  // The mask leaves just the nine permission bits. The folder must be 0700 and the record 0600,
  // since records hold the text of the user's files.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(dir_) / "turn-0.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A fresh store (after a restart) restores from the file on disk.
  Store reloaded(dir_, root_);
  auto res = reloaded.RestoreCode(0);
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  EXPECT_EQ(res.written, std::vector<std::string>{"起诉状.txt"});
  EXPECT_EQ(ReadFile(file), original);
  EXPECT_EQ(Sh("iconv -f GB18030 -t UTF-8 '" + file.string() + "'"), "原告：张三\r\n被告：李四\r\n");
}

TEST_F(CheckpointTest, RecordsTheFirstChangePerTurnAndRestoresAcrossTurns) {
  Store store(dir_, root_);
  // With no turn begun there is nowhere to file the change. It is accepted all the same, and the
  // list below shows only turns 3 and 4.
  EXPECT_TRUE(store.Snapshot(Edit("early.txt", "ignored")).ok());  // before any turn
  store.Begin(3, "create", 0);
  EXPECT_TRUE(store.Snapshot(Create("new.txt")).ok());
  ws_.Write("new.txt", "as created in 3");
  // The first change of a path in a turn stands. If this one replaced it, turn 3 would hold text
  // for new.txt and a rewind to 3 would write the file instead of deleting it.
  EXPECT_TRUE(store.Snapshot(Edit("new.txt", "as created in 3")).ok());  // second change in the same turn
  store.Begin(4, "edit", 4);
  EXPECT_TRUE(store.Snapshot(Edit("new.txt", "as created in 3")).ok());
  ws_.Write("new.txt", "edited in 4");
  EXPECT_TRUE(store.Snapshot(Edit("new.txt", "edited in 4")).ok());

  auto list = store.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Paths, std::vector<std::string>{"new.txt"});
  EXPECT_TRUE(list[1].Paths.empty()) << "the turn in progress shows no paths";
  // Maps each turn to the message index given to Begin, which is where the conversation is cut
  // when it goes back to that turn.
  EXPECT_EQ(store.Bounds(), (std::map<int64_t, int64_t>{{3, 0}, {4, 4}}));
  EXPECT_EQ(store.NextTurn(), 5);

  // Checkpoints below turn 4 are skipped, so the only snapshot in the plan is the text from before
  // the edit in turn 4.
  auto from4 = store.RestoreCode(4);
  EXPECT_FALSE(from4.error.has_value());
  EXPECT_EQ(from4.written, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(ws_.Read("new.txt"), "as created in 3");
  // Both turns hold new.txt now. The plan keeps the first snapshot met for a path, and that is
  // turn 3's, which has no content, so the file is removed and turn 4's text is not used.
  auto from3 = store.RestoreCode(3);
  EXPECT_EQ(from3.deleted, std::vector<std::string>{"new.txt"});
  EXPECT_FALSE(fs::exists(ws_.path() / "new.txt"));
  auto again = store.RestoreCode(3);
  EXPECT_TRUE(again.deleted.empty()) << "a file already gone is not a deletion";
  EXPECT_FALSE(again.error.has_value());
  // No turn is as high as 9, so the plan is empty and that is not an error.
  auto beyond = store.RestoreCode(9);
  EXPECT_TRUE(beyond.written.empty() && beyond.deleted.empty() && !beyond.error.has_value());
  // Restoring code leaves the checkpoints alone: the turns and their paths are still listed and
  // can be restored again.
  EXPECT_EQ(list.size(), store.List().size());
  EXPECT_EQ(store.List()[0].Paths.size(), 1u);
}

TEST_F(CheckpointTest, ATurnNumberBegunAgainReplacesItsOldCheckpoint) {
  ws_.Write("a.txt", "now");
  {
    Store store(dir_, root_);
    store.Begin(2, "first try", 5);
    EXPECT_TRUE(store.Snapshot(Edit("a.txt", "stale")).ok());
    // Beginning turn 2 again must drop its earlier snapshots. A restore keeps the first snapshot
    // it meets for a path, so a "stale" one left in front would win over "fresh".
    store.Begin(2, "after rewind", 5);
    EXPECT_TRUE(store.Snapshot(Edit("a.txt", "fresh")).ok());
    EXPECT_EQ(store.List().size(), 1u);
    EXPECT_FALSE(store.RestoreCode(2).error.has_value());
    EXPECT_EQ(ws_.Read("a.txt"), "fresh");
  }
  // The replacement must hold on disk too, or the first prompt would come back after a restart.
  Store reloaded(dir_, root_);
  ASSERT_EQ(reloaded.List().size(), 1u);
  EXPECT_EQ(reloaded.List()[0].Prompt, "after rewind");
}

TEST_F(CheckpointTest, RestoreStaysBeneathTheRootAndRefusesLinks) {
  testing::TempDir outside;
  outside.Write("secret.txt", "outside");
  // The link points at a real folder outside the workspace, so a restore that followed it would
  // overwrite secret.txt there.
  fs::create_directory_symlink(outside.path(), ws_.path() / "docs");
  ws_.Write("ok.txt", "changed");
  Store store(dir_, root_);
  store.Begin(0, "p", 0);
  // Snapshot reports success for paths a restore will refuse. The checks that matter here run when
  // the files are put back.
  EXPECT_TRUE(store.Snapshot(Edit("../escape.txt", "x")).ok());
  EXPECT_TRUE(store.Snapshot(Edit("docs/secret.txt", "overwritten?")).ok());
  EXPECT_TRUE(store.Snapshot(Edit("ok.txt", "original")).ok());
  auto res = store.RestoreCode(0);
  // A refused path does not stop the loop in RestoreCode, so ok.txt is still written although
  // docs/secret.txt before it failed.
  EXPECT_EQ(res.written, std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(ws_.Read("ok.txt"), "original");
  EXPECT_EQ(outside.Read("secret.txt"), "outside");
  // Each failing path overwrites the error, so the result carries the last failure, not the first.
  ASSERT_TRUE(res.error.has_value());
  EXPECT_EQ(res.error->Text(), "checkpoint path \"docs/secret.txt\" runs through a symbolic link");
  EXPECT_EQ(SafePath(root_, "../escape.txt").error().Text(),
            "checkpoint path \"../escape.txt\" escapes workspace \"" + root_ + "\"");
  EXPECT_FALSE(fs::exists(ws_.path().parent_path() / "escape.txt"));

  // A file whose encoding was not recorded takes the encoding of the file now on disk.
  ws_.Write("bom.txt", "\xEF\xBB\xBFnow");
  Store plain("", root_);
  plain.Begin(0, "p", 0);
  EXPECT_TRUE(plain.Snapshot(Create("x")).ok());
  auto parsed = CheckpointFromJSON("{\"turn\":0,\"time\":\"2025-03-04T10:15:30.123456789+08:00\",\"files\":[{\"path\":\"bom.txt\",\"content\":\"then\"}]}");
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->Files[0].Encoding.has_value());
  fs::create_directories(dir_);
  // In {"turn":0 the digit sits at index 8, so replacing one character there makes the record turn
  // 7. This relies on the turn being written first and without spaces.
  std::ofstream(fs::path(dir_) / "turn-7.json") << json::Write(CheckpointToJSON(*parsed)).value().replace(8, 1, "7");
  // One record is cut short and the next is valid JSON of the wrong shape. Neither may stop the
  // load, and NextTurn giving 8 shows that turn 7 was still read.
  std::ofstream(fs::path(dir_) / "broken.json") << "{\"turn\":";
  std::ofstream(fs::path(dir_) / "foreign.json") << "[1,2]";
  Store loaded(dir_, root_);
  EXPECT_EQ(loaded.NextTurn(), 8);
  // With no encoding in the snapshot, RestoreCode reads the present file, detects its kind and
  // encodes the old text the same way, so the byte order mark is kept.
  auto r = loaded.RestoreCode(7);
  EXPECT_EQ(r.written, std::vector<std::string>{"bom.txt"});
  EXPECT_EQ(ws_.Read("bom.txt"), "\xEF\xBB\xBFthen");
}

TEST_F(CheckpointTest, WhatNowStandsWhereAFileWasIsNeverWrittenThroughOrRemoved) {
  // Each path was edited (or created) in turn 0; before the rewind something else took its place.
  testing::TempDir outside;
  outside.Write("target.txt", "outside");
  // The replace function gets the full path inside the workspace. The expected error is only a
  // part of the message, because some messages also hold paths or system error text.
  struct Case {
    std::string path;
    bool created;                       // made in the turn: the rewind would remove it
    std::function<void(const fs::path&)> replace;
    std::string want_error;
  };
  // Cases with old text go through the write step, which accepts a regular file or nothing at the
  // name. Created ones go to unlinkat without the directory flag, so a folder there fails with
  // "remove" and keeps its contents. For sub/in-file.txt the parent has become a plain file and
  // cannot be opened as a directory.
  const Case cases[] = {
      {"became-dir.txt", false, [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
      {"created-dir.txt", true, [](const fs::path& p) { fs::create_directories(p / "kept"); }, "remove"},
      {"fifo.txt", false, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "is not a regular file"},
      {"link.txt", false, [&](const fs::path& p) { fs::create_symlink(outside / "target.txt", p); }, "symbolic link"},
      {"created-link.txt", true, [&](const fs::path& p) { fs::create_symlink(outside / "target.txt", p); },
       "symbolic link"},
      {"sub/in-file.txt", false, [](const fs::path& p) { std::ofstream(p.parent_path()) << "now a file"; },
       "in-file.txt"},
      {"moved/out.txt", false, [&](const fs::path& p) { fs::create_directory_symlink(outside.path(), p.parent_path()); },
       "symbolic link"},
  };
  for (const Case& c : cases) {
    const fs::path p = ws_.path() / c.path;
    fs::create_directories(p.parent_path());
    // A new store for each path keeps turn 0 down to one snapshot, so the error checked below
    // belongs to this case.
    Store store("", root_);
    store.Begin(0, "p", 0);
    if (c.created) {
      EXPECT_TRUE(store.Snapshot(Create(c.path)).ok());
      ws_.Write(c.path, "new");
    } else {
      ws_.Write(c.path, "before");
      EXPECT_TRUE(store.Snapshot(Edit(c.path, "before")).ok());
    }
    fs::remove_all(p);
    // For nested paths the parent has to go as well, since the replacement takes the parent's
    // place. For a plain name the parent is the workspace itself and must stay.
    if (c.path.find('/') != std::string::npos) fs::remove_all(p.parent_path());
    c.replace(p);
    auto res = store.RestoreCode(0);
    EXPECT_TRUE(res.written.empty() && res.deleted.empty()) << c.path;
    ASSERT_TRUE(res.error.has_value()) << c.path;
    EXPECT_NE(res.error->Text().find(c.want_error), std::string::npos) << c.path << ": " << res.error->Text();
    EXPECT_EQ(outside.Read("target.txt"), "outside") << c.path;
    // This is where moved/out.txt would land if the restore went through the linked folder.
    EXPECT_FALSE(fs::exists(outside / "out.txt")) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(ws_.path() / "created-dir.txt/kept"));
  EXPECT_TRUE(fs::is_fifo(ws_.path() / "fifo.txt"));
  EXPECT_TRUE(fs::is_symlink(ws_.path() / "created-link.txt"));
}

// A checkpoint record is a file in the session folder, which anyone who can write there can
// change: a NUL byte in a stored path would end the name early, and "..\0" would open "..".
TEST_F(CheckpointTest, StoredPathsWithANulByteAreRefusedNotCutShort) {
  // The workspace is a subfolder here, so that its ".." is still inside the temporary folder and
  // an escape could be seen.
  const fs::path root = ws_.path() / "work";
  fs::create_directories(root / "sub");
  ws_.Write("victim.txt", "outside the workspace\n");
  struct Case {
    std::string path;
    const char* content;      // null: a file the turn created, which a rewind removes
    fs::path must_not_exist;  // where the cut-short name would have led
  };
  // Built by length, because a literal "\0" joined to a string is read as an empty C string and
  // the NUL would be lost.
  const std::string nul(1, '\0');
  const Case cases[] = {
      {".." + nul + "/escaped.txt", "x", ws_.path() / "escaped.txt"},
      {root.string() + "/.." + nul + "/escaped-abs.txt", "x", ws_.path() / "escaped-abs.txt"},
      {"sub" + nul + "x/evil.txt", "x", root / "sub/evil.txt"},
      {".." + nul + "/victim.txt", nullptr, {}},
  };
  // The record is written by hand, as the paths have to reach the store from disk. Null content
  // marks a file to be removed, so victim.txt tries the delete side and the other three the write
  // side.
  json::Value files = json::Value::array();
  for (const Case& c : cases) {
    files.push_back({{"path", c.path}, {"content", c.content ? json::Value(c.content) : json::Value(nullptr)}});
  }
  fs::create_directories(dir_);
  std::ofstream(fs::path(dir_) / "turn-0.json")
      << json::Write(json::Value{{"turn", 0}, {"time", "2025-03-04T10:15:30+08:00"}, {"prompt", "p"},
                                 {"msgIndex", 0}, {"files", files}})
             .value()
      << "\n";
  Store store(dir_, root.string());
  // The record itself loads. The refusal comes path by path in the restore.
  ASSERT_EQ(store.List().size(), 1u);
  auto res = store.RestoreCode(0);
  EXPECT_TRUE(res.written.empty() && res.deleted.empty());
  ASSERT_TRUE(res.error.has_value());
  EXPECT_NE(res.error->Text().find("holds a NUL byte"), std::string::npos) << res.error->Text();
  for (const Case& c : cases) {
    // The victim case has no such path: that file must survive, which is checked after the loop.
    if (!c.must_not_exist.empty()) EXPECT_FALSE(fs::exists(c.must_not_exist)) << c.must_not_exist;
  }
  EXPECT_EQ(ws_.Read("victim.txt"), "outside the workspace\n");
}

TEST_F(CheckpointTest, BegunTurnsAreFiledEvenWithoutChanges) {
  Store store(dir_, root_);
  EXPECT_EQ(store.NextTurn(), 0);
  // Turn numbers may leave gaps. The next number is the highest plus one, so 6 here, and not the
  // count of turns.
  for (int64_t t : {0, 1, 5}) store.Begin(t, "p", t);
  EXPECT_EQ(store.NextTurn(), 6);
  std::string text = ReadFile(fs::path(dir_) / "turn-5.json");
  EXPECT_NE(text.find("\"prompt\":\"p\",\"msgIndex\":5,\"files\":null}"), std::string::npos) << text;
}

TEST_F(CheckpointTest, ASummaryForgetsBoundariesUntilTheNextTurns) {
  ws_.Write("a.txt", "now");
  Store store(dir_, root_);
  store.Begin(0, "p", 1);
  EXPECT_TRUE(store.Snapshot(Edit("a.txt", "before")).ok());
  store.Begin(1, "p", 3);
  // Drops the message index of the turns begun so far but keeps their snapshots. Turn 2, begun
  // afterwards, is the only one with a boundary.
  store.ForgetBounds();
  EXPECT_TRUE(store.Bounds().empty());
  EXPECT_EQ(store.List().size(), 2u) << "the turns stay listed for code restores";
  store.Begin(2, "p", 2);
  EXPECT_EQ(store.Bounds(), (std::map<int64_t, int64_t>{{2, 2}}));
  EXPECT_FALSE(store.RestoreCode(0).error.has_value());
  EXPECT_EQ(ws_.Read("a.txt"), "before");
}

TEST_F(CheckpointTest, RewoundAndSummarisedTurnsStaySoWhenTheStoreIsOpenedAgain) {
  ws_.Write("a.txt", "now");
  {
    Store store(dir_, root_);
    // Turn N gets message index 2*N and the old text "before N", so each later check shows which
    // turn it came from.
    for (int64_t turn = 0; turn < 4; ++turn) {
      store.Begin(turn, "p" + std::to_string(turn), turn * 2);
      EXPECT_TRUE(store.Snapshot(Edit("a.txt", "before " + std::to_string(turn))).ok());
    }
    store.TruncateFrom(2);  // the conversation went back to the start of turn 2
  }
  {
    // Boundaries of turns that are no longer in the conversation would cut it at a place that
    // means nothing now.
    Store store(dir_, root_);
    EXPECT_EQ(store.Bounds(), (std::map<int64_t, int64_t>{{0, 0}, {1, 2}}));
    EXPECT_EQ(store.List().size(), 2u);
    // Turns 2 and 3 are still on disk as rewound, but they no longer count towards the next
    // number.
    EXPECT_EQ(store.NextTurn(), 2);
    store.Begin(store.NextTurn(), "again", 4);
    EXPECT_EQ(store.NextTurn(), 3);
  }
  {
    Store store(dir_, root_);
    EXPECT_EQ(store.Bounds(), (std::map<int64_t, int64_t>{{0, 0}, {1, 2}, {2, 4}}));
    EXPECT_EQ(store.List().back().Prompt, "again");
    EXPECT_EQ(store.NextTurn(), 3);
    // The rewound turn 3 still takes part in code restores of earlier turns.
    EXPECT_FALSE(store.RestoreCode(1).error.has_value());
    // Turn 1 has the earliest snapshot from there on, so it wins over the one kept from rewound
    // turn 3. The new turn 2 recorded no files.
    EXPECT_EQ(ws_.Read("a.txt"), "before 1");
    store.ForgetBounds();  // the conversation was summarised
    store.Begin(3, "after the summary", 1);
  }
  Store store(dir_, root_);
  // The summary was saved for turns 0 to 2, so only turn 3, begun after it, has a boundary once
  // the store is opened again.
  EXPECT_EQ(store.Bounds(), (std::map<int64_t, int64_t>{{3, 1}}));
  EXPECT_EQ(store.List().size(), 4u);
  EXPECT_EQ(store.NextTurn(), 4);
}

// The old text as the file tools hand it out for the file's current bytes.
diff::Change ToolEdit(const fs::path& file, const std::string& rel) {
  // Reads the disk when called, so it has to run before the file is changed. The text may be
  // lossy; the record needs the bytes as well to restore such a file.
  return Edit(rel, encoding::DecodeExact(ReadFile(file)).text);
}

TEST_F(CheckpointTest, FilesThatDoNotRoundTripComeBackByteForByte) {
  // Each character takes 3 bytes in UTF-8, so the name is 80*3 + 4 = 244 bytes, close to the usual
  // limit of 255. A temporary name that put the 13-byte rewind prefix before it would reach 257
  // and fail, which is why that name has a fixed short length.
  std::string long_name;
  for (int i = 0; i < 80; ++i) long_name += "证";
  long_name += ".txt";
  // The length 2 is needed because the first byte is NUL. The pair is the little-endian unit
  // 0xD800, a high surrogate, and the x after it is no low surrogate, so the text cannot be
  // decoded without loss.
  const std::string surrogate = encoding::Encode("合同", encoding::Kind::UTF16LE) + std::string("\x00\xD8", 2) +
                                encoding::Encode("x\n", encoding::Kind::UTF16LENoBOM);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"bom-utf16-lone-surrogate.txt", surrogate},
      {"latin1.txt", "caf\xE9\n\x80 end\n"},
      {"utf16le-nobom.txt", encoding::Encode("甲方乙方合同条款\n", encoding::Kind::UTF16LENoBOM)},
      {long_name, "正文\n"},
      {"\xba\xcf\xcd\xac.txt", "a file named in GB18030\n"},
  };
  // Makes sure the first case really is one that decoding damages; otherwise it would prove
  // nothing.
  ASSERT_EQ(encoding::DecodeExact(cases[0].bytes).kind, encoding::Kind::LossyUTF8);
  {
    Store store(dir_, root_);
    store.Begin(0, "改", 0);
    for (const auto& c : cases) {
      fs::path file = ws_.Write(c.name, c.bytes);
      EXPECT_TRUE(store.Snapshot(ToolEdit(file, c.name)).ok());
      ws_.Write(c.name, "已修改");
    }
    auto res = store.RestoreCode(0);
    ASSERT_FALSE(res.error.has_value()) << res.error->Text();
    EXPECT_EQ(res.written.size(), std::size(cases));
    for (const auto& c : cases) EXPECT_EQ(ws_.Read(c.name), c.bytes) << c.name;
  }
  std::string stored = ReadFile(fs::path(dir_) / "turn-0.json");
  // The two bytes that are not valid text, 0xE9 and 0x80, each show as U+FFFD in the content, and
  // the exact bytes are kept beside it.
  EXPECT_NE(stored.find("\"content\":\"caf\\ufffd\\n\\ufffd end\\n\",\"contentBase64\":\"Y2Fm6QqAIGVuZAo=\""),
            std::string::npos)
      << "older readers still find the text" << stored;
  // Changes the files once more, so the reopened store has something to undo and cannot pass on
  // the first restore's work.
  for (const auto& c : cases) ws_.Write(c.name, "又改了");
  Store reopened(dir_, root_);
  auto res = reopened.RestoreCode(0);
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  int i = 0;
  for (const auto& c : cases) {
    fs::path want = sessions_.Write("want-" + std::to_string(i++), c.bytes);
    // cmp prints nothing when the files match, so "same" appears only after it succeeds.
    EXPECT_EQ(Sh("cmp '" + want.string() + "' '" + (ws_.path() / c.name).string() + "' && echo same"), "same\n")
        << c.name << " after reopening";
  }
  for (const auto& e : fs::directory_iterator(ws_.path())) {
    // rfind with position 0 can match only at the start, so a result of 0 means the name begins
    // with the restore's temporary prefix.
    EXPECT_NE(e.path().filename().string().rfind(".vusk-rewind-", 0), 0u) << "temporary file left: " << e.path();
  }
}

TEST_F(CheckpointTest, ADeletedFileComesBackWithItsMode) {
  fs::path file = ws_.Write("私密/笔录.txt", "询问笔录\n");
  // 0600 differs from the 0644 used when a snapshot has no mode, so a lost mode would show.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  {
    Store store(dir_, root_);
    store.Begin(0, "删", 0);
    EXPECT_TRUE(store.Snapshot(ToolEdit(file, "私密/笔录.txt")).ok());
  }
  fs::remove_all(ws_.path() / "私密");
  Store reopened(dir_, root_);
  auto res = reopened.RestoreCode(0);
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  EXPECT_EQ(ws_.Read("私密/笔录.txt"), "询问笔录\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A rewind run by root (sudo, a service) in a lawyer's folder: what comes back is still theirs.
TEST_F(CheckpointTest, ARestoreByRootGivesFilesAndFoldersBackToTheirOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another owner";
  constexpr uid_t kUser = 4321;
  constexpr gid_t kGroup = 4322;
  struct Case {
    std::string rel;
    bool deleted;  // gone (with its folder) before the restore, which makes both again
  };
  // The first file is still there and passes on its own owner. The second is gone with its folder:
  // the folder takes the owner of the workspace, and the file then takes that of the folder.
  const Case cases[] = {{"代理词.txt", false}, {"卷宗/证据目录.txt", true}};
  ASSERT_EQ(::chown(root_.c_str(), kUser, kGroup), 0);
  {
    Store store(dir_, root_);
    store.Begin(0, "改", 0);
    for (const auto& c : cases) {
      fs::path file = ws_.Write(c.rel, "原文\n");
      ASSERT_EQ(::chown(file.c_str(), kUser, kGroup), 0);
      ASSERT_EQ(::chown(file.parent_path().c_str(), kUser, kGroup), 0);
      ASSERT_TRUE(store.Snapshot(ToolEdit(file, c.rel)).ok());
      WriteFile(file, "代理人改过\n");
    }
  }
  for (const auto& c : cases) {
    if (c.deleted) fs::remove_all((ws_.path() / c.rel).parent_path());
  }
  Store reopened(dir_, root_);
  auto res = reopened.RestoreCode(0);
  ASSERT_FALSE(res.error.has_value()) << res.error->Text();
  for (const auto& c : cases) {
    const fs::path file = ws_.path() / c.rel;
    EXPECT_EQ(ws_.Read(c.rel), "原文\n") << c.rel;
    for (const fs::path& p : {file, file.parent_path()}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, kUser) << p;
      EXPECT_EQ(st.st_gid, kGroup) << p;
    }
  }
}

TEST_F(CheckpointTest, LoadingTakesTheLaterNameOfATurnAndSkipsWhatIsNotAFile) {
  fs::create_directories(dir_);
  // The prompt is the record's own file name, so the list shows which of the five records for turn
  // 3 was kept.
  auto file_for = [](const std::string& prompt) {
    return "{\"turn\":3,\"time\":\"2025-03-04T10:15:30+08:00\",\"prompt\":\"" + prompt + "\",\"files\":null}";
  };
  // Written in an order unlike their names, so the directory's order is not the name order.
  for (const char* name : {"zz.json", "b0.json", "turn-3.json", "a9.json", "m5.json"}) {
    std::ofstream(fs::path(dir_) / name) << file_for(name);
  }
  // Opening a FIFO for reading waits for a writer, so a load that did not skip it could hang here.
  ASSERT_EQ(::mkfifo((fs::path(dir_) / "x.json").c_str(), 0600), 0);
  Store store(dir_, root_);
  auto list = store.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Prompt, "zz.json");
}

// Turn numbers no session reaches (a damaged or foreign record) are left out on load, so the
// next turn's number neither wraps nor jumps out of reach.
TEST_F(CheckpointTest, RecordsWithTurnNumbersOutOfRangeAreLeftOut) {
  fs::create_directories(dir_);
  // The second number is the largest int64_t, where adding one for the next turn would overflow.
  // The third is the first value past the limit, and 4 is the one that must load.
  const std::string turns[] = {"-1", "9223372036854775807", std::to_string(kMaxTurn + 1), "4"};
  for (const std::string& turn : turns) {
    std::ofstream(fs::path(dir_) / ("r" + turn + ".json"))
        << "{\"turn\":" + turn + ",\"time\":\"2025-03-04T10:15:30+08:00\",\"prompt\":\"t" + turn + "\",\"msgIndex\":1,\"files\":null}";
  }
  Store store(dir_, root_);
  auto list = store.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Turn, 4);
  EXPECT_EQ(store.NextTurn(), 5);
}

// A record's time of any year loads and is written back as it stands when the store rewrites the
// record whole (here under its turn's name, after a summary); a bad time leaves the record out.
TEST_F(CheckpointTest, StoredTimesOfAnyYearWriteBackAsWritten) {
  auto record = [](const std::string& time, const char* tail) {
    return "{\"turn\":3,\"time\":\"" + time + "\",\"prompt\":\"合同期限\",\"msgIndex\":2,\"files\":null" + tail + "}";
  };
  for (const char* time : vusk::testing::kStoredTimes) {
    SCOPED_TRACE(time);
    // Without this, the turn-3.json written in the round before would be loaded along with the new
    // record.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(fs::path(dir_) / "old.json") << record(time, "") << "\n";
    Store store(dir_, root_);
    auto list = store.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(FormatTimestamp(list[0].Time), time);
    EXPECT_EQ(store.NextTurn(), 4);
    // Marking the turn as having no boundary makes the store write the record again, now as
    // turn-3.json, with the time it parsed from old.json.
    store.ForgetBounds();
    std::ifstream in(fs::path(dir_) / "turn-3.json");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, record(time, ",\"unbounded\":true"));
  }
  for (const char* bad : vusk::testing::kBadStoredTimes) {
    SCOPED_TRACE(bad);
    auto parsed = CheckpointFromJSON(record(bad, ""));
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().Text().find("parse time"), std::string::npos) << parsed.error().Text();
  }
}

TEST_F(CheckpointTest, LeftoverTemporaryFilesAreSweptWhenTheStoreOpens) {
  fs::create_directories(dir_);
  fs::path old_tmp = fs::path(dir_) / ".turn.123.tmp";
  fs::path young_tmp = fs::path(dir_) / ".turn.456.tmp";
  std::ofstream(old_tmp) << "{\"turn\":";
  std::ofstream(young_tmp) << "{\"turn\":";
  // Sets both times to one second after the epoch, which makes this file old enough to be swept.
  // The other keeps the time it was just written.
  struct timespec ts[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_tmp.c_str(), ts, 0), 0);
  Store store(dir_, root_);
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(young_tmp)) << "a writer may still be filling it";
}

// A turn's record grows by a line per path; a store opened again reads every path, also past a
// last line that a crash cut short, and the next line starts on a line of its own.
TEST_F(CheckpointTest, TheTurnRecordIsAppendedAndSurvivesACutLine) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(ws_.path() / name, std::string("old ") + name);
  {
    Store store(dir_, root_);
    store.Begin(0, "p", 0);
    EXPECT_TRUE(store.Snapshot(Edit("a.txt", "old a.txt")).ok());
    EXPECT_TRUE(store.Snapshot(Edit("b.txt", "old b.txt")).ok());
  }
  // The turn's first edit writes the record whole with its file; the next one adds a line.
  const fs::path record = fs::path(dir_) / "turn-0.json";
  std::string text = ReadFile(record);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // Adds a third line with no end, as a crash in the middle of an append would leave it.
  WriteFile(record, text + "{\"file\":{\"path\":\"cut");
  {
    Store store(dir_, root_);
    EXPECT_EQ(store.List().size(), 1u);
    EXPECT_EQ(store.List()[0].Paths, (std::vector<std::string>{"a.txt", "b.txt"}));
    // The mark for this rewind is saved after the cut line. Joined to it, the mark would be
    // unreadable and the turn would be listed again below.
    store.TruncateFrom(0);
  }
  Store again(dir_, root_);
  EXPECT_TRUE(again.List().empty());  // the rewound mark was read past the cut line
  for (const char* name : {"a.txt", "b.txt"}) WriteFile(ws_.path() / name, "changed");
  RestoreResult res = again.RestoreCode(0);
  // The rewound turn is not listed, but its two snapshots still restore.
  EXPECT_EQ(res.written.size(), 2u);
  EXPECT_EQ(ReadFile(ws_.path() / "a.txt"), "old a.txt");
}

// A checkpoint that cannot be saved refuses the change (the edit then does not go ahead) and
// records nothing; once the folder can be written again, the next change is saved.
TEST_F(CheckpointTest, ASaveThatFailsRecordsNothingAndSaysWhy) {
  WriteFile(ws_.path() / "a.txt", "before");
  Store store(dir_, root_);
  store.Begin(0, "p", 0);
  // Read-only does not stop root: the folder is replaced by a file instead.
  fs::rename(dir_, dir_ + ".away");
  // With a plain file where the folder should be, no record can be opened beneath it, whoever runs
  // the test.
  WriteFile(dir_, "not a folder");
  Status st = store.Snapshot(Edit("a.txt", "before"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("checkpoint"), std::string::npos) << st.error().Text();
  fs::remove(dir_);
  fs::rename(dir_ + ".away", dir_);
  // The same path is offered again on purpose. Had the failed attempt counted as the turn's first
  // change, this one would be passed over and the reopened store would have no path to show.
  EXPECT_TRUE(store.Snapshot(Edit("a.txt", "before")).ok());
  Store reopened(dir_, root_);
  EXPECT_EQ(reopened.List()[0].Paths, std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace vusk::checkpoint
