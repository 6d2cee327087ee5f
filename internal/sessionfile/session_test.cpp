/*
 * Checks how a conversation is kept on disk as one JSON message per line, and how a hash-chained
 * audit log next to it records each change. The early tests save, load, damage or kill writers of
 * a real file in a temporary directory, then load it again and compare it with the list in memory.
 * The later ones share a fixture holding a directory, a session path and a log, and must bind the
 * log to a session before records can be expected. One test is no check by itself: it is the body
 * of a child process which another test starts and kills.
 */
#include "internal/sessionfile/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/messagefeedback/feedback.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::sessionfile {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

Message Msg(const std::string& role, const std::string& content) {
  Message m;
  m.Role = role;
  m.Content = content;
  return m;
}

// Returns what the command writes to standard output, read in blocks until fread gives 0. The exit
// status is dropped and standard error is not captured, so callers judge the command by its text
// alone.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(SessionFile, SavesPrivatelyAndDropsInlineImagesOfAttachedMessages) {
  testing::TempDir tmp;
  std::string path = (tmp.path() / "deep" / "s.jsonl").string();
  // Neither the directory "deep" nor the file exists yet, so this save has to create both. An
  // empty session still gives a file, of zero bytes, with mode 0600 inside a directory of mode
  // 0700.
  Session empty;
  ASSERT_TRUE(empty.Save(path).ok());
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tmp.path() / "deep").permissions() & fs::perms::all, fs::perms::owner_all);

  Session s;
  Message img = Msg("user", "看这张图");
  img.Images = {"data:image/png;base64,AAAA"};
  // The attachment reference is what lets the save leave out the inline data of this message. The
  // next message has inline data only, and dropping it there would lose the image, so its bytes
  // must reach the file.
  img.ImageAttachments = {{"sha256:" + std::string(64, 'a'), "image/png", 3, 1, 1, "a.png"}};
  Message plain = Msg("user", "inline");
  plain.Images = {"data:image/png;base64,BBBB"};
  ASSERT_TRUE(s.Add(img).ok());
  ASSERT_TRUE(s.Add(plain).ok());
  ASSERT_TRUE(s.Save(path).ok());
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find("AAAA"), std::string::npos);
  EXPECT_NE(text.find("BBBB"), std::string::npos);
  EXPECT_EQ(s.Snapshot()[0].Images.size(), 1u) << "the session in memory keeps its images";
  auto loaded = LoadSession(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  auto msgs = (*loaded)->Snapshot();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].Images.empty());
  EXPECT_EQ(msgs[0].ImageAttachments, img.ImageAttachments);
  for (const auto& e : fs::directory_iterator(tmp.path() / "deep")) {
    // With a start position of 0, rfind looks for a match at the first character only, so npos
    // means the name lacks the prefix. The same idiom serves as a "starts with" test throughout
    // these tests.
    EXPECT_EQ(e.path().filename().string().rfind(".session.", 0), std::string::npos) << "temporary file left";
  }
}

