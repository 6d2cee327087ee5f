/*
 * Drives Log through real files and holds the bytes on disk, the returned errors and the hash
 * chain against expected values. Most tests bind a log to a session path in a temporary folder,
 * append records, damage or reread the ".auditlog" file next to it, then bind or validate again. A
 * Python script recomputes the chain on its own, so an error shared by the writer and the reader
 * of Log still shows up. Crash and limit tests start the test binary again as a child job, which a
 * kernel signal ends in mid-write. A bound log holds a lock on its file, so a block scope or Close
 * must end one Log before another can bind the same session.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sessionaudit/audit.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::sessionaudit {
namespace {

namespace fs = std::filesystem;
using vusk::testing::ReadFile;
using vusk::testing::TempDir;

// Replaces the content in place and keeps the file's mode. The temporary stream is destroyed at
// the end of the statement, so the bytes are in the file before the caller goes on.
void WriteRaw(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Returns what the command prints to standard output. The exit status is dropped, so callers
// compare the whole text: a script that dies prints no "ok 3\n" and fails the comparison just as
// "popen failed" does.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The path is joined unquoted into a shell command, as are the audit paths after it, so neither
// may hold blanks or shell characters.
std::string VerifyScript() {
  return VERIFY_CHAIN_SCRIPT;
}

// A record type for the encoded text `t`, varied so that a batch holds records of each kind.
std::string_view TypeOf(const std::string& t) { return t.size() % 3 == 0 ? "user/message" : "tool/result"; }

class AuditLogTest : public ::testing::Test {
 protected:
  // The clock of the logs made by NewLog, in milliseconds. Each reading moves it on by one, so the
  // times in a file can be foretold: a new header takes 1700000000000 and the first record
  // 1700000000001. Logs of one test share it, and it does not start again for a second log.
  int64_t now_ = 1700000000000;
  // The clock function holds a pointer to the fixture, so a Log made here must not outlive the
  // test.
  Log NewLog() { return Log([this] { return now_++; }); }
  TempDir tmp_;
  // Members are initialised in the order of their declaration: this path needs tmp_ and the next
  // one needs session_, so the three must stay in this order.
  std::string session_ = (tmp_.path() / "2025-a-model.jsonl").string();
  std::string audit_ = session_ + ".auditlog";
};

TEST_F(AuditLogTest, BindCreatesPrivateFoldersAndOneHeaderLine) {
  std::string session = (tmp_.path() / "x" / "y" / "s.jsonl").string();
  Log log = NewLog();
  auto created = log.Bind(session);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // The value of a successful Bind tells whether a new header was written: true here, false when
  // an existing log is taken up.
  EXPECT_TRUE(*created);
  EXPECT_EQ(ReadFile(session + ".auditlog"),
            "{\"kind\":\"session_audit\",\"version\":1,\"session_file\":\"s.jsonl\",\"created_at\":1700000000000}\n");
  // Both missing levels are made with mode 0700, not just the innermost one. The mask drops the
  // set-id and sticky bits before the comparison.
  EXPECT_EQ(fs::status(tmp_.path() / "x").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp_.path() / "x" / "y").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(session + ".auditlog").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AuditLogTest, AppendedChainMatchesAnIndependentRecomputation) {
  {
    Log log = NewLog();
    ASSERT_TRUE(log.Bind(session_).ok());
    ASSERT_TRUE(log.Append("user/message", json::Value{{"text", "合同 <b>&amp; \u2028 \x01 \"q\""}}).ok());
    ASSERT_TRUE(log.AppendJSON("turn/start", "null").ok());
    ASSERT_TRUE(log.AppendJSON("x/raw", " { \"b\" : [1, 2.50, \"\\u00e9\"] } ").ok());
    ASSERT_TRUE(log.Close().ok());
  }
  std::string text = ReadFile(audit_);
  // The first record carries no previous hash; null data is stored as {}.
  EXPECT_NE(text.find("\"seq\":0,\"time\":1700000000001,\"type\":\"user/message\",\"data\":{\"text\":"
                      "\"合同 \\u003cb\\u003e\\u0026amp; \\u2028 \\u0001 \\\"q\\\"\"},\"sha256\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"type\":\"turn/start\",\"data\":{},\"prev_sha256\""), std::string::npos);
  EXPECT_NE(text.find("\"data\":{\"b\":[1,2.50,\"\\u00e9\"]}"), std::string::npos);
  // The number printed is the count of records; the header is not counted.
  EXPECT_EQ(RunCommand("python3 " + VerifyScript() + " " + audit_), "ok 3\n");

  // Rebinding resumes the chain where it ended.
  Log again = NewLog();
  auto created = again.Bind(session_);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_FALSE(*created);
  ASSERT_TRUE(again.Append("session/resumed", json::Value::object()).ok());
  auto snap = again.Snapshot();
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ(snap->second.size(), 4u);
  EXPECT_EQ(snap->second[3].Seq, 3u);
  EXPECT_EQ(snap->second[3].PrevSHA256, snap->second[2].SHA256);
  // The hash is computed again from the record as read back, which ties the returned fields to the
  // bytes that were hashed, not just to the neighbour's hash.
  EXPECT_EQ(snap->second[3].SHA256, Sha256Hex(HashInput(snap->second[3])));
  EXPECT_EQ(RunCommand("python3 " + VerifyScript() + " " + audit_), "ok 4\n");
}

// Flips one bit in one byte at a time over two chained records, and binds anew for each damaged
// copy. Bytes between the fields, key names and the line feed between the records are covered as
// well as the values.
TEST_F(AuditLogTest, EveryFlippedRecordByteRefusesTheLog) {
  {
    Log log = NewLog();
    ASSERT_TRUE(log.Bind(session_).ok());
    ASSERT_TRUE(log.Append("user/message", json::Value{{"index", 0}, {"text", "甲方"}}).ok());
    ASSERT_TRUE(log.Append("assistant/message", json::Value{{"index", 1}}).ok());
    ASSERT_TRUE(log.Close().ok());
  }
  const std::string good = ReadFile(audit_);
  // The scan starts after the header line, whose bytes are no part of a record.
  const size_t first_record = good.find('\n') + 1;
  // The last line feed is left out: without it the last line reads as torn and is cut off.
  // The name of the first record's "seq" key is left out too: a record without it reads as number
  // 0, which is what it holds, so the renamed key changes nothing the chain protects.
  const size_t seq_key = good.find("seq", first_record);
  for (size_t pos = first_record; pos + 1 < good.size(); ++pos) {
    if (pos >= seq_key && pos < seq_key + 3) continue;
    std::string bad = good;
    // Flipping the lowest bit gives a different byte for every input, so no round tests an
    // unchanged file.
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    WriteRaw(audit_, bad);
    Log log = NewLog();
    auto bound = log.Bind(session_);
    ASSERT_FALSE(bound.ok()) << "flip at " << pos << " went unnoticed";
    EXPECT_TRUE(bound.error().Has(kInvalidLogCode)) << bound.error().Text();
    // Compared after the failed Bind, because Bind may cut a torn tail; a file that it refuses
    // must not be shortened on the way.
    EXPECT_EQ(ReadFile(audit_), bad) << "a refused log must stay untouched";
  }
}

// Overwrites one byte through a descriptor of its own, leaving the length as it is. The file must
// exist. A failed ASSERT leaves just this helper, not the test that called it.
void PwriteAt(const std::string& path, size_t pos, char byte) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(pos)), 1);
  ::close(fd);
}

// Each case edits the file behind a bound log. Page is the first to notice, and the appends after
// it must repeat the same error, even where the edit left the content as it was.
TEST_F(AuditLogTest, AnyOutsideEditWhileBoundIsCaughtAndSticks) {
  {
    Log log = NewLog();
    ASSERT_TRUE(log.Bind(session_).ok());
    ASSERT_TRUE(log.Append("user/message", json::Value{{"a", 1}, {"b", 2}}).ok());
  }
  const std::string good = ReadFile(audit_);
  // The object is found by its exact text, so that the swapped one, also 13 bytes long, can be
  // laid over it without moving anything else in the file.
  const size_t a_key = good.find("{\"a\":1,\"b\":2}");
  ASSERT_NE(a_key, std::string::npos);
  struct Case {
    const char* name;
    std::function<void()> edit;
    mode_t mode_after;  // the writer re-asserts nothing it did not write
  };
  const Case cases[] = {
      {"touch", [&] {
         // Sets both file times to one second after the epoch and touches no content, so a check
         // of the bytes alone would miss it.
         struct timespec ts[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, audit_.c_str(), ts, 0), 0);
       }, 0600},
      {"identical bytes rewritten", [&] { WriteRaw(audit_, ReadFile(audit_)); }, 0600},
      {"keys reordered in place", [&] {
         // The same JSON object in another key order: a comparison of parsed values would find no
         // difference, but the hashed bytes differ.
         std::string swapped = "{\"b\":2,\"a\":1}";
         for (size_t i = 0; i < swapped.size(); ++i) PwriteAt(audit_, a_key + i, swapped[i]);
       }, 0600},
      {"chmod 0644", [&] { ASSERT_EQ(::chmod(audit_.c_str(), 0644), 0); }, 0644},
      {"header byte", [&] { PwriteAt(audit_, 3, static_cast<char>(good[3] ^ 0x01)); }, 0600},
      {"middle byte", [&] { PwriteAt(audit_, good.size() / 2, static_cast<char>(good[good.size() / 2] ^ 0x01)); },
       0600},
      {"line feed appended", [&] { std::ofstream(audit_, std::ios::binary | std::ios::app) << "\n"; }, 0600},
      {"cut short", [&] { ASSERT_EQ(::truncate(audit_.c_str(), static_cast<off_t>(good.size() - 1)), 0); }, 0600},
  };
  for (const auto& c : cases) {
    // Every case starts from the same bytes. WriteRaw keeps the mode, so the file is still 0644
    // after the chmod case; the 0600 expected of the case after it therefore also shows that Bind
    // sets the mode back.
    WriteRaw(audit_, good);
    Log log = NewLog();
    ASSERT_TRUE(log.Bind(session_).ok()) << c.name;
    ASSERT_TRUE(log.Append("turn/start", json::Value::object()).ok()) << c.name;
    c.edit();
    auto page = log.Page(0, 10);
    ASSERT_FALSE(page.ok()) << c.name;
    EXPECT_EQ(page.error().Text(), "audit log content changed outside the active writer") << c.name;
    // Two tries, since a failure reported once and then forgotten would let the second append
    // carry on the chain over the edit.
    for (int i = 0; i < 2; ++i) {
      auto append = log.Append("turn/end", json::Value::object());
      ASSERT_FALSE(append.ok()) << c.name;
      EXPECT_EQ(append.error().Text(), "audit log content changed outside the active writer") << c.name;
      EXPECT_TRUE(append.error().Has(kChangedOutsideCode)) << c.name;
    }
    EXPECT_EQ(fs::status(audit_).permissions() & fs::perms::all, static_cast<fs::perms>(c.mode_after)) << c.name;
  }
}

// Another process changes the log at a random moment while this one appends: every append
// that starts after the change is complete fails, and one that overlaps it fails the next.
TEST_F(AuditLogTest, ChangesByAnotherProcessDuringAppendsAreCaught) {
  for (int round = 0; round < 12; ++round) {
    // Even rounds overwrite a byte, odd rounds change the mode alone.
    const bool use_chmod = round % 2 == 1;
    fs::remove(audit_);
    Log log = NewLog();
    ASSERT_TRUE(log.Bind(session_).ok());
    ASSERT_TRUE(log.Append("session/seed", json::Value{{"n", 0}}).ok());
    const std::string first = ReadFile(audit_);
    // The match "n":0 is five bytes long, so adding 4 lands on the digit. Writing 7 there keeps
    // the line valid JSON of the same length, and the hash is what no longer fits.
    const size_t pos = first.find("\"n\":0") + 4;
    // Carries one byte from the child, sent after its change is complete. Once the parent has read
    // it, no later append can claim to have overlapped the change.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child first sleeps round * 1700 microseconds, from 0 up to 18700 in the last round,
    // which moves the change through the run of appends. It leaves by _exit, so the copied Log and
    // the fixture are not destroyed a second time.
    if (pid == 0) {
      ::usleep(static_cast<useconds_t>(round * 1700 % 20000));
      if (use_chmod) {
        ::chmod(audit_.c_str(), 0644);
      } else {
        int fd = ::open(audit_.c_str(), O_WRONLY | O_CLOEXEC);
        char byte = '7';
        ::pwrite(fd, &byte, 1, static_cast<off_t>(pos));
        ::close(fd);
      }
      char one = 1;
      (void)!::write(done[1], &one, 1);
      ::_exit(0);
    }
    ::close(done[1]);
    ::fcntl(done[0], F_SETFL, O_NONBLOCK);
    bool changed = false, failed = false;
    for (int i = 0; i < 50; ++i) {
      char one;
      // The read end does not block: while no byte is there, read returns -1 and the loop goes on
      // appending. The flag is set before the append, so it speaks of changes that were over when
      // the append began.
      if (::read(done[0], &one, 1) == 1) changed = true;
      auto s = log.Append("tool/result", json::Value{{"i", i}});
      // `failed` is part of the condition because a failure must stick even when the child's byte
      // has not arrived yet.
      if (changed || failed) EXPECT_FALSE(s.ok()) << "round " << round << " append " << i;
      if (!s.ok()) {
        failed = true;
        EXPECT_TRUE(s.error().Has(kChangedOutsideCode)) << s.error().Text();
      }
      // An append that overlapped the change may succeed. For chmod rounds the new mode can be
      // seen here before the child's byte comes in, which already binds the next append to fail.
      if (s.ok()) {
        struct stat st {};
        ASSERT_EQ(::stat(audit_.c_str(), &st), 0);
        if ((st.st_mode & 07777) == 0644) changed = true;  // the next one must fail
      }
    }
    int status = 0;
    ASSERT_TRUE(vusk::testing::WaitChild(pid, &status));
    ::close(done[0]);
    // The child has ended, so the change is certainly complete, even if the 50 appends were over
    // before it woke up. This append must fail in every round.
    EXPECT_FALSE(log.Append("turn/end", json::Value::object()).ok()) << "round " << round;
  }
}

// Other files of a busy session folder can overflow the kernel's queue of change notices; the
// log then checks its whole chain instead, so only a real edit fails the append.
TEST_F(AuditLogTest, OverflowingChangeNoticesFallBackToTheWholeChain) {
  Log log = NewLog();
  ASSERT_TRUE(log.Bind(session_).ok());
  ASSERT_TRUE(log.Append("turn/start", json::Value{{"n", 1}}).ok());
  // Writes to a neighbour of the audit file, one byte per call, to raise as many change notices in
  // the folder as it can without touching the log.
  auto busy_folder = [&] {
    int fd = ::open((tmp_.path() / "other.jsonl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  };
  busy_folder();
  // Lost notices alone are no fault: with the chain intact this append goes through.
  ASSERT_TRUE(log.Append("turn/end", json::Value{{"n", 2}}).ok());
  const std::string text = ReadFile(audit_);
  const size_t pos = text.find("\"n\":1") + 4;
  // The edit is made between two bursts, so that its own notice can be among those lost and the
  // contents have to give it away.
  busy_folder();
  PwriteAt(audit_, pos, '7');
  busy_folder();
  auto s = log.Append("turn/end", json::Value{{"n", 3}});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Has(kChangedOutsideCode)) << s.error().Text();
}

// Records appended together are the records appended one at a time: the same bytes, chain and
// page index, whether the change notices vouch for the file or the whole chain is validated
// again (a busy folder overflows the notice queue); a later single append continues the chain.
TEST_F(AuditLogTest, RecordsAppendedTogetherAreTheRecordsAppendedOneByOne) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    // Texts grow from 0 to 38883 characters, so the batches mix short records with long ones and
    // the page index has uneven offsets to get right.
    texts.push_back(json::Write(json::Value{{"i", i}, {"text", std::string(static_cast<size_t>(i) * 997, 'x')}}).value());
  }
  auto busy_folder = [&](const fs::path& dir) {
    int fd = ::open((dir / "other.jsonl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  };
  for (const bool overflow : {false, true}) {
    SCOPED_TRACE(overflow ? "notices lost" : "notices kept");
    TempDir one_dir, batch_dir;
    // Both sessions are called s.jsonl and differ just in their folder. The header stores the file
    // name, so other names would make the final comparison of bytes fail.
    const std::string one = (one_dir.path() / "s.jsonl").string(), batch = (batch_dir.path() / "s.jsonl").string();
    // Two clocks with the same start. The files can be equal only if a batch reads the clock as
    // often as single appends do: once for each record, not once for the batch.
    int64_t one_clock = 1700000000000, batch_clock = one_clock;
    Log single([&] { return one_clock++; }), together([&] { return batch_clock++; });
    ASSERT_TRUE(single.Bind(one).ok());
    ASSERT_TRUE(together.Bind(batch).ok());
    for (const std::string& t : texts) ASSERT_TRUE(single.AppendEncoded(TypeOf(t), t).ok());
    // Batches of one, of several and of the rest, and an empty one.
    size_t at = 0;
    // 1 + 0 + 7 + 32 gives the 40 texts. The empty batch must succeed without reading the clock or
    // moving the sequence.
    for (const size_t n : {size_t{1}, size_t{0}, size_t{7}, texts.size() - 8}) {
      std::vector<Log::Encoded> records;
      for (size_t k = at; k < at + n; ++k) records.push_back({TypeOf(texts[k]), texts[k]});
      // Repeated before each batch, so that every one of them, the empty one too, meets a flooded
      // queue.
      if (overflow) busy_folder(batch_dir.path());
      ASSERT_TRUE(together.AppendEncodedAll(records).ok());
      at += n;
    }
    ASSERT_TRUE(single.Append("turn/end", json::Value::object()).ok());
    ASSERT_TRUE(together.Append("turn/end", json::Value::object()).ok());
    EXPECT_EQ(ReadFile(batch + ".auditlog"), ReadFile(one + ".auditlog"));
    EXPECT_EQ(together.Length(), texts.size() + 1);
    // Starts at records 0, 1 and 8, which open the batches, at 39, the last of the batch, and at
    // 40, the single append after it. A wrong offset at a batch border would return another record
    // here.
    for (const uint64_t from : {uint64_t{0}, uint64_t{1}, uint64_t{8}, uint64_t{39}, uint64_t{40}}) {
      auto page = together.Page(from, 3);
      ASSERT_TRUE(page.ok()) << page.error().Text();
      ASSERT_FALSE(page->Records.empty());
      EXPECT_EQ(page->Records.front().Seq, from);
      EXPECT_EQ(page->Records.front().Data, from < texts.size() ? texts[from] : "{}");
    }
    EXPECT_TRUE(together.Validate().ok());
    EXPECT_EQ(RunCommand("python3 " + VerifyScript() + " " + batch + ".auditlog"),
              "ok " + std::to_string(texts.size() + 1) + "\n");
  }
}

// A type the canonical form would rewrite is refused before anything is written.
TEST_F(AuditLogTest, TypesThatAreNotPlainTextAreRefused) {
  // In order: a byte that cannot occur in UTF-8, a control character below 0x20, U+0085 as two
  // well-formed bytes, and DEL. The third shows that valid UTF-8 is not enough.
  for (std::string type : {std::string("tool/\xffresult"), std::string("tool/\x01x"), std::string("tool/\xc2\x85x"),
                           std::string("tool/\x7f")}) {
    Log log = NewLog();
    ASSERT_TRUE(log.Bind(session_).ok());
    ASSERT_TRUE(log.Append("turn/start", json::Value::object()).ok());
    const std::string before = ReadFile(audit_);
    auto s = log.Append(type, json::Value::object());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Text().find("is not valid UTF-8 text without control characters"), std::string::npos);
    EXPECT_EQ(ReadFile(audit_), before);
    // Close hands back the failure that stuck but still gives up the lock: `again` binds the same
    // file while `log` is in scope.
    ASSERT_TRUE(log.Close().error().Text() == s.error().Text());
    Log again = NewLog();
    ASSERT_TRUE(again.Bind(session_).ok()) << "the log still binds";
    EXPECT_TRUE(again.Validate().ok());
  }
  // Letters outside ASCII are allowed in a type, so the check must not be narrowed to plain ASCII.
  Log log = NewLog();
  ASSERT_TRUE(log.Bind(session_).ok());
  EXPECT_TRUE(log.Append("用户/消息", json::Value::object()).ok());
  EXPECT_TRUE(log.Validate().ok());
}

TEST_F(AuditLogTest, DataOfEveryJSONSpellingStaysVerifiableAfterABind) {
  // Whatever JSON text a caller hands in, the stored line must hash the same when read back.
  const std::string datas[] = {
      R"({"x":"<a&b>"})",          R"({"x":"\u003c\/\u0026"})",  R"({"x":"\u2028\u2029"})",
      R"({"x":"\u0000\u001f"})",   R"({"x":"\ud83d\ude00"})",     R"({"x":"\ud800"})",
      "{\"x\":\"caf\xc3\xa9\"}",   "{\"x\":\"\xff\xfe\"}",        R"({"x":1e400})",
      R"({"x":-0,"y":1.0,"z":1E2})", R"({"x":1,"x":2})",         R"([1, 2 ,3])",
      R"("just text")",            R"({"a" : { "b" : [ ] } })",   "{\"x\":\"\xe5\x90\x88\xe5\x90\x8c\"}",
  };
  for (const std::string& data : datas) {
    // A new log for each text, so the count of two records below holds and a refused text cannot
    // affect the next one.
    fs::remove(audit_);
    Log log = NewLog();
    ASSERT_TRUE(log.Bind(session_).ok());
    auto appended = log.AppendJSON("tool/result", data);
    // Appended without a look at the first result: the chain must go on from the hash of the text
    // just stored.
    auto next = log.Append("turn/end", json::Value::object());
    // Close may fail only where the text was refused, because that failure sticks. After an
    // accepted text it must succeed.
    ASSERT_TRUE(log.Close().ok() || !appended.ok()) << data;
    if (!appended.ok()) continue;  // refused text is fine; a poisoned log is not
    EXPECT_TRUE(next.ok()) << data;
    Log again = NewLog();
    auto bound = again.Bind(session_);
    ASSERT_TRUE(bound.ok()) << data << ": " << bound.error().Text();
    EXPECT_TRUE(again.Validate().ok()) << data;
    auto page = again.Page(0, 10);
    ASSERT_TRUE(page.ok()) << data;
    EXPECT_EQ(page->Records.size(), 2u) << data;
  }
}

TEST_F(AuditLogTest, SessionsOfEveryFileNameBindAgain) {
  // The header names the session file; a name that is not UTF-8 is stored with its bad bytes
  // replaced and must still be recognised as this session's.
  const std::string names[] = {"\xba\xcf\xcd\xac.jsonl", "合同 \"草稿\".jsonl", "a\nb.jsonl", "\xff.jsonl"};
  for (const std::string& name : names) {
    const std::string session = (tmp_.path() / name).string();
    {
      Log log = NewLog();
      auto bound = log.Bind(session);
      ASSERT_TRUE(bound.ok()) << bound.error().Text();
      ASSERT_TRUE(log.Append("turn/start", json::Value::object()).ok());
    }
    Log log = NewLog();
    auto again = log.Bind(session);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_FALSE(*again) << "the existing log is taken, not a new one";
    EXPECT_TRUE(log.Validate().ok());
  }
  // Another session's log is still refused.
  fs::copy_file(tmp_.path() / "\xba\xcf\xcd\xac.jsonl.auditlog", audit_);
  // The copied file is a whole log, taken from a session bound above. What speaks against it is
  // the session name in its header.
  Log log = NewLog();
  EXPECT_FALSE(log.Bind(session_).ok());
}

TEST_F(AuditLogTest, TornTailIsCutAndTornHeaderIsRewritten) {
  {
    Log log = NewLog();
    ASSERT_TRUE(log.Bind(session_).ok());
    ASSERT_TRUE(log.Append("user/message", json::Value{{"a", 1}}).ok());
    ASSERT_TRUE(log.Close().ok());
  }
  const std::string good = ReadFile(audit_);
  // A record broken off without a line feed, as an interrupted write leaves it. Bind must remove
  // exactly this part and keep the record before it.
  WriteRaw(audit_, good + "{\"seq\":1,\"time\":5,\"ty");
  {
    Log log = NewLog();
    auto created = log.Bind(session_);
    ASSERT_TRUE(created.ok()) << created.error().Text();
    EXPECT_FALSE(*created);
    EXPECT_EQ(ReadFile(audit_), good);
    // The new record must chain to the last whole one, with number 1; the script's "ok 2" below
    // confirms it.
    ASSERT_TRUE(log.Append("turn/end", json::Value::object()).ok());
  }
  EXPECT_EQ(RunCommand("python3 " + VerifyScript() + " " + audit_), "ok 2\n");

  // Not even the header is whole, so there is nothing to resume: Bind starts afresh and reports
  // the log as created.
  WriteRaw(audit_, "{\"kind\":\"session_au");
  Log log = NewLog();
  auto created = log.Bind(session_);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_TRUE(*created);
  std::string text = ReadFile(audit_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // A test for the start of the text. The creation time after it is left out, because the clock
  // has moved on since the first header.
  EXPECT_EQ(text.rfind("{\"kind\":\"session_audit\",\"version\":1,\"session_file\":\"2025-a-model.jsonl\"", 0), 0u);

  // Blanks after the last line feed are a torn line too.
  ASSERT_TRUE(log.Close().ok());
  WriteRaw(audit_, text + "  ");
  Log again = NewLog();
  ASSERT_TRUE(again.Bind(session_).ok());
  EXPECT_EQ(ReadFile(audit_), text);
}

TEST_F(AuditLogTest, RefusedLogsNameTheirFault) {
  Log writer = NewLog();
  ASSERT_TRUE(writer.Bind(session_).ok());
  ASSERT_TRUE(writer.Append("a/b", json::Value{{"k", 1}}).ok());
  ASSERT_TRUE(writer.Append("a/c", json::Value{{"k", 2}}).ok());
  ASSERT_TRUE(writer.Close().ok());
  const std::string good = ReadFile(audit_);
  const size_t line2 = good.find('\n') + 1;
  const size_t line3 = good.find('\n', line2) + 1;
  std::string upper = good;
  // The key with its quotes, colon and opening quote is 10 bytes long, so this is the first of the
  // 64 hash digits. The opening quote in the pattern keeps it from matching inside "prev_sha256".
  size_t hash_at = good.find("\"sha256\":\"", line2) + 10;
  // The digits keep their value as a number, so the refusal shows that hashes are compared as
  // text.
  for (size_t i = hash_at; i < hash_at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string swapped = good.substr(0, line2) + good.substr(line3) + good.substr(line2, line3 - line2);

  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string prefix = "validate audit log " + audit_ + ": ";
  const Case cases[] = {
      {"other session", "{\"kind\":\"session_audit\",\"version\":1,\"session_file\":\"other.jsonl\",\"created_at\":1}\n",
       prefix + "invalid header"},
      {"version 2", "{\"kind\":\"session_audit\",\"version\":2,\"session_file\":\"2025-a-model.jsonl\",\"created_at\":1}\n",
       prefix + "invalid header"},
      {"negative time", "{\"kind\":\"session_audit\",\"version\":1,\"session_file\":\"2025-a-model.jsonl\",\"created_at\":-1}\n",
       prefix + "invalid header"},
      {"empty line", good.substr(0, line2) + "\n" + good.substr(line2), prefix + "line 2: invalid JSON: "},
      {"upper-case hash", upper, prefix + "line 2: hash chain mismatch"},
      {"reordered", swapped, prefix + "line 2: invalid event envelope or sequence"},
  };
  for (const auto& c : cases) {
    WriteRaw(audit_, c.content);
    Log log = NewLog();
    auto bound = log.Bind(session_);
    ASSERT_FALSE(bound.ok()) << c.name;
    // Only the start is compared, as the parser's own words follow "invalid JSON: ".
    EXPECT_EQ(bound.error().Text().substr(0, c.want.size()), c.want) << c.name << ": " << bound.error().Text();
    EXPECT_EQ(ReadFile(audit_), c.content) << c.name;
  }
}

// The writer of WritersKilledMidWriteLeaveAChainThatVerifies: binds the log of session <path>
// and appends records of 64 KiB (with <mode> "together", five in each write) while the file may
// grow to <limit> bytes only, so that the kernel kills it (SIGXFSZ) in the middle of a write, as
// a crash would.
TEST(AuditLogJob, ChildJobAppendUntilKilled) {
  auto args = vusk::testing::ChildJobArgs("append-until-killed");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  const rlim_t limit = std::stoull(args->at(1));
  // Set before Bind, because one of the limits falls inside the header that Bind writes.
  struct rlimit rl {limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
  Log log;
  if (!log.Bind(args->at(0)).ok()) ::_exit(1);
  const std::string text(64 * 1024, 'x');
  const bool together = args->size() > 2 && args->at(2) == "together";
  // No condition ends the loop: the signal must. Each _exit code marks a step that failed instead,
  // and the parent takes such an exit for an error.
  for (int i = 0;; i += together ? 5 : 1) {
    if (!together) {
      if (!log.Append("tool/result", json::Value{{"text", text}, {"n", i}}).ok()) ::_exit(2);
      continue;
    }
    // Five records in one write: the limit cuts it inside any of them.
    std::vector<std::string> texts;
    std::vector<Log::Encoded> records;
    for (int k = 0; k < 5; ++k) texts.push_back(json::Write(json::Value{{"text", text}, {"n", i + k}}).value());
    for (const std::string& t : texts) records.push_back({"tool/result", t});
    if (!log.AppendEncodedAll(records).ok()) ::_exit(2);
  }
}

TEST_F(AuditLogTest, WritersKilledMidWriteLeaveAChainThatVerifies) {
  // Where the write is cut: inside the header, one byte into a record, in its middle, just
  // before its line feed, a record and a half on, and inside the fourth record.
  const int64_t record = static_cast<int64_t>(64 * 1024 + 250);
  // With from_start the cut is the file size itself, otherwise it is added to the present size.
  // The cut at 10 leaves ten bytes of the header; the next, at size + 1, leaves one byte of a
  // record.
  const struct {
    bool from_start;
    int64_t cut;
  } cuts[] = {{true, 10}, {false, 1}, {false, 4096 + 7}, {false, record - 1}, {false, record + record / 2},
               {false, 3 * record + 11}};
  // Each record written by its own append, and five records written together.
  for (const std::string mode : {"one", "together"}) {
    SCOPED_TRACE(mode);
    const std::string session = (tmp_.path() / (mode + ".jsonl")).string();
    const std::string audit = session + ".auditlog";
    // Whole records found after the last cut. The file is kept from cut to cut, so this number may
    // stay equal or grow but must not fall.
    uint64_t records = 0;
    for (const auto& c : cuts) {
      // The Bind of the round before has already cut the torn tail, so this size ends at a line
      // feed and the cut is counted from the start of a new record.
      const int64_t size = fs::exists(audit) ? static_cast<int64_t>(fs::file_size(audit)) : 0;
      const int64_t limit = c.from_start ? c.cut : size + c.cut;
      int status = 0;
      ASSERT_TRUE(vusk::testing::WaitChild(
          vusk::testing::StartChildJob({"AuditLogJob.ChildJobAppendUntilKilled", "append-until-killed",
                                        {session, std::to_string(limit), mode}}),
          &status));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "cut " << limit << ": " << status;
      // The kernel shortens the write that crosses the limit, and the next one, starting at the
      // limit, raises the signal. The file therefore ends exactly there, with a torn line inside.
      ASSERT_EQ(static_cast<int64_t>(fs::file_size(audit)), limit) << "the write was cut at the limit";
      // The torn last line is cut at the next bind; every record before it is whole and chained.
      Log log = NewLog();
      auto bound = log.Bind(session);
      ASSERT_TRUE(bound.ok()) << "cut " << limit << ": " << bound.error().Text();
      ASSERT_TRUE(log.Validate().ok()) << "cut " << limit;
      auto snap = log.Snapshot();
      ASSERT_TRUE(snap.ok());
      // Equal is allowed: a cut inside the first new record adds none, while the one at a record
      // and a half adds one.
      EXPECT_GE(snap->second.size(), records) << "cut " << limit << ": whole records were lost";
      records = snap->second.size();
      for (const Record& r : snap->second) {
        auto data = json::Parse(r.Data);
        ASSERT_TRUE(data.ok());
        EXPECT_EQ((*data)["text"].get<std::string>().size(), 64u * 1024) << "cut " << limit;
      }
    }
    EXPECT_GT(records, 0u);
    EXPECT_EQ(RunCommand("python3 " + VerifyScript() + " " + audit), "ok " + std::to_string(records) + "\n");
  }
}

TEST_F(AuditLogTest, LinksAndFoldersAtTheAuditPathAreRefused) {
  std::string outside = (tmp_.path() / "elsewhere").string();
  // The target is empty, so a Bind that followed the link would leave its header there, and the
  // check below would see it.
  WriteRaw(outside, "");
  fs::create_symlink(outside, audit_);
  Log log = NewLog();
  auto bound = log.Bind(session_);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Text(), "audit log is not a regular file: " + audit_);
  EXPECT_EQ(ReadFile(outside), "");
  // Removes the link itself, not its target, to make room for the folder. The same Log is then
  // used again after its failed Bind.
  fs::remove(audit_);
  fs::create_directory(audit_);
  bound = log.Bind(session_);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Text(), "audit log is not a regular file: " + audit_);
}

TEST_F(AuditLogTest, SecondProcessHoldingTheLockMakesBindingFail) {
  { Log log = NewLog(); ASSERT_TRUE(log.Bind(session_).ok()); }
  // out_pipe brings the child's output to the test, in_pipe feeds its input. The shell waits in
  // `read _` and thus holds the lock until the test closes its end of in_pipe.
  int out_pipe[2], in_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(in_pipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(in_pipe[0], 0);
    ::close(out_pipe[0]);
    ::close(in_pipe[1]);
    ::execlp("flock", "flock", "-x", "-n", audit_.c_str(), "sh", "-c", "echo held; read _", nullptr);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  char buf[5] = {};
  // Blocks until the shell has printed, which happens after flock took the lock, so no sleep is
  // needed. If flock cannot be started, the pipe closes and read returns 0. The zeroed fifth byte
  // ends the string.
  ASSERT_EQ(::read(out_pipe[0], buf, 4), 4);
  EXPECT_STREQ(buf, "held");
  Log log = NewLog();
  auto bound = log.Bind(session_);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Text(), "lock audit log " + audit_ + ": resource temporarily unavailable");
  EXPECT_TRUE(bound.error().Has(kLockedCode));
  EXPECT_FALSE(log.Error().has_value()) << "a failed bind is not sticky";
  ::close(in_pipe[1]);
  int status = 0;
  // Closing in_pipe ended the shell's read. Waiting for the process makes sure that the lock is
  // gone before the next Bind.
  ASSERT_TRUE(vusk::testing::WaitChild(pid, &status));
  ::close(out_pipe[0]);
  ASSERT_TRUE(log.Bind(session_).ok()) << "the lock is free once the other process ends";
  // Within one process a second handle is refused the same way, while the first keeps writing.
  Log other = NewLog();
  EXPECT_FALSE(other.Bind(session_).ok());
  EXPECT_TRUE(log.Append("turn/start", json::Value::object()).ok());
}

TEST_F(AuditLogTest, FailedAppendsStickAndClosedLogsWriteNothing) {
  Log log = NewLog();
  ASSERT_TRUE(log.Bind(session_).ok());
  const std::string before = ReadFile(audit_);
  // The text alone is as long as the limit, so the fields around it push the record over.
  std::string big(kMaxRecordBytes, 'x');
  auto s = log.Append("big/one", json::Value{{"blob", big}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "audit event big/one exceeds 4194304 bytes");
  EXPECT_EQ(ReadFile(audit_), before);
  auto later = log.Append("small", json::Value::object());
  ASSERT_FALSE(later.ok());
  // The small record is fine in itself; it gets the first failure back, not one of its own.
  EXPECT_EQ(later.error().Text(), s.error().Text());
  EXPECT_EQ(log.Close().error().Text(), s.error().Text());

  ASSERT_TRUE(log.Bind(session_).ok()) << "binding again clears the failure";
  EXPECT_FALSE(log.Error().has_value());
  // A type of blanks counts as empty. This failure sticks too, hence the Bind that follows it.
  auto blank = log.Append("  ", json::Value::object());
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Text(), "audit event type is empty");
  ASSERT_TRUE(log.Bind(session_).ok());
  ASSERT_TRUE(log.Close().ok());
  // After a Close without failure an append reports success and drops the record, whereas Page
  // below gives a not-found error. A log that was never bound behaves the same way.
  EXPECT_TRUE(log.Append("after/close", json::Value::object()).ok());
  EXPECT_EQ(ReadFile(audit_), before);
  auto page = log.Page(0, 1);
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.error().Has(kNotExistCode));
  Log unbound;
  EXPECT_TRUE(unbound.Snapshot().error().Has(kNotExistCode));
  EXPECT_TRUE(unbound.Append("x", json::Value::object()).ok());
}

TEST_F(AuditLogTest, PagesFollowTheRecordNumbers) {
  Log log = NewLog();
  ASSERT_TRUE(log.Bind(session_).ok());
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(log.Append("n", json::Value{{"i", i}}).ok());
  struct Case {
    uint64_t from;
    int limit;
    size_t count;
    uint64_t next;
    bool more;
  };
  // Limit 0 stands for 100 records, and a negative limit is no error. Record 249 is the last, so
  // 250 and 900 lie past the end: they give an empty page whose next number is the one asked for,
  // not the end of the log.
  const Case cases[] = {
      {0, 0, 100, 100, true}, {200, 1000, 50, 250, false}, {249, -3, 1, 250, false},
      {250, 5, 0, 250, false}, {900, 5, 0, 900, false},
  };
  for (const auto& c : cases) {
    auto page = log.Page(c.from, c.limit);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(page->Records.size(), c.count) << c.from;
    EXPECT_EQ(page->NextSeq, c.next) << c.from;
    EXPECT_EQ(page->HasMore, c.more) << c.from;
    if (c.count > 0) {
      EXPECT_EQ(page->Records.front().Seq, c.from);
    }
  }
  // An empty page must be written as an empty array, not as null or a missing key.
  EXPECT_NE(json::Write(PageToJSON(*log.Page(250, 5))).value().find("\"records\":[],\"next_seq\":250"), std::string::npos);
  // The clamp to 500 records.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(log.Append("n", json::Value{{"i", i}}).ok());
  EXPECT_EQ(log.Page(0, 10000)->Records.size(), 500u);
  EXPECT_TRUE(log.Validate().ok());
}

TEST_F(AuditLogTest, PageStopsBeforeTheRecordThatCrossesEightMegabytes) {
  Log log = NewLog();
  ASSERT_TRUE(log.Bind(session_).ok());
  // Each record of 3 MiB stays below the record limit. Two make a little over 6 MiB and a third
  // would pass 9, so the page ends after two and NextSeq names the one left out.
  std::string blob(3 * 1024 * 1024, 'a');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.Append("big", json::Value{{"b", blob}}).ok());
  auto page = log.Page(0, 10);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Records.size(), 2u);
  EXPECT_EQ(page->NextSeq, 2u);
  EXPECT_TRUE(page->HasMore);
}

}  // namespace
}  // namespace vusk::sessionaudit

namespace vusk::sessionaudit {
namespace {

TEST(AuditLogSharing, TasksSharingOneLogKeepOneUnbrokenChain) {
  // Inside namespace vusk the bare name testing finds vusk::testing, which holds TempDir; the
  // fixture above writes ::testing to reach GoogleTest.
  testing::TempDir tmp;
  std::string session = (tmp.path() / "shared.jsonl").string();
  Log log;
  ASSERT_TRUE(log.Bind(session).ok());
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for all four
    // tasks before the log is validated.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&log, t] {
        for (int i = 0; i < 25; ++i) {
          EXPECT_TRUE(log.Append("task/" + std::to_string(t), json::Value{{"i", i}}).ok());
          // Pages are read at i = 0, 10 and 20 while other tasks append, so reading and writing
          // meet on the same log.
          if (i % 10 == 0) {
            EXPECT_TRUE(log.Page(0, 5).ok());
          }
        }
      });
    }
  }
  EXPECT_TRUE(log.Validate().ok());
  auto snap = log.Snapshot();
  ASSERT_TRUE(snap.ok());
  // 4 tasks with 25 records each. Their order is left open; the count and the chain are not.
  EXPECT_EQ(snap->second.size(), 100u);
  EXPECT_EQ(RunCommand("python3 " + VerifyScript() + " " + session + ".auditlog"), "ok 100\n");
}

}  // namespace
}  // namespace vusk::sessionaudit

namespace vusk::sessionaudit {
namespace {

TEST(ValidateFile, ALineMayHoldExactlyTheRecordLimit) {
  testing::TempDir tmp;
  const std::string header =
      "{\"kind\":\"session_audit\",\"version\":1,\"session_file\":\"s.jsonl\",\"created_at\":1}\n";
  Record probe{0, 5, "big", "{\"b\":\"\"}", "", std::string(64, '0')};
  const size_t overhead = RecordLine(probe).size();
  for (size_t extra : {size_t{0}, size_t{1}}) {
    // Each x adds one byte to the line, as it needs no escape. The filler of limit - overhead +
    // extra thus gives a line of exactly the limit, then one byte more.
    Record rec{0, 5, "big", "{\"b\":\"" + std::string(kMaxRecordBytes - overhead + extra, 'x') + "\"}", "", ""};
    // The hash is made last, over the finished data, so the line at the limit is valid in every
    // other respect.
    rec.SHA256 = Sha256Hex(HashInput(rec));
    std::string line = RecordLine(rec);
    ASSERT_EQ(line.size(), kMaxRecordBytes + extra);
    fs::path file = tmp.Write("log" + std::to_string(extra), header + line + "\n");
    int fd = ::open(file.c_str(), O_RDONLY);
    // The name is compared with the one in the header, not with the name of the file, which is
    // log0 or log1. The descriptor stays with the caller, who closes it.
    auto res = ValidateFile(fd, "s.jsonl");
    ::close(fd);
    if (extra == 0) {
      ASSERT_TRUE(res.ok()) << res.error().Text();
      EXPECT_EQ(res->next, 1u);
      // The valid length includes the header and the line feed of the record, while the record
      // limit counts the line without its line feed.
      EXPECT_EQ(res->valid_bytes, static_cast<int64_t>(header.size() + line.size() + 1));
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().Text(), "audit record exceeds 4194304 bytes");
    }
  }
}

}  // namespace
}  // namespace vusk::sessionaudit

namespace vusk::sessionaudit {
namespace {

// The writer of the crash test: appends records (every tenth one large, so that a kill may come
// in the middle of a write) and flushes every seventh, and reports each record's number on
// descriptor 3 once Append has returned.
TEST(AuditCrash, ChildJobAppendAndReport) {
  auto args = testing::ChildJobArgs("append-and-report");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  Log log;
  if (!log.Bind((*args)[0]).ok()) ::_exit(1);
  for (uint64_t seq = 0;; ++seq) {
    // Records 9, 19, 29 and so on carry 200000 characters, the others 40.
    json::Value data = {{"i", seq}, {"text", std::string(seq % 10 == 9 ? 200000 : 40, 'x')}};
    if (!log.Append("step", data).ok()) ::_exit(2);
    if (seq % 7 == 6 && !log.Flush().ok()) ::_exit(3);
    // Sent after Append has succeeded, so a number that the parent reads stands for a record
    // already written. Eight bytes go into a pipe in one piece, so a kill cannot leave half a
    // number.
    if (::write(3, &seq, sizeof seq) != sizeof seq) ::_exit(4);
  }
}

// A writer killed with -9 at a random point loses no record whose append returned, and leaves
// a log that verifies (an incomplete last line is cut at the next binding).
TEST(AuditCrash, KilledWriterLeavesAVerifyingLogWithEveryRecordWritten) {
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    testing::TempDir tmp;
    const std::string session = (tmp.path() / "s.jsonl").string();
    int reports[2];
    // The parent closes its copy of the writing end after the start. Otherwise the draining loop
    // below would never see the end of the pipe.
    ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
    const pid_t child = testing::StartChildJob(
        {"AuditCrash.ChildJobAppendAndReport", "append-and-report", {session}, reports[1]});
    ::close(reports[1]);
    ASSERT_GT(child, 0);
    uint64_t last = 0;
    // Waits for the first number, so the kill cannot come before the log is bound and holds a
    // record.
    ASSERT_EQ(::read(reports[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    // Up to 19999 microseconds more, to let the kill fall at a different point of the writing in
    // each run.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_TRUE(testing::WaitChild(child, &status));
    // Death by signal is required: an exit with code 1 to 4 means that a step of the writer failed
    // before the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
    // Reads the numbers still in the pipe until its end. They were sent in rising order, so the
    // last one read is the highest reported.
    for (uint64_t seq; ::read(reports[0], &seq, sizeof seq) == sizeof seq;) last = seq;
    ::close(reports[0]);

    int fd = ::open((session + ".auditlog").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Validated before Bind, while an incomplete last line is still in the file; `next` is the
    // number of whole records before it.
    auto valid = ValidateFile(fd, "s.jsonl");
    ::close(fd);
    ASSERT_TRUE(valid.ok()) << valid.error().Text();
    // Records count from 0, so with number 41 reported there must be at least 42. There may be
    // more, as the kill can come between an append and its report.
    EXPECT_GT(valid->next, last);
    Log log;
    ASSERT_TRUE(log.Bind(session).ok());
    auto snap = log.Snapshot();
    ASSERT_TRUE(snap.ok()) << snap.error().Text();
    // Bind must keep exactly the records that the validation counted, neither cutting a whole one
    // nor taking in the torn one.
    ASSERT_EQ(snap->second.size(), valid->next);
    // Compares the number stored inside each record with its place, which would reveal a record
    // that was lost, doubled or moved.
    for (uint64_t seq = 0; seq <= last; ++seq) {
      ASSERT_EQ(json::Parse(snap->second[seq].Data)->at("i").get<uint64_t>(), seq);
    }
    EXPECT_EQ(RunCommand("python3 " + VerifyScript() + " " + session + ".auditlog"),
              "ok " + std::to_string(valid->next) + "\n");
  }
}

}  // namespace
}  // namespace vusk::sessionaudit
