/*
 * Exercises a file-backed record store through its public calls: Open checks a path and a spec,
 * Apply and ApplyIfRevision turn a batch of mutations into one new revision of a JSON file, and
 * Get and Snapshot read it back. The tests share a fixture that supplies a directory, the file's
 * path and an opened store; many of them write the file's text by hand first, then compare
 * results, exact error texts and the bytes on disk. The exact texts matter, since a reworded
 * message or a changed indent fails here. Two tests count validator calls to pin down when stored
 * records are checked again, and two use hooks, a lowered size limit and a callback before
 * publication, to reach states that ordinary calls don't.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "internal/domainstore/domainstore.h"
#include "internal/domainstore/private_files.h"
#include "internal/domainstore/store_test_support.h"

namespace vusk::domainstore {
namespace {

namespace fs = std::filesystem;
using testing::CaseSpec;
using testing::DomainDir;
using testing::ModeOf;

// Builds the smallest record the "cases" validator accepts in these tests: one without "title" is
// refused with "title is required".
json::Value Titled(const std::string& title) { return json::Value{{"title", title}}; }

using DomainStoreTest = DomainDir;

// A store opened on a path with no file behaves like one holding the declared tables, empty, at
// revision 0. The version comes from the spec, as there is no file to take it from.
TEST_F(DomainStoreTest, MissingFileReadsAsEmptyDomainAndCreatesNothing) {
  Store store = OpenStore();
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  EXPECT_EQ(snap->Domain, "legal_case");
  EXPECT_EQ(snap->Version, 1);
  EXPECT_EQ(snap->Revision, 0u);
  ASSERT_EQ(snap->Tables.size(), 2u);
  EXPECT_TRUE(snap->Tables.at("cases").empty());
  EXPECT_TRUE(snap->Tables.at("notes").empty());
  json::Value target;
  auto found = store.Get("cases", "a", &target);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  // Checked last, after Open, Snapshot and Get have run, so a file left behind by any of the three
  // would show.
  EXPECT_TRUE(fs::is_empty(dir_)) << "reads must not create the file or its lock";
}

TEST_F(DomainStoreTest, WritesTheDocumentByteForByte) {
  Store store = OpenStore();
  json::Value rec = {{"title", "<x> & y\u2028"}, {"n", 1}, {"tags", json::Value::array()},
                     {"meta", json::Value::object()}};
  auto rev = store.Apply({Mutation::Put("cases", "a", rec)});
  ASSERT_TRUE(rev.ok()) << rev.error().Text();
  EXPECT_EQ(*rev, 1u);
  EXPECT_EQ(ReadFile(),
            "{\n"
            "  \"format\": \"halvane-domain-json-v1\",\n"
            "  \"domain\": \"legal_case\",\n"
            "  \"version\": 1,\n"
            "  \"revision\": 1,\n"
            "  \"tables\": {\n"
            "    \"cases\": {\n"
            "      \"a\": {\n"
            "        \"title\": \"\\u003cx\\u003e \\u0026 y\\u2028\",\n"
            "        \"n\": 1,\n"
            "        \"tags\": [],\n"
            "        \"meta\": {}\n"
            "      }\n"
            "    },\n"
            "    \"notes\": {}\n"
            "  }\n"
            "}\n");
  // The data file and its lock file are open to the owner alone, and so is the directory. No
  // temporary file may remain once Apply has returned.
  EXPECT_EQ(ModeOf(FilePath()), 0600u);
  EXPECT_EQ(ModeOf(FilePath() + ".lock"), 0600u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(testing::TempFilesIn(dir_), 0);

  json::Value got;
  // The escapes are a matter of spelling: decoding the stored text gives back a value equal to the
  // one put in.
  auto found = store.Get("cases", "a", &got);
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ(got, rec);
}

// Whether a batch is a change is judged by its net result, not by the number of mutations in it. A
// batch that ends where it began returns the current revision and leaves the file alone.
TEST_F(DomainStoreTest, ChangesThatChangeNothingKeepRevisionAndFile) {
  Store store = OpenStore();
  ASSERT_TRUE(store.Apply({Mutation::Put("cases", "a", Titled("one"))}).ok());
  const std::string before = ReadFile();
  struct stat st_before;
  ASSERT_EQ(stat(FilePath().c_str(), &st_before), 0);

  // The third batch adds "b" and removes it again; the last one overwrites "a" with "other" and
  // then restores "one". Both pass through a different state, so comparing after each mutation
  // would wrongly count them as changes.
  const std::vector<std::vector<Mutation>> batches = {
      {},
      {Mutation::Put("cases", "a", Titled("one"))},
      {Mutation::Put("cases", "b", Titled("two")), Mutation::Delete("cases", "b")},
      {Mutation::Delete("notes", "missing")},
      {Mutation::Put("cases", "a", Titled("other")), Mutation::Put("cases", "a", Titled("one"))},
  };
  for (size_t i = 0; i < batches.size(); ++i) {
    auto rev = store.Apply(batches[i]);
    ASSERT_TRUE(rev.ok()) << i << ": " << rev.error().Text();
    EXPECT_EQ(*rev, 1u) << "batch " << i;
  }
  struct stat st_after;
  ASSERT_EQ(stat(FilePath().c_str(), &st_after), 0);
  EXPECT_EQ(ReadFile(), before);
  // Equal bytes alone would not prove that nothing was written, because a rewrite could produce
  // the same text. Replacing the file through a rename would give it another inode, and writing in
  // place would move its modification time.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "the file was replaced";
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
}

TEST_F(DomainStoreTest, RevisionConflictIsReportedWithBothRevisions) {
  Store store = OpenStore();
  // A store with no file counts as revision 0, so expecting 0 means "create the first revision".
  auto first = store.ApplyIfRevision(0, {Mutation::Put("cases", "a", Titled("one"))});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, 1u);

  // The expectation of 0 is stale now that the first call has moved the store to 1, so the batch
  // is refused although its record is valid.
  auto second = store.ApplyIfRevision(0, {Mutation::Put("cases", "a", Titled("two"))});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "domain revision conflict: expected 0, current 1");
  // Callers can recognise a conflict in three ways besides the text: by the code, by the cause,
  // and by the typed detail. The detail carries both numbers, so a caller can retry from the
  // current revision without parsing the message.
  EXPECT_TRUE(second.error().Has(kRevisionConflictCode));
  EXPECT_EQ(second.error().Cause()->Text(), ErrRevisionConflict().Text());
  const auto* detail = second.error().Find<RevisionConflictDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->expected, 0u);
  EXPECT_EQ(detail->current, 1u);

  json::Value got;
  ASSERT_TRUE(store.Get("cases", "a", &got).ok());
  EXPECT_EQ(got["title"], "one");
  // Passing the revision reported as current succeeds, which shows that the refused call left the
  // store usable and didn't use up a number.
  auto third = store.ApplyIfRevision(1, {Mutation::Put("cases", "a", Titled("two"))});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, 2u);
}

// A batch is applied as a whole or not at all. The error names the first failing mutation by its
// index, counted from 0.
TEST_F(DomainStoreTest, FailingBatchWritesNothing) {
  Store store = OpenStore();
  ASSERT_TRUE(store.Apply({Mutation::Put("cases", "a", Titled("one"))}).ok());
  const std::string before = ReadFile();
  // In the first case mutations 0 and 1 are valid and mutation 2 names an undeclared table, so a
  // store that wrote as it went would leave "b" added and "a" gone. The third case does the same
  // with a valid delete before a null record. Operation names are matched exactly: "PUT" is not
  // accepted.
  struct Case {
    std::vector<Mutation> batch;
    std::string want;
  } cases[] = {
      {{Mutation::Put("cases", "b", Titled("x")),
        Mutation::Delete("cases", "a"), Mutation::Put("nope", "c", Titled("y"))},
       "mutation 2: domain \"legal_case\" declares no table \"nope\""},
      {{Mutation::Put("cases", "   ", Titled("x"))}, "mutation 0: record key is required"},
      {{Mutation::Delete("cases", "a"), Mutation::Put("notes", "n", nullptr)},
       "mutation 1: null records are not supported"},
      {{Mutation::Put("cases", "b", json::Value{{"name", "no title"}})},
       "mutation 0: invalid cases/b: title is required"},
      {{Mutation{"PUT", "cases", "b", Titled("x")}}, "mutation 0: unsupported operation \"PUT\""},
      {{Mutation::Put("notes", "n", json::Value{{"x", std::nan("")}})},
       "mutation 0: encode record: json: unsupported value: NaN"},
      {{Mutation::Put("notes", "n", json::Raw("{bad"))},
       "mutation 0: encode record: invalid character 'b' looking for beginning of object key "
       "string"},
      {{Mutation::Put("notes", std::string("\xff"), 1)}, "mutation 0: record key is invalid or too long"},
  };
  for (const auto& c : cases) {
    auto rev = store.Apply(c.batch);
    ASSERT_FALSE(rev.ok()) << c.want;
    EXPECT_EQ(rev.error().Text(), c.want);
    // Compared inside the loop, so that a stray write is tied to the batch that made it.
    EXPECT_EQ(ReadFile(), before) << c.want;
  }
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap.ok());
  // Still the revision of the first put: refused batches consume no revision numbers.
  EXPECT_EQ(snap->Revision, 1u);
}

TEST_F(DomainStoreTest, RecordKeysAreKeptAsGivenWithinTheLimit) {
  Store store = OpenStore();
  std::string key512, key513;
  // 256 turns give 128 Chinese and 128 ASCII characters; doubling the string makes 512 code
  // points. In UTF-8 that is 2 * (128 * 3 + 128) = 1024 bytes, so a limit counted in bytes would
  // refuse this key.
  for (int i = 0; i < 256; ++i) key512 += i % 2 == 0 ? "案" : "k";
  key512 += key512;  // 512 code points, mixed ASCII and Chinese
  key513 = key512 + "x";
  ASSERT_TRUE(store.Apply({Mutation::Put("notes", key512, 1)}).ok());
  auto too_long = store.Apply({Mutation::Put("notes", key513, 1)});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Text(), "mutation 0: record key is invalid or too long");
  // U+3000 is the ideographic space. A key of nothing but whitespace is blank even when the
  // whitespace isn't ASCII.
  auto blank = store.Apply({Mutation::Put("notes", "\u3000 \t", 1)});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Text(), "mutation 0: record key is required");
  // Blankness is tested without trimming what is stored: the key keeps both its spaces, as the
  // snapshot below shows.
  ASSERT_TRUE(store.Apply({Mutation::Put("notes", " a ", 2)}).ok());

  auto snap = store.Snapshot();
  ASSERT_TRUE(snap.ok());
  const auto& notes = snap->Tables.at("notes");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Key, " a ");
  EXPECT_EQ(notes[1].Key, key512);
}

// Keys are ordered by their raw bytes, with no locale or numeric sense: "10" (0x31) comes before
// "9" (0x39), then "B" (0x42), "a" (0x61) and the Chinese character, whose first UTF-8 byte is
// 0xE6.
TEST_F(DomainStoreTest, SnapshotOrdersKeysByBytes) {
  Store store = OpenStore();
  ASSERT_TRUE(store.Apply({Mutation::Put("notes", "a", 1), Mutation::Put("notes", "B", 2),
                           Mutation::Put("notes", "9", 3), Mutation::Put("notes", "10", 4),
                           Mutation::Put("notes", "案", 5)})
                  .ok());
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap.ok());
  std::vector<std::string> keys;
  for (const auto& r : snap->Tables.at("notes")) keys.push_back(r.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "9", "B", "a", "案"}));
  // The first row is "10", which was put with the value 4. Values in a snapshot are JSON text,
  // hence the string "4".
  EXPECT_EQ(snap->Tables.at("notes")[0].Value, "4");
}

// An empty object is a real record, distinct from null, which Apply refuses. Whether it is
// acceptable is left to the table's validator.
TEST_F(DomainStoreTest, EmptyObjectIsStoredWhenTheValidatorAcceptsIt) {
  Store store = OpenStore();
  auto rev = store.Apply({Mutation::Put("notes", "e", json::Value::object())});
  ASSERT_TRUE(rev.ok());
  json::Value got;
  ASSERT_TRUE(*store.Get("notes", "e", &got));
  EXPECT_EQ(got, json::Value::object());
}

TEST_F(DomainStoreTest, StoredRecordTextSurvivesRewrites) {
  // Number spellings, member order and escapes of stored records are kept.
  tmp_.Write("领域数据/case.json",
             "{\"format\":\"halvane-domain-json-v1\",\"domain\":\"legal_case\",\"version\":1,"
             "\"revision\":7,\"tables\":{\"cases\":{},\"notes\":{\"n\":{\"z\":1.0,\"a\":1e2,"
             "\"s\":\"\\u00e9<\"}}}}");
  // The file starts at revision 7, so a change to a different record "m" gives 8 and forces "n" to
  // be written out again without being touched itself.
  Store store = OpenStore();
  auto rev = store.Apply({Mutation::Put("notes", "m", json::Value{{"b", 1}})});
  ASSERT_TRUE(rev.ok()) << rev.error().Text();
  EXPECT_EQ(*rev, 8u);
  const std::string text = ReadFile();
  EXPECT_NE(text.find("\"n\": {\n        \"z\": 1.0,\n        \"a\": 1e2,\n        \"s\": "
                      "\"\\u00e9\\u003c\"\n      }"),
            std::string::npos)
      << text;
  // 1 is not 1.0: a put of the integer is a change.
  auto changed = store.Apply({Mutation::Put("notes", "n", json::Value{{"z", 1}, {"a", 1e2}})});
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 9u);
}

TEST_F(DomainStoreTest, GetChecksTableAndTarget) {
  Store store = OpenStore();
  // Raw text goes in without passing through a json::Value, which is how a record with a repeated
  // member can reach the file.
  ASSERT_TRUE(store.Apply({Mutation::Put("notes", "n", json::Raw("{\"a\":1,\"a\":2}"))}).ok());
  json::Value got;
  auto found = store.Get("notes", "n", &got);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(got["a"], 2) << "a repeated member keeps its last value";
  auto no_table = store.Get("other", "n", &got);
  ASSERT_FALSE(no_table.ok());
  EXPECT_EQ(no_table.error().Text(), "domain \"legal_case\" declares no table \"other\"");
  // The target is looked at once there is a record to decode: null is an error for the existing
  // "n", but a plain "not found" for "zz" below. The table name is checked in either case.
  auto nil = store.Get("notes", "n", nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Text(), "decode target is nil");
  auto absent = store.Get("notes", "zz", nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
}

TEST_F(DomainStoreTest, SizeLimitCountsTheWholeFile) {
  Store store = OpenStore();
  // Find the size of the file with one note of 100 bytes, then allow exactly that much.
  ASSERT_TRUE(store.Apply({Mutation::Put("notes", "n", std::string(100, 'x'))}).ok());
  // This size is taken at revision 1. The later writes are revisions 2 and 3, still one digit
  // long, so a note of 100 bytes gives a file of exactly this size again.
  const size_t size = ReadFile().size();
  ASSERT_TRUE(store.Apply({Mutation::Put("notes", "n", std::string(99, 'x'))}).ok());
  SetDomainSizeLimitForTesting(size);
  // Uses EXPECT rather than ASSERT, because an early return here would skip the line that puts the
  // limit back.
  auto at_limit = store.Apply({Mutation::Put("notes", "n", std::string(100, 'y'))});
  EXPECT_TRUE(at_limit.ok());
  const std::string before = ReadFile();
  // One byte more in the note makes the file one byte too long, so the limit itself is allowed and
  // limit + 1 is not.
  auto over = store.Apply({Mutation::Put("notes", "n", std::string(101, 'y'))});
  // The limit is set by a free function, not on this store, so it is restored before the
  // assertions that can end the test.
  SetDomainSizeLimitForTesting(kMaxDomainBytes);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "domain \"legal_case\" exceeds the " + std::to_string(size) +
                                     " byte safety limit");
  EXPECT_EQ(ReadFile(), before);
}

TEST_F(DomainStoreTest, OversizedFileIsRefusedBeforeReading) {
  // A sparse file just over the limit: refused by its size alone.
  std::string path = FilePath();
  // The file has to exist before resize_file can extend it. The relative name given here and
  // FilePath() must lead to the same file, as they must wherever a test writes the file by hand.
  tmp_.Write("领域数据/case.json", "{");
  fs::resize_file(path, kMaxDomainBytes + 1);
  auto store = Open(path, CaseSpec());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().Text(), "domain \"legal_case\" medium size is invalid");
}

// The start of a valid document at revision 3. It ends in a comma, so a case appends its next
// member directly; the case that wants no further member cuts off that last character.
const char kHead[] =
    "{\"format\":\"halvane-domain-json-v1\",\"domain\":\"legal_case\",\"version\":1,"
    "\"revision\":3,";

// Each content breaks one rule, or two where the order of the checks matters. The file with both a
// wrong format and no tables is reported as an identity mismatch, and the one with an unknown
// field "x" and no tables as an unknown field. The highest uint64 is refused as a revision because
// nothing could follow it.
TEST_F(DomainStoreTest, ReadingRefusesDamagedFiles) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "domain \"legal_case\" medium size is invalid"},
      {std::string(kHead) + "\"tables\":{\"cases\":{},\"notes\":{}},\"extra\":1}",
       "malformed domain \"legal_case\": json: unknown field \"extra\""},
      {std::string(kHead) + "\"tables\":{\"cases\":{},\"notes\":{}}}\n{}",
       "malformed domain \"legal_case\": trailing data"},
      {std::string(kHead) + "\"tables\":{\"cases\":{},\"notes\":{}}", 
       "malformed domain \"legal_case\": unexpected end of JSON input"},
      {"{\"format\":\"halvane-domain-json-v1\",\"domain\":\"legal_case\",\"version\":2,"
       "\"revision\":3,\"tables\":{\"cases\":{},\"notes\":{}}}",
       "domain \"legal_case\" version mismatch: stored 2, expected 1"},
      {"{\"format\":\"v0\",\"domain\":\"other\",\"version\":1,\"revision\":3,\"tables\":{}}",
       "domain identity mismatch: got \"v0\"/\"other\""},
      {"{\"format\":\"halvane-domain-json-v1\",\"domain\":\"legal_case\",\"version\":1,"
       "\"revision\":18446744073709551615,\"tables\":{\"cases\":{},\"notes\":{}}}",
       "domain \"legal_case\" revision is exhausted"},
      {std::string(kHead) + "\"tables\":null}", "domain \"legal_case\" has no tables"},
      {std::string(kHead) + "\"x\":1}", "malformed domain \"legal_case\": json: unknown field \"x\""},
      {std::string(kHead).substr(0, std::string(kHead).size() - 1) + "}",
       "domain \"legal_case\" has no tables"},
      {std::string(kHead) + "\"tables\":{\"cases\":{},\"notes\":{},\"other\":{}}}",
       "domain \"legal_case\" contains undeclared table \"other\""},
      {std::string(kHead) + "\"tables\":{}}", "domain \"legal_case\" is missing table \"cases\""},
      {std::string(kHead) + "\"tables\":{\"cases\":null,\"notes\":{}}}",
       "domain \"legal_case\" table \"cases\" is null"},
      {std::string(kHead) + "\"tables\":{\"cases\":{\"a\":{\"name\":1}},\"notes\":{}}}",
       "invalid stored record cases/a: title is required"},
      {std::string(kHead) + "\"tables\":{\"cases\":{\" \":{\"title\":\"t\"}},\"notes\":{}}}",
       "domain \"legal_case\" table \"cases\": record key is required"},
      {std::string(kHead) + "\"tables\":{\"cases\":[],\"notes\":{}}}",
       "malformed domain \"legal_case\": json: cannot unmarshal array into field tables of type "
       "map"},
      {"{\"format\":\"halvane-domain-json-v1\",\"domain\":\"legal_case\",\"version\":1.5,"
       "\"revision\":3,\"tables\":{\"cases\":{},\"notes\":{}}}",
       "malformed domain \"legal_case\": json: cannot unmarshal number 1.5 into field version of "
       "type int64"},
      // The whole text's syntax is judged before any field's meaning.
      {std::string(kHead) + "\"x\":1,\"tables\":{\"cases\":{\"a\":{\"title\":\"t\",}},\"notes\":{}}}",
       "malformed domain \"legal_case\": invalid character '}' looking for beginning of object key string"},
      {std::string(kHead) + "\"tables\":{\"cases\":{},\"notes\":{\"n\":\"a\x01\"}}}",
       "malformed domain \"legal_case\": invalid character '\\x01' in string literal"},
      // Nesting counts from the document's top: a record three levels down may nest 9,997 deep.
      {std::string(kHead) + "\"tables\":{\"cases\":{},\"notes\":{\"n\":" + std::string(9998, '[') +
           std::string(9998, ']') + "}}}",
       "malformed domain \"legal_case\": exceeded max depth"},
  };
  for (const auto& c : cases) {
    tmp_.Write("领域数据/case.json", c.content);
    // The refusal comes from Open itself, so a damaged file doesn't wait for the first read to be
    // noticed.
    auto store = Open(FilePath(), CaseSpec());
    ASSERT_FALSE(store.ok()) << c.want;
    EXPECT_EQ(store.error().Text(), c.want);
  }
}

// A read that finds the very bytes it checked before does not decode and check them again;
// any change, even one of the same size written in place, is read and checked afresh.
TEST_F(DomainStoreTest, UnchangedBytesAreNotCheckedTwiceButEveryChangeIs) {
  // The validator captures this counter by reference, so it is declared before the store and
  // outlives it.
  int checks = 0;
  Spec spec = CaseSpec();
  spec.Tables["cases"] = [&checks](const std::string& key, std::string_view record) -> Status {
    ++checks;
    return testing::ValidateCase(key, record);
  };
  const std::string good = std::string(kHead) + "\"tables\":{\"cases\":{\"a\":{\"title\":\"t1\"}},\"notes\":{}}}";
  tmp_.Write("领域数据/case.json", good);
  Store store = OpenStore(spec);
  // Open has already checked the single stored record; the Snapshot that follows finds the same
  // bytes and adds nothing.
  EXPECT_EQ(checks, 1);
  ASSERT_TRUE(store.Snapshot().ok());
  EXPECT_EQ(checks, 1);
  // Same size, another title: read again.
  std::string other = good;
  // "t1" and "t2" are equally long, and the stream below opens the file for both reading and
  // writing, which doesn't truncate it. Size and inode therefore stay the same, and a store that
  // compared just those would miss the edit.
  other.replace(other.find("t1"), 2, "t2");
  { std::ofstream(FilePath(), std::ios::binary | std::ios::in | std::ios::out) << other; }
  auto changed = store.Snapshot();
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(changed->Tables["cases"][0].Value, "{\"title\":\"t2\"}");
  // A damaged record is refused, however often the good one was read before.
  std::string bad = good;
  // Swapping two letters keeps the length but leaves the record without a "title", which the
  // validator requires.
  bad.replace(bad.find("\"title\""), 7, "\"titel\"");
  tmp_.Write("领域数据/case.json", bad);
  auto refused = store.Snapshot();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "invalid stored record cases/a: title is required");
  // Back to the first bytes: the same answer as the first time.
  tmp_.Write("领域数据/case.json", good);
  auto again = store.Snapshot();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Tables["cases"][0].Value, "{\"title\":\"t1\"}");
  EXPECT_EQ(again->Revision, store.Snapshot()->Revision);
}

// The document, "tables" and "notes" take up three levels, so 9997 brackets reach 10000 in total.
// One bracket more is refused as too deep by the test of damaged files.
TEST_F(DomainStoreTest, RecordsNestedToTheLimitAreRead) {
  tmp_.Write("领域数据/case.json", std::string(kHead) + "\"tables\":{\"cases\":{},\"notes\":{\"n\":" +
                                       std::string(9997, '[') + std::string(9997, ']') + "}}}");
  auto snap = OpenStore().Snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  // The value is the record's text: 9997 opening and 9997 closing brackets, 19994 bytes.
  EXPECT_EQ(snap->Tables.at("notes")[0].Value.size(), 2u * 9997);
}

// Stores whose spec shares its checks reuse the verdict on a record across stores while the
// record's text stays the same (the whole file's, when its bytes do); a changed record is
// checked again, a refused file stays refused, and a spec without the key checks every record
// on every open as before.
TEST_F(DomainStoreTest, StoresSharingTheirChecksCheckOnlyChangedRecordsAgain) {
  int checks = 0;
  // Makes a fresh spec on each call, so what two stores have in common is the key's text, not a
  // validator object. All of these specs add to the same counter.
  const auto counting = [&checks](std::string key) {
    Spec spec = CaseSpec();
    spec.SharedCheckKey = std::move(key);
    spec.Tables["cases"] = [&checks](const std::string& k, std::string_view record) -> Status {
      ++checks;
      return testing::ValidateCase(k, record);
    };
    return spec;
  };
  const std::string good =
      std::string(kHead) + "\"tables\":{\"cases\":{\"a\":{\"title\":\"t1\"},\"b\":{\"title\":\"b\"}},\"notes\":{}}}";
  tmp_.Write("领域数据/case.json", good);
  const uint64_t first = OpenStore(counting("cases-v1")).Snapshot()->ContentID;
  // Equal content gives the same ContentID in a second store, so the ID can be compared between
  // stores opened under the same key.
  EXPECT_EQ(OpenStore(counting("cases-v1")).Snapshot()->ContentID, first);
  EXPECT_EQ(checks, 2);
  EXPECT_NE(first, 0u);
  OpenStore(counting(""));
  OpenStore(counting("other checks"));
  // The first open checked "a" and "b", and the second, with the same key, checked neither. The
  // spec without a key and the one with a different key then check both records each: 2 + 2 + 2 =
  // 6.
  EXPECT_EQ(checks, 6);

  std::string bad = good;
  bad.replace(bad.find("\"title\""), 7, "\"titel\"");
  tmp_.Write("领域数据/case.json", bad);
  // A refusal isn't remembered as a pass: the altered "a" is checked on both opens, taking the
  // count from 6 to 8, while "b" adds nothing.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Open(FilePath(), counting("cases-v1")).ok());
  EXPECT_EQ(checks, 8);

  std::string other = good;
  other.replace(other.find("t1"), 2, "t2");
  tmp_.Write("领域数据/case.json", other);
  auto changed = OpenStore(counting("cases-v1")).Snapshot();
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(changed->ContentID, first);
  EXPECT_EQ(changed->Tables["cases"][0].Value, "{\"title\":\"t2\"}");
  EXPECT_EQ(checks, 9);  // "a" only: "b" stands as it stood
}

// The stored revision is one below the highest uint64, the last value that reading accepts.
// Another change would write the number that Open refuses, so Apply fails first and the file stays
// readable.
TEST_F(DomainStoreTest, LastReadableRevisionIsNeverPassed) {
  tmp_.Write("领域数据/case.json",
             "{\"format\":\"halvane-domain-json-v1\",\"domain\":\"legal_case\",\"version\":1,"
             "\"revision\":18446744073709551614,\"tables\":{\"cases\":{},\"notes\":{}}}");
  Store store = OpenStore();
  const std::string before = ReadFile();
  auto rev = store.Apply({Mutation::Put("notes", "n", 1)});
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(rev.error().Text(), "domain \"legal_case\" revision is exhausted");
  EXPECT_EQ(ReadFile(), before);
}

TEST_F(DomainStoreTest, TopLevelKeysAreMatchedLenientlyAndLastRepeatWins) {
  tmp_.Write("领域数据/case.json",
             "{\"FORMAT\":\"halvane-domain-json-v1\",\"Domain\":\"legal_case\",\"version\":1,"
             "\"revision\":3,\"ReVision\":4,\"Tables\":{\"cases\":{\"a\":{\"title\":\"x\"}},"
             "\"notes\":{}}}  \n");
  Store store = OpenStore();
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  // "revision" and "ReVision" name the same field, so the later 4 replaces the 3. The spaces and
  // newline after the closing brace are allowed, unlike a second value, which counts as trailing
  // data.
  EXPECT_EQ(snap->Revision, 4u);
  ASSERT_EQ(snap->Tables.at("cases").size(), 1u);
  EXPECT_EQ(snap->Tables.at("cases")[0].Value, "{\"title\":\"x\"}");
}

// The stored version has to equal the spec's. Both a lower one (1 against 2) and a higher one (3
// against 2) are refused, with no upgrade on opening.
TEST_F(DomainStoreTest, VersionMustMatchBothWays) {
  {
    Store v1 = OpenStore(CaseSpec(1));
    ASSERT_TRUE(v1.Apply({Mutation::Put("notes", "n", 1)}).ok());
  }
  auto v2 = Open(FilePath(), CaseSpec(2));
  ASSERT_FALSE(v2.ok());
  EXPECT_EQ(v2.error().Text(), "domain \"legal_case\" version mismatch: stored 1, expected 2");

  std::string text = ReadFile();
  // Searches for the spelling Apply writes, with a space after the colon. The 12 is the length of
  // that text, so exactly the old member is replaced.
  text.replace(text.find("\"version\": 1"), 12, "\"version\": 3");
  tmp_.Write("领域数据/case.json", text);
  auto older = Open(FilePath(), CaseSpec(2));
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().Text(), "domain \"legal_case\" version mismatch: stored 3, expected 2");
}

TEST_F(DomainStoreTest, OpenChecksPathAndSpec) {
  auto no_validator = CaseSpec();
  no_validator.Tables["bare"] = nullptr;
  auto bad_table = CaseSpec();
  bad_table.Tables["9lives"] = testing::ValidateCase;
  auto no_tables = CaseSpec();
  no_tables.Tables.clear();
  // Copies the valid spec and changes its name alone, so that a refusal can be traced to the name.
  auto with_name = [](std::string name) {
    auto s = CaseSpec();
    s.Name = std::move(name);
    return s;
  };
  struct Case {
    std::string path;
    Spec spec;
    std::string want;
  } cases[] = {
      {" \t", CaseSpec(), "domain path is required"},
      {FilePath(), with_name(""), "invalid domain name \"\""},
      {FilePath(), with_name("red team"), "invalid domain name \"red team\""},
      {FilePath(), with_name(std::string(65, 'a')),
       "invalid domain name \"" + std::string(65, 'a') + "\""},
      {FilePath(), CaseSpec(0), "domain version must be positive"},
      {FilePath(), no_tables, "domain must declare at least one table"},
      {FilePath(), bad_table, "invalid domain table name \"9lives\""},
      {FilePath(), no_validator, "domain table \"bare\" has no validator"},
      {(dir_ / "missing/case.json").string(), CaseSpec(),
       "domain ancestor is unsafe: " + (dir_ / "missing").string()},
  };
  // No file needs to exist for these refusals. The last case has a valid spec, but the directory
  // meant to hold the file is missing, and Open reports that instead of creating it.
  for (const auto& c : cases) {
    auto store = Open(c.path, c.spec);
    ASSERT_FALSE(store.ok()) << c.want;
    EXPECT_EQ(store.error().Text(), c.want);
  }
  // Names of 64 characters and with hyphens are fine.
  EXPECT_TRUE(Open(FilePath(), with_name("red-team-" + std::string(55, 'x'))).ok());
}

// Replaces the validator in the caller's spec after opening. If the store still looked at that
// spec, the put would fail with "changed later".
TEST_F(DomainStoreTest, SpecIsCopiedAtOpen) {
  Spec spec = CaseSpec();
  Store store = OpenStore(spec);
  spec.Tables["notes"] = [](const std::string&, std::string_view) {
    return Status(Error::New("changed later"));
  };
  EXPECT_TRUE(store.Apply({Mutation::Put("notes", "n", 1)}).ok());
}

TEST_F(DomainStoreTest, ErrorAfterPublicationSaysTheChangeIsCommitted) {
  // Replace a grandparent directory but keep the file's own directory: the publication goes
  // through, and the check after it notices the move.
  fs::path parent = tmp_.path() / "g";
  fs::create_directories(parent / "d");
  auto opened = Open((parent / "d/case.json").string(), CaseSpec());
  ASSERT_TRUE(opened.ok());
  Store store = *opened;
  // The callback runs inside Apply, before the new file is put in place. It swaps "g" for a new
  // directory and moves the original "d" back into it, so the path still leads to the same "d"
  // through a different parent.
  store.SetBeforePublish([&] {
    fs::rename(parent, tmp_.path() / "g-old");
    fs::create_directory(parent);
    fs::rename(tmp_.path() / "g-old/d", parent / "d");
  });
  auto rev = store.Apply({Mutation::Put("notes", "n", 1)});
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(rev.error().Text(), "domain ancestor changed: " + parent.string() +
                                    " (change already published as revision 1)");
  // A caller must tell this failure from one that wrote nothing: the change is on disk, and the
  // detail gives its revision. Repeating an ApplyIfRevision that expected the old revision would
  // end in a conflict.
  EXPECT_TRUE(rev.error().Has(kPublishedCode));
  ASSERT_NE(rev.error().Find<PublishedDetail>(), nullptr);
  EXPECT_EQ(rev.error().Find<PublishedDetail>()->revision, 1u);
  // Reads the file through the new parent to confirm that revision 1 really was published despite
  // the error.
  EXPECT_NE(vusk::testing::ReadFile(parent / "d/case.json").find("\"revision\": 1,"),
            std::string::npos);
}

}  // namespace
}  // namespace vusk::domainstore