TEST(SessionFile, LoadKeepsWholeMessagesBeforeATornTail) {
  testing::TempDir tmp;
  const std::string a = "{\"role\":\"user\",\"content\":\"甲\"}";
  const std::string b = "{\"role\":\"assistant\",\"content\":\"乙\"}";
  struct Case {
    const char* name;
    std::string content;
    size_t want;       // messages kept
    // The load succeeded but reported a dropped tail in its LoadReport.
    bool damaged;
    // The load returns an error and no session.
    bool fails;
  };
  // Damage is forgiven only where the input simply stops inside the last line, as a write cut
  // short would leave it. A last line that is wrong before its end, such as one closed with "]" or
  // the word "oops", fails the load, and so does a bad line with whole messages after it. A
  // missing final line feed and blank lines are no damage at all.
  const Case cases[] = {
      {"clean", a + "\n" + b + "\n", 2, false, false},
      {"no final line feed", a + "\n" + b, 2, false, false},
      {"blank lines", "\n\n" + a + "\n\n\n" + b + "\n\n", 2, false, false},
      {"torn last object", a + "\n" + b + "\n{\"role\":\"user\",\"cont", 2, true, false},
      {"torn inside a string", a + "\n{\"role\":\"assistant\",\"content\":\"半", 1, true, false},
      {"garbage in the middle", a + "\n{oops}\n" + b + "\n", 0, false, true},
      {"unbalanced quote before whole messages", "{\"role\":\"user\",\"content\":\"甲方\"|\n" + b + "\n" + a + "\n", 0,
       false, true},
      {"complete but invalid last line", a + "\n{\"role\":\"user\",\"content\":\"x\"]\n", 0, false, true},
      {"text as the last line", a + "\noops\n", 0, false, true},
      {"a fault before the end of an unfinished last line", a + "{{" + b, 0, false, true},
  };
  for (const auto& c : cases) {
    std::string path = tmp.Write(std::string(c.name) + ".jsonl", c.content).string();
    LoadReport report;
    auto loaded = LoadSession(path, &report);
    if (c.fails) {
      ASSERT_FALSE(loaded.ok()) << c.name;
      // A failed load and a reported torn tail both open their text with "decode", the path and a
      // colon; only the place where the text is found differs.
      EXPECT_EQ(loaded.error().Text().rfind("decode " + path + ": ", 0), 0u) << loaded.error().Text();
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().Text();
    EXPECT_EQ((*loaded)->Snapshot().size(), c.want) << c.name;
    EXPECT_EQ(report.damaged, c.damaged) << c.name;
    if (c.damaged) {
      EXPECT_EQ(report.damage.rfind("decode " + path + ": ", 0), 0u) << report.damage;
    }
  }
  // An ordinary blocking open of a FIFO for reading waits until a writer appears, and there is
  // none here. The load must come back with an error instead of hanging.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.jsonl").c_str(), 0600), 0);
  auto fifo = LoadSession((tmp.path() / "fifo.jsonl").string());
  ASSERT_FALSE(fifo.ok());
  EXPECT_NE(fifo.error().Text().find("not a regular file"), std::string::npos) << fifo.error().Text();
  auto missing = LoadSession((tmp.path() / "none.jsonl").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + (tmp.path() / "none.jsonl").string() + ": no such file or directory");
}

// One flipped byte anywhere in a five-message file: the load keeps all five, or drops only a
// torn last line, or fails with the first bad line named and the file untouched. Whatever
// loaded survives a save and a second load.
TEST(SessionFile, EverySingleByteFlipLoadsWholeOrFails) {
  testing::TempDir tmp;
  const std::string names[] = {"甲方", "乙方", "丙方", "丁方", "戊方"};
  std::string original;
  for (int i = 0; i < 5; ++i) {
    // Each content holds multi-byte characters, escaped quotes and a digit, so the changes below
    // hit every kind of byte a line can contain: structure, escapes, UTF-8 sequences and harmless
    // text.
    original += "{\"role\":\"" + std::string(i % 2 ? "assistant" : "user") + "\",\"content\":\"" + names[i] +
                " \\\"条款\\\" " + std::to_string(i) + "\"}\n";
  }
  const std::string path = (tmp.path() / "s.jsonl").string();
  const std::string saved = (tmp.path() / "saved.jsonl").string();
  // Flipping the lowest bit turns "{" (0x7B) into "z" (0x7A), which breaks the line, but "0"
  // (0x30) into "1" (0x31), which still loads. Flipping the top bit takes a byte out of ASCII or
  // breaks a multi-byte character.
  const unsigned char flips[] = {0x01, 0x80};
  // Bytes with a meaning in JSON or in the line format, put at each offset in turn; they can end a
  // string, an object or a line too early.
  const char sets[] = {'"', '}', '{', '\\', '\n'};
  std::vector<std::pair<size_t, std::string>> variants;  // flipped offset, bytes
  for (size_t off = 0; off < original.size(); ++off) {
    for (unsigned char x : flips) {
      variants.emplace_back(off, original);
      variants.back().second[off] = static_cast<char>(static_cast<unsigned char>(original[off]) ^ x);
    }
    for (char c : sets) {
      // Writing the byte already there would give the original file again, not a variant.
      if (original[off] == c) continue;
      variants.emplace_back(off, original);
      variants.back().second[off] = c;
    }
  }
  // The search starts at size - 2 to step over the file's final line feed. It finds the one that
  // ends the fourth line, and adding 1 gives the offset where the fifth begins.
  const size_t last_line = original.rfind('\n', original.size() - 2) + 1;
  tmp.Write("s.jsonl", original);
  // Loaded while the file is still intact; its messages are the reference for what a damaged load
  // keeps.
  auto first = LoadSession(path);
  ASSERT_TRUE(first.ok());
  int whole = 0, torn = 0, failed = 0;
  for (const auto& [off, bytes] : variants) {
    tmp.Write("s.jsonl", bytes);
    LoadReport report;
    auto loaded = LoadSession(path, &report);
    if (!loaded.ok()) {
      ++failed;
      EXPECT_EQ(loaded.error().Text().rfind("decode " + path + ": line ", 0), 0u) << loaded.error().Text();
      // A refused load must not repair, cut or rewrite the file, since the bytes on disk are then
      // the only copy.
      EXPECT_EQ(ReadFile(path), bytes);
      continue;
    }
    size_t n = (*loaded)->Snapshot().size();
    if (report.damaged) {
      ++torn;
      auto kept = (*loaded)->Snapshot();
      EXPECT_TRUE(n == 4u || n == 5u) << bytes;  // five when the damage follows the last message
      // The line feed ending the fourth line lies at last_line - 1, so a change there is not
      // accepted as a torn tail either.
      EXPECT_GE(off, last_line) << "only damage on the last line may be taken for a torn tail: " << bytes;
      std::string_view body(bytes);
      // Trailing white space is cut first so that the count gives the number of the last line with
      // text. Five intact lines have four line feeds between them, giving 5; a line feed put
      // inside the last line gives 6.
      body = body.substr(0, body.find_last_not_of(" \t\r\n") + 1);
      size_t lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
      EXPECT_NE(report.damage.find(": line " + std::to_string(lines) + ": "), std::string::npos) << report.damage;
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(kept[i].Content, (*first)->Snapshot()[i].Content) << bytes;
    } else {
      ++whole;
      EXPECT_EQ(n, 5u) << bytes;
    }
    // Saved to another path, so that the damaged input stays as it was and the second load reads
    // only what this save wrote.
    ASSERT_TRUE((*loaded)->Save(saved).ok());
    auto again = LoadSession(saved);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ((*again)->Snapshot().size(), n) << bytes;
  }
  // Each branch of the loop has its own checks, which would pass unnoticed if no variant reached
  // them. These three lines prove that all three outcomes occurred.
  EXPECT_GT(whole, 0);
  EXPECT_GT(torn, 0);
  EXPECT_GT(failed, 0);
}

// A save killed at any moment leaves the old or the new file whole; the temporary files of the
// killed saves are swept by the next load once they are a minute old (the test moves their
// times back rather than wait).
// A conversation of `n` messages of 4 KiB each.
std::vector<Message> LongConversation(size_t n) {
  std::vector<Message> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Msg(i % 2 ? "assistant" : "user", std::string(4096, 'a' + i % 26)));
  return out;
}

