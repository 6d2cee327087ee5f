/*
 * Checks the metadata file, session identifiers and titles against real files in a temporary
 * directory. The file tests save through SaveMeta or write the JSON by hand, then compare exact
 * bytes, decoded fields or error text. Together they pin the stored format, so a change of key
 * order, indentation, escaping or time format shows up here. Each test that touches files makes
 * its own directory, so none depends on another having run.
 */
#include "internal/acp/session_meta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/acp/conn.h"
#include "tests/support/temp_dir.h"

namespace vusk::acp {
namespace {

Timestamp At(std::string_view rfc3339) { return ParseTimestamp(rfc3339).value(); }

TEST(SessionMeta, WritesThePrivateIndentedFileAndReadsItBack) {
  vusk::testing::TempDir dir;
  const std::string conv = (dir / "sessions/abc.jsonl").string();
  // The identifier and the update time are left unset, so the expected "abc" comes from the file
  // name and updatedAt repeats createdAt.
  SessionMeta meta{.Cwd = "/work/case", .Model = "deep/v3", .EffortOverride = "", .Title = "合同 <审查>",
                   .CreatedAt = At("2026-12-27T03:00:00.120Z")};
  ASSERT_TRUE(SaveMeta(conv, meta).ok());
  // The comparison is byte for byte: keys in the order SaveMeta adds them, '<' and '>' written as
  // escapes, and the fraction .120 shortened to .12.
  EXPECT_EQ(dir.Read("sessions/abc.acp.json"),
            "{\n"
            "  \"sessionId\": \"abc\",\n"
            "  \"cwd\": \"/work/case\",\n"
            "  \"model\": \"deep/v3\",\n"
            "  \"effortOverride\": \"\",\n"
            "  \"title\": \"合同 \\u003c审查\\u003e\",\n"
            "  \"createdAt\": \"2026-12-27T03:00:00.12Z\",\n"
            "  \"updatedAt\": \"2026-12-27T03:00:00.12Z\"\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sessions/abc.acp.json").c_str(), &st), 0);
  // The record holds a working directory and a title, so neither group nor others may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadMeta(conv);
  ASSERT_TRUE(back.ok() && back->has_value()) << (back.ok() ? "none" : back.error().Text());
  EXPECT_EQ((*back)->SessionID, "abc");
  // An empty override must come back as set and empty, not as missing.
  EXPECT_EQ((*back)->EffortOverride, std::optional<std::string>(""));
  EXPECT_EQ((*back)->Title, "合同 <审查>");
  EXPECT_EQ((*back)->UpdatedAt, At("2026-12-27T03:00:00.12Z"));
  // No override and no model: both keys are left out, and read back as absent.
  ASSERT_TRUE(SaveMeta(conv, {.SessionID = "abc", .Cwd = "/w"}).ok());
  EXPECT_EQ(dir.Read("sessions/abc.acp.json").find("effortOverride"), std::string::npos);
  EXPECT_FALSE(LoadMeta(conv).value()->EffortOverride.has_value());
  // Only the file itself is left behind: no temporary file survives.
  size_t entries = 0;
  // The conversation file itself was never created, so after two saves the metadata file is the
  // one entry expected.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "sessions")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SessionMeta, ReadingRefusesWhatIsNotAPlainMetadataFile) {
  vusk::testing::TempDir dir;
  dir.Write("secret.txt", "{\"sessionId\":\"stolen\"}");
  const std::string conv = (dir / "s.jsonl").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error_part;  // nullptr: no record and no error
  };
  const std::string meta = (dir / "s.acp.json").string();
  // Nothing ever writes to the FIFO, so a plain blocking open for reading would hang the test;
  // LoadMeta has to return an error instead. The last three cases reach the decoder and fail
  // there.
  const Case cases[] = {
      {"missing", [] {}, nullptr},
      {"link", [&] { std::filesystem::create_symlink(dir / "secret.txt", meta); }, "a link, not followed"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0); }, "FIFO"},
      {"not json", [&] { dir.Write("s.acp.json", "{"); }, "decode ACP session metadata "},
      {"wrong type", [&] { dir.Write("s.acp.json", R"({"cwd":5})"); }, "decode ACP session metadata "},
      {"bad time", [&] { dir.Write("s.acp.json", R"({"createdAt":"yesterday"})"); }, "decode ACP session metadata "},
  };
  for (const Case& c : cases) {
    // Removes what the previous case left at the path. For a symbolic link this deletes the link
    // and not its target, so secret.txt lasts until the check near the end.
    std::filesystem::remove(meta);
    // An ASSERT inside a case's lambda returns only from that lambda, so the checks below still
    // run after a failed setup.
    c.make();
    auto got = LoadMeta(conv);
    if (c.error_part == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_FALSE(got->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().Text().find(c.error_part), std::string::npos) << c.name << ": " << got.error().Text();
  }
  // Unknown keys are ignored.
  std::filesystem::remove(meta);
  dir.Write("s.acp.json", R"({"sessionId":"s","extra":[1],"cwd":"/c"})");
  EXPECT_EQ(LoadMeta(conv).value()->Cwd, "/c");
  // A link where the file goes is replaced, and its target left alone.
  std::filesystem::remove(meta);
  // Loading refuses a link, but saving succeeds: the link gives way to a regular file and the text
  // behind it stays unchanged.
  std::filesystem::create_symlink(dir / "secret.txt", meta);
  ASSERT_TRUE(SaveMeta(conv, {.Cwd = "/c"}).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(meta));
  EXPECT_EQ(dir.Read("secret.txt"), "{\"sessionId\":\"stolen\"}");
  // With no conversation path there is nowhere to write, and that counts as success.
  EXPECT_TRUE(SaveMeta("", {}).ok());
}

