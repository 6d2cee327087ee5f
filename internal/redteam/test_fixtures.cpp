/*
 * Builds the frozen bundles, attack cards and submission text that the red-team tests share, and
 * runs a child program for tests that need one. Material and legal input pass through the real
 * bundle builders, and the cards then take their ids and hashes from the finished bundles, so the
 * bundles have to come first. Names, dates and texts are fixed, and each call builds a new value
 * that a test may change freely.
 */
#include "internal/redteam/test_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace vusk::redteam::testing {

// One fixed instant for both bundles, so their creation time does not depend on the clock.
SystemTime FixedTime() { return *ParseRFC3339("2026-12-01T08:00:00Z"); }

namespace {

// Three lines joined by CRLF, with none at the end. The story adds up: ten devices ordered, eight
// delivered, two still claimed.
const char* kContract =
    "2023年3月1日，甲公司与乙公司签订买卖合同，约定乙公司于2023年4月1日前交付设备十台。\r\n"
    "乙公司于2023年4月20日交付设备八台，甲公司签收时注明数量不足。\r\n"
    "甲公司于2023年5月2日发函催告，要求乙公司补足剩余两台设备。";
const char* kLetter = "乙公司回函称，交付迟延系因甲公司未按时提供安装场地。";

// Derives what it can from the text and the id. The prefixes "file:" and "source:" make the two
// stand-alone digests differ from each other and from source to source. PrivateLocator begins with
// a path that the runner test searches for in outgoing requests.
FrozenMaterialSource Source(const std::string& id, const std::string& name, const std::string& text,
                            int64_t detected, int64_t applied, int64_t unselected) {
  const std::string digest = SHA256Text(text);
  FrozenMaterialSource s{.SourceID = id,
                         .ProviderName = name,
                         .PrivateLocator = "/cases/demo/案件材料/脱敏副本/" + name,
                         .LocatorVersion = "v1",
                         .FileIdentity = SHA256Text("file:" + id),
                         .SourceSHA256 = SHA256Text("source:" + id),
                         .OutputSHA256 = digest,
                         .DetectedCount = detected,
                         .AppliedCount = applied,
                         .UnselectedCount = unselected,
                         .Redacted = true,
                         .Included = true};
  s.Segments = *SegmentText(id, digest, true, text, 128);
  // Counts the bytes of the segments and not of `text`, so it has to come after the split and
  // follows whatever the split kept.
  for (const auto& g : s.Segments) s.Bytes += static_cast<int64_t>(g.Text.size());
  return s;
}

}  // namespace

// Sources and exclusions are given out of order, M002 before M001 and 002 before 001. CardsFixture
// takes the first source of the finished bundle as M001, so it depends on the builder to sort
// them. The counts of M001 fit together: 3 detected are 2 applied and 1 unselected.
FrozenMaterialBundle MaterialInput() {
  return {.BundleID = "mb-1",
          .CaseID = "case-2026-001",
          .WorkspaceIdentity = "ws-demo",
          .CreatedAt = FixedTime(),
          .RedactionEnabled = true,
          .Sources = {Source("M002", "回函.md", kLetter, 0, 0, 0), Source("M001", "合同与交付.md", kContract, 3, 2, 1)},
          .Exclusions = {{.ProviderName = "未纳入项-002", .ReasonCode = "hidden"},
                         {.ProviderName = "未纳入项-001", .ReasonCode = "unsupported_extension"}}};
}

FrozenMaterialBundle MaterialFixture() { return *BuildMaterialBundle(MaterialInput()); }

// The hash is taken from the same `text` that is stored, so the wording can change without a
// second edit. LocalLocator is for local use only: the runner test checks that it does not reach
// the model, while Locator is the one a card cites.
FrozenLegalAuthority AuthorityFixture() {
  const std::string text =
      "第五百七十七条 当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担继续履行、采取补救措施或者赔偿损失等违约责任。";
  return {.AuthorityID = "L001",
          .Title = "中华人民共和国民法典",
          .Issuer = "全国人民代表大会",
          .LocalLocator = "npc-2c909fdd678bf17901678bf5b4ae0a1e",
          .Locator = kLocator,
          .Text = text,
          .Status = "现行有效",
          .Jurisdiction = "中华人民共和国",
          .ProviderSafeSourceURL = "https://flk.npc.gov.cn/",
          .PublishedOn = "2020-05-28",
          .EffectiveOn = "2021-01-01",
          .RetrievedAt = "2026-12-01T08:00:00Z",
          .Verified = true,
          .ContentSHA256 = SHA256Text(text)};
}

FrozenLegalBundle LegalFixture() {
  return *BuildLegalBundle({.BundleID = "lb-1", .CaseID = "case-2026-001", .CreatedAt = FixedTime(),
                            .Authorities = {AuthorityFixture()}});
}