// The saver of SavesKilledMidWriteLeaveAWholeFileAndNoLastingTemporary: saves 40 and 60
// messages in turn until it is killed, after a word on descriptor 3 that it has begun.
TEST(SessionFile, ChildJobSaveForEver) {
  auto args = vusk::testing::ChildJobArgs("save-for-ever");
  // Without the child job's arguments the loop below would never end, so an ordinary run of the
  // whole suite must leave here.
  if (!args) GTEST_SKIP() << "runs only as a child job";
  Session a(LongConversation(40)), b(LongConversation(60));
  (void)!::write(3, "s", 1);
  // Round 0 saves the 60 messages of b over the 40 the parent stored, and each later round swaps
  // the lists again, so consecutive saves always differ in content. Results are ignored; only a
  // signal ends the loop.
  for (int i = 0;; ++i) (void)(i % 2 ? a : b).Save(args->at(0));
}

TEST(SessionFile, SavesKilledMidWriteLeaveAWholeFileAndNoLastingTemporary) {
  testing::TempDir tmp;
  const std::string path = (tmp.path() / "s.jsonl").string();
  ASSERT_TRUE(Session(LongConversation(40)).Save(path).ok());
  // A fixed seed gives the same series of delays in each run. Every kill is sent at least 2000 and
  // at most 31999 microseconds, plus scheduling time, after the saver's first word.
  unsigned seed = 7;
  for (int round = 0; round < 20; ++round) {
    int begun[2];
    // Close-on-exec keeps both ends from leaking into the child; the write end is handed over
    // explicitly below and is the descriptor 3 the saver writes to.
    ASSERT_EQ(::pipe2(begun, O_CLOEXEC), 0);
    const pid_t child = vusk::testing::StartChildJob(
        {"SessionFile.ChildJobSaveForEver", "save-for-ever", {path}, begun[1]});
    ::close(begun[1]);
    ASSERT_GT(child, 0);
    pollfd p{begun[0], POLLIN, 0};
    char c;
    // A poll result of 1 can also mean that the other end was closed, so only a byte actually read
    // proves that the saver began. This relies on the parent having closed its own write end:
    // otherwise a child that died early would show no end of file, and the poll would run to its
    // time limit.
    const bool saving = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(vusk::testing::kProcessWait).count())) == 1 &&
                        ::read(begun[0], &c, 1) == 1;
    ::close(begun[0]);
    ::usleep(static_cast<useconds_t>(2000 + rand_r(&seed) % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is killed and reaped before the outcome in "saving" is asserted, so a failed round
    // does not leave a saver running.
    ASSERT_TRUE(vusk::testing::WaitChild(child, &status));
    ASSERT_TRUE(saving) << "round " << round << ": the saver never began";
    // The saver must have died by a signal; an ordinary exit would mean it had skipped or stopped
    // by itself.
    ASSERT_TRUE(WIFSIGNALED(status));
    LoadReport report;
    auto loaded = LoadSession(path, &report);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    // Being loadable is not enough, because a torn last line also loads. No damage together with
    // exactly 40 or 60 messages shows that the file is one complete save.
    EXPECT_FALSE(report.damaged);
    size_t n = (*loaded)->Snapshot().size();
    EXPECT_TRUE(n == 40 || n == 60) << n;
  }
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  // 120 seconds back is well past the minute a temporary file must reach before a load sweeps it.
  ts[0].tv_sec -= 120;
  // utimensat takes the access time first and the modification time second; both are set to the
  // same moment.
  ts[1] = ts[0];
  auto temporaries = [&] {
    int count = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().rfind(".session.", 0) == 0) ++count;
    }
    return count;
  };
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().rfind(".session.", 0) == 0) ::utimensat(AT_FDCWD, e.path().c_str(), ts, 0);
  }
  ASSERT_TRUE(LoadSession(path).ok());
  EXPECT_LE(temporaries(), 1);
}