TEST(SessionMeta, OpenedSessionFillsGaps) {
  vusk::testing::TempDir dir;
  const std::string conv = dir.Write("id1.jsonl", "{}\n").string();
  // The first message is only blanks and gives no preview, so the title has to come from the
  // second, its line break turned into a space.
  std::vector<provider::Message> history = {{.Role = provider::kRoleUser, .Content = "  "},
                                            {.Role = provider::kRoleUser, .Content = "起草\n答辩状"}};
  SessionMeta fresh = MetadataForLoadedSession(conv, "id1", "/now", history);
  EXPECT_EQ(fresh.SessionID, "id1");
  EXPECT_EQ(fresh.Cwd, "/now");
  EXPECT_EQ(fresh.Title, "起草 答辩状");
  struct stat st {};
  ASSERT_EQ(::stat(conv.c_str(), &st), 0);
  // With no stored record, both times are expected to equal the conversation file's modification
  // time, down to the nanosecond.
  const Timestamp mtime{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), 0};
  EXPECT_EQ(fresh.CreatedAt, mtime);
  EXPECT_EQ(fresh.UpdatedAt, mtime);
  // Now a record exists: its title beats the history and its creation time beats the file's, while
  // the caller's directory still replaces "/then".
  ASSERT_TRUE(SaveMeta(conv, {.Cwd = "/then", .Title = "kept", .CreatedAt = At("2026-01-02T03:04:05Z")}).ok());
  SessionMeta stored = MetadataForLoadedSession(conv, "id1", "/now", history);
  EXPECT_EQ(stored.Cwd, "/now");
  EXPECT_EQ(stored.Title, "kept");
  EXPECT_EQ(stored.CreatedAt, At("2026-01-02T03:04:05Z"));
  // An empty directory from the caller leaves the stored one in place.
  EXPECT_EQ(MetadataForLoadedSession(conv, "id1", "", history).Cwd, "/then");
}

// A stored record whose times lie where the clock cannot reach (the reference's years 0001 to
// 9999, its offsets) loads, and saved again is the same file byte for byte.
TEST(SessionMeta, FarTimesLoadAndWriteBackAsStored) {
  vusk::testing::TempDir dir;
  const std::string conv = (dir / "s.jsonl").string();
  // The pairs cover nine-digit fractions, offsets other than Z, and 2262-04-12, which lies just
  // past what a signed 64-bit count of nanoseconds since 1970 can hold.
  for (const auto& [created, updated] : std::vector<std::pair<std::string, std::string>>{
           {"0001-01-01T00:00:00.000000001Z", "9999-12-31T23:59:59.999999999Z"},
           {"1500-06-30T12:00:00+08:00", "9999-12-31T23:59:59-01:00"},
           {"2026-12-27T11:00:00.5+08:00", "2262-04-12T00:00:00Z"}}) {
    SCOPED_TRACE(created + " " + updated);
    // The text must have exactly the layout SaveMeta produces, with the model and override keys
    // left out because they are unset; otherwise the final comparison would fail for reasons
    // unrelated to times.
    const std::string text = "{\n  \"sessionId\": \"s\",\n  \"cwd\": \"/w\",\n  \"title\": \"合同期限\",\n"
                             "  \"createdAt\": \"" + created + "\",\n  \"updatedAt\": \"" + updated + "\"\n}\n";
    dir.Write("s.acp.json", text);
    auto meta = LoadMeta(conv);
    ASSERT_TRUE(meta.ok() && meta->has_value()) << (meta.ok() ? "none" : meta.error().Text());
    // Each pair is in ascending order, so a time that wrapped round or lost its year while loading
    // is likely to break this.
    EXPECT_LT((*meta)->CreatedAt, (*meta)->UpdatedAt);
    ASSERT_TRUE(SaveMeta(conv, **meta).ok());
    EXPECT_EQ(dir.Read("s.acp.json"), text);
  }
}