// Makes five cards, the smallest number a submission may hold. All of them cite the first segment
// of the first source, and only the fifth is a legal position. The bundles passed in must be the
// ones the run uses, since their hashes go into every card.
std::vector<AttackCard> CardsFixture(const FrozenMaterialBundle& material, const FrozenLegalBundle& legal) {
  const FrozenMaterialSegment& first = material.Sources[0].Segments[0];  // M001-S0001
  const std::vector<std::string> arguments = {
      "对方可能强调设备交付数量的签收记录存在不同说法，需律师核验。",
      "对方可能提出迟延交付系因场地准备不足，需律师核验。",
      "对方可能质疑催告函的送达时间，需律师核验。",
      "对方可能主张双方曾口头调整交付安排，需律师核验。",
      "对方可能援引《中华人民共和国民法典》第五百七十七条讨论违约责任的范围，需律师核验。",
  };
  std::vector<AttackCard> cards;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Designated initialisers must follow the order of the struct's fields, so a new field has to
    // be added at its own place in this list.
    AttackCard c{.SchemaVersion = std::string(kSchemaVersion),
                 .RunID = kRunID,
                 .CardID = "card-" + std::to_string(i + 1),
                 .CardRevision = 1,
                 .IssueID = "issue-1",
                 .CurrentPartyRole = "原告甲公司",
                 .OpponentRole = "被告乙公司",
                 .ClaimType = i == 4 ? "legal_position" : "known_fact",
                 .OpponentArgument = arguments[i],
                 .RequestedLegalEffect = "对方可能提出减少责任范围的意见，需律师核验。",
                 .FactPropositions = std::vector<FactProposition>{{.Text = "双方签订买卖合同并约定交付期限。",
                                                                   .MaterialSegmentIDs = {first.SegmentID}}},
                 .MaterialCitations = std::vector<MaterialCitation>{{.SegmentID = first.SegmentID,
                                                                     .ExcerptSHA256 = first.SegmentSHA256}},
                 .LegalCitations = std::vector<LegalCitation>{},
                 .Assumptions = std::vector<std::string>{},
                 .CounterEvidence = std::vector<std::string>{"签收单原件"},
                 .Impact = "可能影响举证安排。",
                 .Plausibility = "中等",
                 .UncertaintyReason = "交付记录尚待核对。",
                 .MissingEvidence = std::vector<std::string>{"物流记录"},
                 .LawyerChecks = std::vector<std::string>{"核对签收单日期"},
                 .PreparationActions = std::vector<std::string>{"整理交付凭证"},
                 .SafetyFlags = std::vector<std::string>{},
                 .MaterialBundleSHA256 = material.SHA256,
                 .LegalBundleSHA256 = legal.SHA256,
                 .ModelVersion = kModel,
                 .ProviderVersion = kProvider,
                 .PromptVersion = std::string(kPromptVersion)};
    // Uses the same locator constant as AuthorityFixture, because a card has to quote the frozen
    // locator word for word.
    if (i == 4) c.LegalCitations = std::vector<LegalCitation>{{.AuthorityID = "L001", .Locator = kLocator}};
    cards.push_back(std::move(c));
  }
  return cards;
}

// Writes the cards as the argument text of the submit tool.
std::string CardsArguments(const std::vector<AttackCard>& cards) {
  json::Value list = json::Value::array();
  for (const auto& c : cards) {
    json::Value v = AttackCardToJSON(c);
    // The model does not supply these three, and the card schema admits no extra properties, so
    // they are taken out again.
    for (const char* k : {"machineStatus", "lawyerStatus", "lifecycleStatus"}) v.erase(k);
    list.push_back(std::move(v));
  }
  return *json::Write(json::Value{{"cards", std::move(list)}});
}

// Runs a program with `input` as its standard input and returns its exit code and standard output.
// Both streams are files and not pipes, so a child with much output cannot block on a full pipe.
// Its error output is not captured.
Ran RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  vusk::testing::TempDir dir;
  const std::string out_path = (dir / "out").string(), in_path = dir.Write("in", input).string();
  // Close-on-exec keeps these descriptors themselves from leaking into the child; it gets them
  // only as the streams named in the spawn call.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  // Passes on the whole environment of the test process, which the child would otherwise not see.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  pid_t pid = vusk::testing::SpawnChild({.argv = argv, .env = env, .in = in, .out = out, .search_path = true});
  ::close(out);
  ::close(in);
  Ran ran;
  ran.code = vusk::testing::TerminateChild(pid, std::chrono::seconds(30), nullptr, 0);
  // Read after the child has been dealt with, and before `dir` goes out of scope at the return.
  ran.out = dir.Read("out");
  return ran;
}

}  // namespace vusk::redteam::testing