// The lines a file holds after `s` saved it whole.
std::string WholeFile(const Session& s) {
  std::string out;
  for (const auto& m : s.Snapshot()) out += SessionLine(m) + "\n";
  return out;
}

// A file written by another hand (keys in another order, an unknown key, escapes this program
// does not write) is never rewritten by a save that only adds to it: its lines stay byte for byte
// and the new ones follow. Whatever else happened to the file or the list since, the save writes
// the whole conversation. Either way the file loads back as exactly the conversation in memory.
TEST(SessionFile, ASaveAfterALoadAppendsOnlyToAnUnchangedFileOfTheSameList) {
  const std::string stored =
      "{\"content\":\"\\u5408\\u540c <b>\",\"role\":\"user\",\"extra\":1}\n"
      "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"c1\",\"name\":\"read_file\",\"arguments\":\"{}\"}]}\n"
      "{\"role\":\"tool\",\"content\":\"第1条\\n\",\"tool_call_id\":\"c1\",\"name\":\"read_file\"}\n";
  struct Case {
    const char* name;
    std::string file;                                    // the file before the load
    std::function<void(const std::string&)> on_disk;     // done to it between the load and the save
    std::function<void(Session&)> on_list;               // done to the loaded list
    // Whether the first save is expected to leave the existing bytes alone and only add lines.
    bool appends;
  };
  const auto none = [](const std::string&) {};
  // An ASSERT returns from the function it stands in, so a failure here leaves only this lambda
  // and the test goes on. The macro also needs that function to return void.
  const auto grow = [](Session& s) { ASSERT_TRUE(s.Add(Msg("user", "再查一次")).ok()); };
  // Appending is expected only in the first two cases. After a torn line, new text would be glued
  // to the fragment. In the "repaired" case the file ends with a tool call that has no result. A
  // file another writer added to holds a line the list in memory lacks. A mode of 0644 must go
  // back to 0600, and with a hard link an append would change the file under its other name too.
  const Case cases[] = {
      {"grown", stored, none, grow, true},
      {"unchanged", stored, none, [](Session&) {}, true},
      {"rewritten by a compaction", stored, none,
       [](Session& s) { ASSERT_TRUE(s.Replace({Msg("user", "摘要")}).ok()); }, false},
      {"torn last line", stored + "{\"role\":\"us", none, grow, false},
      {"repaired on load", stored.substr(0, stored.rfind("{\"role\":\"tool\"")), none, grow, false},
      {"appended to by another writer", stored,
       [](const std::string& p) { std::ofstream(p, std::ios::app) << "{\"role\":\"user\",\"content\":\"x\"}\n"; },
       grow, false},
      {"readable by others", stored, [](const std::string& p) { ::chmod(p.c_str(), 0644); }, grow, false},
      {"with a second name", stored,
       [](const std::string& p) { fs::create_hard_link(p, p + ".other"); }, grow, false},
      {"replaced by another writer", stored,
       [&](const std::string& p) {
         // The new file holds the very same bytes, so comparing content or length would not notice
         // the exchange; the save must still write everything.
         fs::remove(p);
         std::ofstream(p) << stored;
       },
       grow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string path = (tmp.path() / "s.jsonl").string();
    // The stream creates the file with a mode that depends on the umask. The chmod after it
    // matters because a file readable by others is rewritten in full, which would spoil the cases
    // that expect an append.
    std::ofstream(path) << c.file;
    ::chmod(path.c_str(), 0600);
    auto loaded = LoadSession(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    Session& s = **loaded;
    // Read after the case has changed the disk, so it holds the bytes the save will find, not
    // those that were loaded.
    const std::string before_save = [&] {
      c.on_disk(path);
      return ReadFile(path);
    }();
    c.on_list(s);
    ASSERT_TRUE(s.Save(path).ok());
    const std::string after = ReadFile(path);
    if (c.appends) {
      std::string added;
      const auto all = s.Snapshot();
      // The first three messages are the stored lines, so only later ones count as added. For the
      // "unchanged" case nothing is added, and the file must equal its former bytes.
      for (size_t i = 3; i < all.size(); ++i) added += SessionLine(all[i]) + "\n";
      EXPECT_EQ(after, before_save + added);
    } else {
      EXPECT_EQ(after, WholeFile(s));
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    auto back = LoadSession(path);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ((*back)->Snapshot(), s.Snapshot());
    // A second save of a grown list appends to what the first one left.
    ASSERT_TRUE(s.Add(Msg("assistant", "好的")).ok());
    ASSERT_TRUE(s.Save(path).ok());
    // Where the first save rewrote the file, appending and rewriting would give the same bytes
    // here. Where it appended, this also proves that the foreign lines survive a second save.
    EXPECT_EQ(ReadFile(path), after + SessionLine(Msg("assistant", "好的")) + "\n");
  }
}

// Takes a view of two messages, adds a third, takes another view, then replaces the list. Both
// views must keep their size and content, so neither Add nor Replace may alter in place what a
// view handed out earlier shows.
TEST(SessionFile, AViewStaysAsItWasWhileTheSessionChanges) {
  Session s({Msg("system", "规则"), Msg("user", "起草")});
  const auto view = s.View();
  ASSERT_TRUE(s.Add(Msg("assistant", "好的")).ok());
  EXPECT_EQ(view->size(), 2u);
  EXPECT_EQ(s.Size(), 3u);
  const auto grown = s.View();
  ASSERT_TRUE(s.Replace({Msg("user", "摘要")}).ok());
  EXPECT_EQ(grown->size(), 3u);
  EXPECT_EQ(grown->back().Content, "好的");
  EXPECT_EQ(s.Snapshot(), std::vector<Message>{Msg("user", "摘要")});
}

TEST(SessionFile, NewSessionPathAndContent) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1735787045));  // 2025-01-02 03:04:05 UTC
  // The directory is tidied as text, "/s/./x/.." becoming "/s", and both kinds of slash in the
  // model name turn into "-" so that it cannot add a path level.
  EXPECT_EQ(NewSessionPath("/s/./x/..", "openrouter/deepseek\\v3", t),
            "/s/20250102-030405.000000000-openrouter-deepseek-v3.jsonl");
  // The fraction has nine digits: 1200 nanoseconds are written as 000001200. An empty model name
  // gives way to "session".
  EXPECT_EQ(NewSessionPath("/s", "", t + nanoseconds(1200)), "/s/20250102-030405.000001200-session.jsonl");
  Session s({Msg("system", "rules")});
  // A system message alone does not count as content, while a single tool message does.
  EXPECT_FALSE(s.HasContent());
  ASSERT_TRUE(s.Add(Msg("tool", "x")).ok());
  EXPECT_TRUE(s.HasContent());
}

class SessionAuditTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Built from tmp_, which must therefore be declared first, since members are initialised in the
  // order of their declaration.
  std::string path_ = (tmp_.path() / "20250101-000000.000000000-m.jsonl").string();
  std::shared_ptr<sessionaudit::Log> log_ = std::make_shared<sessionaudit::Log>();
};

TEST_F(SessionAuditTest, ABoundThreeMessageSessionSeedsTheLog) {
  Session s({Msg("system", "规则 <a>"), Msg("user", "起草合同"), Msg("assistant", "好的")});
  ASSERT_TRUE(s.BindAudit(log_, path_).ok());
  ASSERT_TRUE(s.Add(Msg("user", "继续")).ok());
  auto snap = log_->Snapshot();
  ASSERT_TRUE(snap.ok());
  const auto& recs = snap->second;
  // One seed summary, the three messages present at binding, and the one added afterwards.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].Type, "session/seed");
  auto seed = json::Parse(recs[0].Data);
  ASSERT_TRUE(seed.ok());
  EXPECT_EQ((*seed)["messages"], 3);
  // The seed's digest covers the snapshot as it is written, so parsing the record and writing the
  // snapshot again must give the same bytes, the non-ASCII text and "<a>" included.
  EXPECT_EQ((*seed)["json_sha256"], sessionaudit::Sha256Hex(json::Write((*seed)["snapshot"]).value()));
  const char* types[] = {"system/message", "user/message", "assistant/message"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recs[i + 1].Type, types[i]);
    // Record i + 1 belongs to message i because the summary takes place 0. The prefix also fixes
    // the order of the keys, which counts since the record is compared as text.
    EXPECT_EQ(recs[i + 1].Data.rfind("{\"index\":" + std::to_string(i) + ",\"message\":{\"role\"", 0), 0u)
        << recs[i + 1].Data;
    EXPECT_NE(recs[i + 1].Data.find(",\"seed\":true}"), std::string::npos);
  }
  EXPECT_EQ(recs[4].Type, "user/message");
  EXPECT_NE(recs[4].Data.find("\"index\":3"), std::string::npos);
  EXPECT_NE(recs[4].Data.find("\"seed\":false"), std::string::npos);
  // A separate Python program walks the chain from the log file itself, so an error shared by the
  // C++ writer and reader would not go unnoticed.
  EXPECT_EQ(RunCommand(std::string("python3 ") + VERIFY_CHAIN_SCRIPT + " " + path_ + ".auditlog"), "ok 5\n");

  // Binding again finds the log and records one resumption.
  auto other = std::make_shared<sessionaudit::Log>();
  ASSERT_TRUE(log_->Close().ok());
  Session resumed;
  ASSERT_TRUE(resumed.BindAudit(other, path_).ok());
  auto again = other->Snapshot();
  // The five records are read back from the file by a new Log object, and binding the session adds
  // the sixth.
  ASSERT_EQ(again->second.size(), 6u);
  EXPECT_EQ(again->second[5].Type, "session/resumed");

  ASSERT_TRUE(resumed.Replace({Msg("user", "摘要")}).ok());
  EXPECT_EQ(other->Snapshot()->second.back().Type, "session/rewrite");
}

