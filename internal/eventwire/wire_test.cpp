/*
 * Compares the encoded text of whole events with literal strings, which pins key order, left-out
 * fields and number format together. One test walks a table of named cases across the kinds, the
 * other fills in the larger tool and cache objects. A deliberate change to the record therefore
 * needs the matching strings here changed with it.
 */
#include "internal/eventwire/wire.h"

#include <gtest/gtest.h>

namespace vusk::eventwire {
namespace {

using event::Event;
using event::Kind;

TEST(Wire, EachKindKeepsOnlyItsFields) {
  provider::Usage usage{.PromptTokens = 1000, .CompletionTokens = 50, .TotalTokens = 1050,
                        .CacheHitTokens = 600, .CacheMissTokens = 400};
  // The prices count per million tokens: 600 cache hits at 1, 400 misses at 2 and 50 output tokens
  // at 8 make 600 + 800 + 400 = 1800, so the cost is 0.0018.
  Event priced{.Kind = Kind::Usage, .Usage = usage, .Pricing = provider::Pricing{.CacheHit = 1, .Input = 2, .Output = 8}};
  // Zero tokens cost 0, so both cost keys must be absent while the default currency symbol
  // remains.
  Event unpriced_zero{.Kind = Kind::Usage, .Usage = provider::Usage{}, .Pricing = provider::Pricing{}};
  Event ask{.Kind = Kind::AskRequest};
  // No header and no options: the header key disappears, but "options" stays as an empty array.
  ask.Ask = event::Ask{"a1", {event::AskQuestion{.ID = "q1", .Prompt = "Which?"}}};
  Event dispatch{.Kind = Kind::ToolDispatch};
  // The error is set on a kind that does not send one, so "hidden" must not show up in the text.
  Event notice_err{.Kind = Kind::Notice, .Text = "n", .Err = Error::New("hidden")};
  // The second deliverable has an empty tool and call id, so only its path is expected.
  Event done_err{.Kind = Kind::TurnDone, .Err = Error::New("boom"),
                 .Deliverables = {{"a.docx", "write_file", "c1"}, {"b.txt", "", ""}}};
  Event retry{.Kind = Kind::Retrying, .RetryAttempt = 2, .RetryMax = 3};
  // Differs from the plain retry by its error, whose key comes after the two counters.
  Event retry_err{.Kind = Kind::Retrying, .Err = Error::New("HTTP 503: busy"), .RetryAttempt = 1, .RetryMax = 3};
  Event approval{.Kind = Kind::ApprovalRequest, .Approval = {.ID = "1", .Tool = "bash", .Subject = "npm i"}};
  // A copy in which only the reason changes, so the two expected records differ by that one key.
  Event outside = approval;
  outside.Approval.Reason = "../x is outside the workspace";
  // The byte 0xFF never occurs in valid UTF-8. The expected text holds the six ASCII characters of
  // the JSON escape for U+FFFD, not the character itself.
  Event bad_text{.Kind = Kind::Text, .Text = "ok\xff"};
  struct Case {
    const char* name;
    Event ev;
    std::string want;
  };
  // The value 42 in the first case lies outside the name table, which gives an empty kind, yet
  // both texts are still sent. The "text warn" case shows that a level set on anything but a
  // notice is dropped.
  const Case cases[] = {
      {"unknown kind", Event{.Kind = static_cast<Kind>(42), .Text = "t", .Reasoning = "r"},
       R"({"kind":"","text":"t","reasoning":"r"})"},
      {"notice info", Event{.Kind = Kind::Notice, .Text = "hi"}, R"({"kind":"notice","text":"hi","level":"info"})"},
      {"text warn", Event{.Kind = Kind::Text, .Text = "hi", .Level = event::Level::Warn}, R"({"kind":"text","text":"hi"})"},
      {"notice error hidden", notice_err, R"({"kind":"notice","text":"n","level":"info"})"},
      {"priced usage",
       priced,
       R"({"kind":"usage","usage":{"promptTokens":1000,"completionTokens":50,"totalTokens":1050,"cacheHitTokens":600,"cacheMissTokens":400,"sessionCacheHitTokens":0,"sessionCacheMissTokens":0,"cost":0.0018,"currency":"¥","costUsd":0.0018}})"},
      {"zero cost keeps currency", unpriced_zero,
       R"({"kind":"usage","usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"cacheHitTokens":0,"cacheMissTokens":0,"sessionCacheHitTokens":0,"sessionCacheMissTokens":0,"currency":"¥"}})"},
      {"usage without usage", Event{.Kind = Kind::Usage}, R"({"kind":"usage"})"},
      {"turn done bare", Event{.Kind = Kind::TurnDone}, R"({"kind":"turn_done"})"},
      {"turn done full", done_err,
       R"({"kind":"turn_done","err":"boom","deliverables":[{"path":"a.docx","tool":"write_file","callId":"c1"},{"path":"b.txt"}]})"},
      {"ask without options", ask,
       R"({"kind":"ask_request","ask":{"id":"a1","questions":[{"id":"q1","prompt":"Which?","options":[]}]}})"},
      {"empty dispatch", dispatch, R"({"kind":"tool_dispatch","tool":{"name":"","readOnly":false}})"},
      {"approval", approval, R"({"kind":"approval_request","approval":{"id":"1","tool":"bash","subject":"npm i"}})"},
      {"approval with its reason", outside,
       R"({"kind":"approval_request","approval":{"id":"1","tool":"bash","subject":"npm i","reason":"../x is outside the workspace"}})"},
      {"retrying", retry, R"({"kind":"retrying","retryAttempt":2,"retryMax":3})"},
      // What failed goes with the retry, so the page tells a failing service from one out of reach.
      {"retrying after an error", retry_err, R"({"kind":"retrying","retryAttempt":1,"retryMax":3,"err":"HTTP 503: busy"})"},
      {"invalid utf-8", bad_text, "{\"kind\":\"text\",\"text\":\"ok\\ufffd\"}"},
  };
  // EXPECT does not stop the loop, so one run reports all mismatching cases, told apart by their
  // names.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.ev), c.want) << c.name;
}

