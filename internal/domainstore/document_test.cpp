#include "internal/domainstore/document.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vusk::domainstore {
namespace {

std::string Describe(const Result<DiskState>& r) {
  if (!r.ok()) return "error: " + r.error().Text();
  std::string out = r->Format + "|" + r->Domain + "|" + std::to_string(r->Version) + "|" + std::to_string(r->Revision);
  if (!r->Tables) return out + "|no tables";
  for (const auto& [name, records] : *r->Tables) {
    out += "|" + name + (records ? ":" : ":null");
    if (!records) continue;
    for (const auto& [key, value] : *records) out += "[" + key + "=" + value + "]";
  }
  return out;
}

// The one-pass reading and the full decoder agree on a document with what files hold (escapes,
// Chinese text, nesting, repeated keys, keys in other cases, empty and null tables) and on
// thousands of damaged copies of it: the same domain, or the same error text.
TEST(DomainDocument, OnePassReadingAgreesWithTheFullDecoderOnDamagedFiles) {
  const std::string base =
      "{\n  \"format\": \"halvane-domain-json-v1\",\n  \"Domain\": \"case_tasks\",\n  \"version\": 1,\n"
      "  \"revision\": 7,\n  \"REVISION\": 8,\n  \"tables\": {\n    \"empty\": {},\n    \"gone\": null,\n"
      "    \"task_events\": {\n      \"e1\": {\"title\": \"张三诉李四\\u0041\\n\", \"n\": [1, -2.5e3, [true, false, null]]},\n"
      "      \"e1\": {\"title\": \"重复的键\"},\n      \"e\\u0032\": {\"deep\": [[[{\"a\": {}}]]], \"s\": \"\\\\\\\"\"}\n    }\n  }\n}\n";
  ASSERT_EQ(Describe(DecodeDiskState(base)), Describe(DecodeDiskStateInFull(base)));
  ASSERT_TRUE(DecodeDiskState(base).ok()) << Describe(DecodeDiskState(base));
  std::mt19937 rng(20261228);
  const std::string alphabet = "{}[]\",:\\ \n0-1.eEtnulxX\x01\xff";
  size_t disagreements = 0, read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<long>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    const std::string quick = Describe(DecodeDiskState(text)), full = Describe(DecodeDiskStateInFull(text));
    read += quick.rfind("error: ", 0) != 0;
    if (quick != full && ++disagreements <= 3) ADD_FAILURE() << text << "\none pass: " << quick << "\nfull: " << full;
  }
  EXPECT_EQ(disagreements, 0u);
  EXPECT_GT(read, 2000u);  // damage inside strings and white space leaves files that read
}

}  // namespace
}  // namespace vusk::domainstore