// A history of several MiB is seeded in more than one write: every message has its record, in
// order, with the payload a single record of it would carry (an elided one past the inline
// limit included), and the chain verifies and binds again.
TEST_F(SessionAuditTest, ASeedOfManyWritesRecordsEveryMessageInOrder) {
  std::vector<Message> history = {Msg("system", "规则")};
  // Eleven messages of over 300000 bytes each come to about 3.3 million bytes. The prefix grows by
  // 97 bytes from one to the next, which shifts the position of the multi-byte characters and the
  // line feed.
  for (int i = 1; i < 12; ++i) {
    history.push_back(Msg(i % 2 ? "user" : "tool", std::string(static_cast<size_t>(i) * 97, 'a') + "合同\n" +
                                                       std::string(300000, static_cast<char>('a' + i))));
  }
  // The content alone is longer than the inline limit, so the encoded message is certain to be
  // elided.
  history.push_back(Msg("assistant", std::string(kAuditInlineLimit + 10, 'z')));
  Session s(history);
  ASSERT_TRUE(s.BindAudit(log_, path_).ok());
  auto snap = log_->Snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  const auto& recs = snap->second;
  ASSERT_EQ(recs.size(), history.size() + 1);
  EXPECT_EQ(recs[0].Type, "session/seed");
  for (size_t i = 0; i < history.size(); ++i) {
    // Sequence numbers start at 0 with the summary, so they must run on without a gap across the
    // separate writes.
    EXPECT_EQ(recs[i + 1].Seq, i + 1);
    EXPECT_EQ(recs[i + 1].Type, MessageRecordType(history[i].Role));
    EXPECT_EQ(recs[i + 1].Data, MessagePayloadText(history[i], static_cast<int64_t>(i), true)) << i;
  }
  EXPECT_NE(recs.back().Data.find("\"elided\":true"), std::string::npos);
  EXPECT_EQ(RunCommand(std::string("python3 ") + VERIFY_CHAIN_SCRIPT + " " + path_ + ".auditlog"),
            "ok " + std::to_string(recs.size()) + "\n");
  ASSERT_TRUE(log_->Close().ok());
  auto again = std::make_shared<sessionaudit::Log>();
  auto created = again->Bind(path_);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // False means that an existing log was found. Binding the Log directly adds nothing, so its
  // length is unchanged; the resumption record comes from binding through a Session.
  EXPECT_FALSE(*created);
  EXPECT_EQ(again->Length(), recs.size());
}