TEST(SessionIDs, PathsAndChecks) {
  struct PathCase {
    const char* conv;
    const char* meta;
    const char* id;
  };
  // Covers a path without an extension, a dot that belongs to the directory, and a name with two
  // dots, of which only the last starts the extension.
  const PathCase paths[] = {
      {"/d/abc.jsonl", "/d/abc.acp.json", "abc"},
      {"/d/noext", "/d/noext.acp.json", "noext"},
      {"/d.x/abc", "/d.x/abc.acp.json", "abc"},
      {"/d/a.b.jsonl", "/d/a.b.acp.json", "a.b"},
      {"", "", ""},
  };
  for (const PathCase& c : paths) {
    EXPECT_EQ(MetaPath(c.conv), c.meta) << c.conv;
    EXPECT_EQ(SessionIDFromTranscript(c.conv), c.id) << c.conv;
  }
  struct IDCase {
    const char* id;
    const char* error;  // nullptr: accepted
  };
  // Blank identifiers are reported as missing, while blanks around a real one make it invalid;
  // nothing is trimmed and then accepted.
  const IDCase ids[] = {
      {"0f8c2a4e-1b2c-4d3e-8f00-123456789abc", nullptr},
      {"Old_session.v2", nullptr},
      {"", "session/load: missing sessionId"},
      {" \t", "session/load: missing sessionId"},
      {" abc", "session/load: invalid sessionId"},
      {"abc ", "session/load: invalid sessionId"},
      {".", "session/load: invalid sessionId"},
      {"..", "session/load: invalid sessionId"},
      {"../x", "session/load: invalid sessionId"},
      {"a b", "session/load: invalid sessionId"},
      {"案件", "session/load: invalid sessionId"},
  };
  for (const IDCase& c : ids) {
    Status s = ValidateSessionID("session/load", c.id);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.id;
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.id;
    EXPECT_EQ(s.error().Text(), c.error);
    // The error must carry an RPCError, since a client sees the code as well as the text.
    ASSERT_NE(s.error().Find<RPCError>(), nullptr);
    EXPECT_EQ(s.error().Find<RPCError>()->Code, kErrInvalidParams);
  }
}

TEST(SessionIDs, NewOnesAreLowerCaseVersionFourUUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewSessionID().value();
    ASSERT_EQ(id.size(), 36u);
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
    for (size_t p : {8, 13, 18, 23}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // Position 19 is the high digit of byte 8, whose top two bits are fixed at 10, leaving 8, 9, a
    // or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // Generated identifiers must also pass the check applied to those a client sends.
    EXPECT_TRUE(ValidateSessionID("x", id).ok());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Titles, PreviewsCollapseSpaceAndCut) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Eighty characters stay whole and 81 are cut to 77 plus dots. The repeated three-byte character
  // shows that characters are counted, not bytes: 81 of them take 243 bytes and the cut falls
  // after 231.
  const Case cases[] = {
      {"  short\ttitle\n\nhere ", "short title here"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(77, 'a') + "..."},
      {[] { std::string s; for (int i = 0; i < 81; ++i) s += "案"; return s; }(),
       [] { std::string s; for (int i = 0; i < 77; ++i) s += "案"; return s + "..."; }()},
      {"", ""},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(PreviewTitle(c.text), c.want) << c.text;
  // An assistant message is never used as a title, even when it is the only one.
  EXPECT_EQ(TitleFromHistory({{.Role = provider::kRoleAssistant, .Content = "no"}}), "");
}

}  // namespace
}  // namespace vusk::acp
