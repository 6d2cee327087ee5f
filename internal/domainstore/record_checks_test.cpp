// The record checks of a large file: shared among threads for a domain that shares its checks,
// with the same verdict as checking one record after another, and what they decode handed out.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/domainstore/domainstore.h"
#include "internal/domainstore/store_test_support.h"

namespace vusk::domainstore {
namespace {

using testing::CaseSpec;

constexpr int kRecords = 3000;

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return buf;
}

// A file of kRecords cases titled "t<i>"; the records named in `broken` have no title.
std::string FileWith(const std::set<int>& broken, const std::string& extra_key = "") {
  std::string cases;
  for (int i = 0; i < kRecords; ++i) {
    if (!cases.empty()) cases += ',';
    const std::string field = broken.contains(i) ? "name" : "title";
    cases += "\"" + Key(i) + "\":{\"" + field + "\":\"t" + std::to_string(i) + "\"}";
  }
  if (!extra_key.empty()) cases += ",\"" + extra_key + "\":{\"title\":\"x\"}";
  return "{\"format\":\"halvane-domain-json-v1\",\"domain\":\"legal_case\",\"version\":1,\"revision\":1,"
         "\"tables\":{\"cases\":{" + cases + "},\"notes\":{}}}";
}

class RecordChecksTest : public testing::DomainDir {
 protected:
  // A domain whose check of "cases" keeps the title it read and counts its runs and threads.
  Spec Counting(std::string shared_key) {
    Spec spec = CaseSpec();
    spec.SharedCheckKey = std::move(shared_key);
    spec.Tables["cases"] = [this](const std::string& key, std::string_view record) -> Status {
      ++checks_;
      {
        std::lock_guard lock(mu_);
        threads_.insert(std::this_thread::get_id());
      }
      VUSK_TRY(testing::ValidateCase(key, record));
      json::Value v = VUSK_TRY(json::Parse(record));
      KeepDecoded(std::make_shared<const std::any>(v["title"].get<std::string>()));
      return Ok();
    };
    return spec;
  }

  std::atomic<int> checks_{0};
  std::mutex mu_;  // guards threads_
  std::set<std::thread::id> threads_;
};

TEST_F(RecordChecksTest, TheFirstFailingRecordInOrderIsReportedHoweverTheChecksRun) {
  const std::string too_long = "z" + std::string(600, 'y');
  struct Case {
    const char* name;
    std::set<int> broken;
    std::string extra_key;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {"one broken record", {2999}, "", "invalid stored record cases/k2999"},
      {"the earlier of two", {2500, 700}, "", "invalid stored record cases/k0700"},
      {"a broken record before a bad key", {10}, too_long, "invalid stored record cases/k0010"},
      {"a bad key alone", {}, too_long, "record key is invalid or too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("领域数据/case.json", FileWith(c.broken, c.extra_key));
    for (const std::string& shared : {std::string(), std::string("cases-v1")}) {
      auto store = Open(FilePath(), Counting(shared));
      ASSERT_FALSE(store.ok());
      EXPECT_NE(store.error().Text().find(c.error), std::string::npos) << store.error().Text();
    }
  }
}

TEST_F(RecordChecksTest, WhatTheChecksDecodeIsHandedOutAndKeptForUnchangedRecords) {
  tmp_.Write("领域数据/case.json", FileWith({}));
  auto first = OpenStore(Counting("cases-v1")).Snapshot();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(checks_.load(), kRecords);
  if (std::thread::hardware_concurrency() > 1) EXPECT_GT(threads_.size(), 1u);
  const auto& records = first->Tables["cases"];
  ASSERT_EQ(records.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const std::string* title = DecodedAs<std::string>(records[i]);
    ASSERT_NE(title, nullptr) << i;
    EXPECT_EQ(*title, "t" + std::to_string(i));
  }
  EXPECT_EQ(DecodedAs<int>(records[0]), nullptr);  // another type is not handed out as this one

  // One record changed: it alone is checked again, the others keep what was decoded.
  std::string changed = FileWith({});
  changed.replace(changed.find("\"t17\""), 5, "\"改过\"");
  tmp_.Write("领域数据/case.json", changed);
  auto second = OpenStore(Counting("cases-v1")).Snapshot();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(checks_.load(), kRecords + 1);
  const auto& again = second->Tables["cases"];
  EXPECT_EQ(*DecodedAs<std::string>(again[17]), "改过");
  EXPECT_EQ(*DecodedAs<std::string>(again[18]), "t18");

  // A change's check keeps nothing, and what a later read hands out is what its check kept.
  Store store = OpenStore(Counting("cases-v1"));
  ASSERT_TRUE(store.Apply({Mutation::Put("cases", Key(18), json::Value{{"title", "新"}})}).ok());
  auto third = store.Snapshot();
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_EQ(*DecodedAs<std::string>(third->Tables["cases"][18]), "新");
  EXPECT_EQ(*DecodedAs<std::string>(third->Tables["cases"][17]), "改过");
}

// The files kept for the process count their decodings too: a 23 MB file is kept while its
// checks decode nothing, and not once every record carries a decoding (twice its text).
TEST_F(RecordChecksTest, KeptFilesCountWhatTheirChecksDecoded) {
  std::string cases;
  const std::string filler(1000, 'x');
  for (int i = 0; i < 23000; ++i) {
    if (!cases.empty()) cases += ',';
    cases += "\"" + Key(i) + "\":{\"title\":\"" + filler + "\"}";
  }
  tmp_.Write("领域数据/case.json",
             "{\"format\":\"halvane-domain-json-v1\",\"domain\":\"legal_case\",\"version\":1,\"revision\":1,"
             "\"tables\":{\"cases\":{" + cases + "},\"notes\":{}}}");
  for (const bool decode : {false, true}) {
    SCOPED_TRACE(decode ? "with decodings" : "without");
    std::atomic<int> checks{0};
    Spec spec = CaseSpec();
    spec.SharedCheckKey = decode ? "decoding" : "plain";
    spec.Tables["cases"] = [&checks, decode](const std::string&, std::string_view) -> Status {
      ++checks;
      if (decode) KeepDecoded(std::make_shared<const std::any>(0));
      return Ok();
    };
    OpenStore(spec);
    OpenStore(spec);  // a store of its own: only the process-wide kept file spares its checks
    EXPECT_EQ(checks.load(), decode ? 46000 : 23000);
  }
}

}  // namespace
}  // namespace vusk::domainstore