// A loaded session's seed summary is the digest of its history's encodings, whether the file
// holds exactly those bytes (then they are digested as read), is written another way, or the
// history changed between the load and the binding.
TEST_F(SessionAuditTest, ALoadedSessionSummarisesItsHistoryAsItsEncodings) {
  const std::vector<Message> history = {Msg("system", "规则 <a> & \u2028"), Msg("user", "起草\n合同"),
                                        Msg("assistant", "好的")};
  std::string written;
  for (const Message& m : history) written += provider::EncodeMessage(m) + "\n";
  struct Case {
    const char* name;
    std::string file;
    bool add_after_load;
  } cases[] = {
      {"as written", written, false},
      {"as written, then a message added", written, true},
      {"spaced and reordered", "{ \"content\": \"a\", \"role\": \"user\" }\n{\"role\":\"assistant\",\"x\":1}\n", false},
      {"one line written another way", written + "{\"role\":\"user\",\"content\":\"\\u0041\"}\n", false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string file = (dir.path() / "20250101-000000.000000000-m.jsonl").string();
    std::ofstream(file) << c.file;
    auto loaded = LoadSession(file);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().Text();
    if (c.add_after_load) {
      ASSERT_TRUE((*loaded)->Add(Msg("user", "继续")).ok());
    }
    auto log = std::make_shared<sessionaudit::Log>();
    ASSERT_TRUE((*loaded)->BindAudit(log, file).ok()) << c.name;
    auto snap = log->Snapshot();
    ASSERT_TRUE(snap.ok());
    ASSERT_FALSE(snap->second.empty());
    EXPECT_EQ(snap->second[0].Type, "session/seed") << c.name;
    // The expected summary is computed from the list in memory, so every way of reaching the
    // digest must agree with encoding the messages afresh.
    EXPECT_EQ(snap->second[0].Data, json::Write(MessageListSummary((*loaded)->Snapshot())).value()) << c.name;
  }
}

TEST_F(SessionAuditTest, LargeMessagesAreRecordedByLengthAndHash) {
  // The size of everything around the content: a message with one "x" less that one byte. An "x"
  // needs no escape, so each further one adds exactly one byte and the encoded length can be set
  // precisely.
  const size_t overhead = provider::EncodeMessage(Msg("user", "x")).size() - 1;
  for (size_t total : {kAuditInlineLimit, kAuditInlineLimit + 1}) {
    Message m = Msg("user", std::string(total - overhead, 'x'));
    std::string text = provider::EncodeMessage(m);
    ASSERT_EQ(text.size(), total);
    json::Value payload = MessagePayload(m, 2, false);
    // The record's text is spelt without the document, on either side of the limit.
    EXPECT_EQ(MessagePayloadText(m, 2, false), json::Write(payload).value());
    EXPECT_EQ(MessagePayloadText(m, 0, true), json::Write(MessagePayload(m, 0, true)).value());
    // The limit is inclusive: a message of exactly that size is stored whole. One byte more,
    // 3145729 in all, and only its length, hash and role remain beside the index and the seed
    // flag.
    if (total == kAuditInlineLimit) {
      EXPECT_TRUE(payload.contains("message"));
      EXPECT_FALSE(payload.contains("elided"));
    } else {
      EXPECT_EQ(json::Write(payload).value(), "{\"elided\":true,\"index\":2,\"json_bytes\":3145729,\"json_sha256\":\"" +
                                          sessionaudit::Sha256Hex(text) + "\",\"role\":\"user\",\"seed\":false}");
    }
  }
}

// The summary of a list is the digest of its JSON array of session lines, whether the list is
// short enough to be inlined or not: at the limit and one byte past it.
TEST_F(SessionAuditTest, ListSummariesHashTheWholeArrayAtAnySize) {
  const Message small = Msg("user", "第一条");
  // "[", ",", "]" and the two lines, the second without its one content byte.
  const size_t fixed = 3 + provider::EncodeMessage(small).size() + provider::EncodeMessage(Msg("tool", "x")).size() - 1;
  for (size_t total : {kAuditInlineLimit, kAuditInlineLimit + 1}) {
    // Only the second content varies, so the whole array, brackets and comma included, has exactly
    // the wanted length.
    const std::vector<Message> list = {small, Msg("tool", std::string(total - fixed, 'x'))};
    const std::string text = "[" + provider::EncodeMessage(list[0]) + "," + provider::EncodeMessage(list[1]) + "]";
    ASSERT_EQ(text.size(), total);
    // Past the limit the snapshot gives way to an "elided" mark, but the byte count, the digest
    // and the number of messages are present either way.
    json::Value summary = MessageListSummary(list);
    EXPECT_EQ(summary["json_bytes"], text.size());
    EXPECT_EQ(summary["json_sha256"], sessionaudit::Sha256Hex(text));
    EXPECT_EQ(summary["messages"], 2);
    if (text.size() <= kAuditInlineLimit) {
      EXPECT_FALSE(summary.contains("elided"));
      EXPECT_EQ(json::Write(summary["snapshot"]).value(), text);
    } else {
      EXPECT_EQ(summary["elided"], true);
      EXPECT_FALSE(summary.contains("snapshot"));
    }
  }
}

TEST_F(SessionAuditTest, RatingsAppendOnlyForTheUnchangedAssistantMessage) {
  Session s({Msg("user", "问"), Msg("assistant", "答")});
  std::string hash = messagefeedback::MessageSHA256(Msg("assistant", "答"));
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // With no log bound yet, even a matching index and hash are refused with the code for something
  // that does not exist.
  EXPECT_TRUE(s.AppendAuditForAssistant(1, hash, "feedback/message-set", json::Value::object())
                  .error()
                  .Has(sessionaudit::kNotExistCode));
  ASSERT_TRUE(s.BindAudit(log_, path_).ok());
  struct Case {
    int64_t index;
    std::string hash;
    const char* want;
  };
  // Index 0 is a user message and is answered like index 5, which is past the end. The right index
  // with the hash of another text reports a change instead. The upper-case hash is accepted, so
  // hex digits are compared without regard to case.
  const Case cases[] = {
      {0, hash, "assistant message no longer exists"},
      {5, hash, "assistant message no longer exists"},
      {1, messagefeedback::MessageSHA256(Msg("assistant", "旧答")), "assistant message changed"},
      {1, upper, ""},
  };
  for (const auto& c : cases) {
    auto st = s.AppendAuditForAssistant(c.index, c.hash, "feedback/message-set", json::Value{{"k", 1}});
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  EXPECT_EQ(log_->Snapshot()->second.back().Type, "feedback/message-set");
}

TEST_F(SessionAuditTest, AFailedLogBlocksSavingAndLeavesTheFileAlone) {
  Session s({Msg("user", "一")});
  ASSERT_TRUE(s.Save(path_).ok());
  const std::string saved = ReadFile(path_);
  ASSERT_TRUE(s.BindAudit(log_, path_).ok());
  // A type made of a blank counts as empty. The failure stays with the session: the following Add
  // and Save report the same cause although their own input is valid.
  ASSERT_FALSE(s.AppendAudit(" ", json::Value::object()).ok());
  ASSERT_TRUE(s.AuditError().has_value());
  ASSERT_TRUE(s.Add(Msg("user", "二")).error().Text() == "audit event type is empty");
  auto st = s.Save(path_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "session audit unavailable: audit event type is empty");
  EXPECT_EQ(ReadFile(path_), saved);

  // Detaching: no log, or an empty path.
  auto fresh = std::make_shared<sessionaudit::Log>();
  ASSERT_TRUE(s.BindAudit(fresh, "").ok());
  EXPECT_FALSE(s.HasAudit());
  // With the log detached, recording an event succeeds without writing anywhere, unlike rating a
  // message, which is refused when no log is bound.
  EXPECT_TRUE(s.AppendAudit("turn/start", json::Value::object()).ok());
  ASSERT_TRUE(s.BindAudit(fresh, path_ + ".b.jsonl").ok());
  const size_t before = fresh->Snapshot()->second.size();
  ASSERT_TRUE(s.AttachAudit(fresh, "", std::nullopt).ok());
  EXPECT_EQ(fresh->Snapshot()->second.size(), before) << "attaching the attached log writes nothing";
  Session planner({Msg("user", "计划")});
  // A second session joins a log that already belongs to another one. It is recorded as a
  // participant, with the given context and a summary of its own transcript.
  ASSERT_TRUE(planner.AttachAudit(fresh, "", json::Value{{"role", "planner"}}).ok());
  auto last = fresh->Snapshot()->second.back();
  EXPECT_EQ(last.Type, "session/participant-attached");
  EXPECT_EQ(last.Data.rfind("{\"context\":{\"role\":\"planner\"},\"transcript\":{", 0), 0u) << last.Data;
}

TEST_F(SessionAuditTest, ConcurrentAddsEachRecordTheirOwnIndex) {
  Session s;
  ASSERT_TRUE(s.BindAudit(log_, path_).ok());
  {
    // The threads are joined when this vector is destroyed at the end of the block, so all 80
    // additions are finished before the list and the log are read.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      // The thread number is copied because the loop changes it while threads run; the session is
      // shared by reference.
      tasks.emplace_back([&s, t] {
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(s.Add(Msg("user", std::to_string(t) + ":" + std::to_string(i))).ok());
      });
    }
  }
  auto msgs = s.Snapshot();
  ASSERT_EQ(msgs.size(), 80u);
  auto recs = log_->Snapshot()->second;
  ASSERT_EQ(recs.size(), 81u);  // the seed summary, then one record per message
  std::set<int64_t> indices;
  for (size_t i = 1; i < recs.size(); ++i) {
    auto data = json::Parse(recs[i].Data);
    ASSERT_TRUE(data.ok());
    int64_t index = (*data)["index"].get<int64_t>();
    indices.insert(index);
    // The order of the threads is not fixed, so each record is checked against the message its own
    // index names. Together with 80 distinct indices, this shows that no index was given twice or
    // paired with another thread's message.
    EXPECT_EQ((*data)["message"]["content"], msgs[static_cast<size_t>(index)].Content);
  }
  EXPECT_EQ(indices.size(), 80u);
  ASSERT_TRUE(s.Save(path_).ok());
  EXPECT_EQ((*LoadSession(path_))->Snapshot(), msgs);
}

}  // namespace
}  // namespace vusk::sessionfile