TEST(Wire, ToolFieldsAndCacheDiagnostics) {
  Event ev{.Kind = Kind::ToolResult};
  // Err and Partial are left at their defaults and must be missing, while the false ReadOnly is
  // still written. The diff's 2 and 1 come out as "added" and "removed", and the profile keeps
  // only its model because the effort is empty.
  ev.Tool = event::Tool{.ID = "c1", .Name = "edit_file", .Args = "{}", .Output = "ok", .ReadOnly = false,
                        .Truncated = true, .DurationMs = 12, .ParentID = "p",
                        .FileDiff = {"a.txt", "@@", 2, 1}, .Profile = event::Profile{"m", ""}};
  EXPECT_EQ(Encode(ev),
            R"({"kind":"tool_result","tool":{"id":"c1","name":"edit_file","args":"{}","output":"ok","readOnly":false,"truncated":true,"durationMs":12,"parentId":"p","path":"a.txt","diff":"@@","added":2,"removed":1,"profile":{"model":"m"}}})");
  // Without a price there is neither a cost nor a currency. Prompt and completion tokens appear as
  // 0, whereas the reasoning tokens appear only because they are 3.
  Event usage{.Kind = Kind::Usage, .Usage = provider::Usage{.TotalTokens = 1, .ReasoningTokens = 3}, .UsageSource = "executor"};
  // No reasons are given, so their key is absent, while the untouched counters and the false flag
  // are still expected.
  usage.CacheDiagnostics = event::CacheDiagnostics{.PrefixHash = "p", .SystemHash = "s", .ToolsHash = "t"};
  EXPECT_EQ(Encode(usage),
            R"({"kind":"usage","usage":{"promptTokens":0,"completionTokens":0,"totalTokens":1,"cacheHitTokens":0,"cacheMissTokens":0,"reasoningTokens":3,"source":"executor","cacheDiagnostics":{"prefixHash":"p","prefixChanged":false,"systemHash":"s","toolsHash":"t","logRewriteVersion":0,"toolSchemaTokens":0,"cacheMissTokens":0,"cacheHitTokens":0},"sessionCacheHitTokens":0,"sessionCacheMissTokens":0}})");
}

}  // namespace
}  // namespace vusk::eventwire
