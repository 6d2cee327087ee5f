/*
 * Checks how a signed control manifest is read, verified and bound to a route, and how the
 * command-line tools that issue and examine it behave. The fixture makes a fresh Ed25519 key with
 * openssl, builds a manifest the rules accept, signs its exact bytes and wraps payload and
 * signature as base64 in one JSON file. Tests then change one thing at a time, before signing to
 * reach the manifest's rules or after it to reach the file and signature checks, and compare the
 * refusal. Tests that run the tools set now_ to the system clock, because those programs check
 * against the present time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/redteam/control.h"
#include "internal/redteam/control_ledger.h"
#include "internal/redteam/domain.h"
#include "internal/redteam/test_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vusk::redteam {
namespace {

using testing::RunProgram;

// Two lower-case digits per byte, high half first: 0xAF becomes "af". The loop variable is
// unsigned, since a negative char would shift to a negative index.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Standard base64 with padding, three bytes to four characters. "Man" gives "TWFu", "Ma" gives
// "TWE=" and "M" gives "TQ==": for "M", 0x4D0000 >> 18 is 19 (T), and the next six bits are 16
// (Q).
std::string Base64(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for an input shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through uint8_t first; a negative char would otherwise spread its sign bits
    // over the whole group.
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += table[(n >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t n = uint8_t(bytes[i]) << 16;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += table[(n >> s) & 63];
    out += "=";
  }
  return out;
}

// An administrator's key pair, made by the real openssl for this test.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = (dir_ / "admin.pem").string();
    ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_}).code, 0);
    auto der = RunProgram({"openssl", "pkey", "-in", key_, "-pubout", "-outform", "DER"});
    ASSERT_EQ(der.code, 0);
    // Guards the subtraction below: with fewer than 32 bytes the offset would wrap and substr
    // would throw.
    ASSERT_GE(der.out.size(), 32u);
    // The DER form of an Ed25519 public key is a fixed header followed by the 32 raw key bytes, so
    // the tail is the key. Its 64 hex digits are the form VerifyControl takes.
    public_hex_ = Hex(std::string_view(der.out).substr(der.out.size() - 32));
  }

  std::string Sign(const std::string& payload) {
    const auto in = dir_.Write("payload", payload);
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The output
    // is the raw signature, which may hold any byte, so callers encode it before it goes into
    // JSON.
    auto sig = RunProgram({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_, "-in", in.string()});
    EXPECT_EQ(sig.code, 0);
    return sig.out;
  }

  // The signature covers the payload's own bytes, not their base64 text. A test that wants a
  // manifest refused for its contents signs the changed payload here, so that the signature holds
  // and the manifest rules are reached.
  std::string Signed(const std::string& payload) {
    return *json::Write(json::Value{{"payload", Base64(payload)}, {"signature", Base64(Sign(payload))}});
  }

  // A manifest that passes every rule as it stands, so a case that changes one field is refused
  // for that field. Its figures fit together: three requests at 100 stay within the 1000 of a run,
  // and a run within the total of 100000. The window is a parameter because the rules on time are
  // tested too.
  static json::Value Manifest(SystemTime not_before, SystemTime expires_at) {
    json::Value policy = {{"id", "route-1"},
                          {"version", "v1"},
                          {"providerKind", "openai"},
                          {"model", "m-red"},
                          {"endpointSha256", std::string(64, 'e')},
                          {"routeSha256", std::string(64, 'f')},
                          {"region", "cn-shanghai"},
                          {"crossBorder", "no"},
                          {"retention", "none"},
                          {"training", "prohibited"},
                          {"deletion", "verified"},
                          {"evidenceSha256", std::string(64, 'a')},
                          {"gateway", false},
                          {"inputMinorPerMillion", 1},
                          {"outputMinorPerMillion", 2},
                          {"maxRequestCostMinor", 100},
                          {"maxRequestBytes", 1048576},
                          {"maxInputTokens", 200000},
                          {"maxOutputTokens", 16000},
                          {"costModel", "bounded_input_output_only"}};
    return {{"schema", "red-team-control-v1"},
            {"revision", 1},
            {"authorizationId", "auth-2026.12"},
            {"allocationId", "alloc-1"},
            {"changeId", "chg-1"},
            {"sourceCommit", std::string(40, '0')},
            {"notBefore", FormatRFC3339Nano(not_before)},
            {"expiresAt", FormatRFC3339Nano(expires_at)},
            {"enabled", true},
            {"participantHashes", {std::string(64, '1')}},
            {"dataClass", "redacted_civil_commercial"},
            {"promptVersion", "red-team-agent-v1"},
            {"sourcePolicyVersion", "frozen-sources-v1"},
            {"safetyPolicyVersion", "red-team-safety-v1"},
            {"currency", "CNY"},
            {"maxRunCostMinor", 1000},
            {"totalCostMinor", 100000},
            {"maxAttempts", 10},
            {"maxConcurrent", 1},
            {"maxLatencyMs", 120000},
            {"maxFailures", 3},
            {"policies", {policy}}};
  }
  // Reads now_ when called, so a test that moves now_ to the system clock must do so before it
  // builds its manifest. The window opens an hour earlier, and now_ lies well inside it.
  json::Value Manifest() const { return Manifest(now_ - std::chrono::hours(1), now_ + std::chrono::hours(24)); }

  // Turns the outcome into one text, "ok" or the error's, so that a table can compare both kinds
  // the same way. Each call overwrites the same file.
  std::string Load(const std::string& file_text) {
    const auto path = dir_.Write("red-team-control.json", file_text);
    auto got = LoadControl(path.string(), public_hex_, now_);
    return got.ok() ? "ok" : got.error().Text();
  }

  vusk::testing::TempDir dir_;
  std::string key_, public_hex_;
  // A fixed time for the checks made inside this process, which take the time as an argument.
  SystemTime now_ = testing::FixedTime();
};

// The one sentence behind which every refusal hides its cause: the policy or pilot authorization
// cannot be verified and runs are forbidden. It is compared in full, so a refusal that said more
// would fail the tests.
constexpr char kRefused[] = "红队政策或试点授权不可验证，已禁止运行";

TEST_F(ControlTest, ASignedManifestVerifiesAndEveryFaultIsTheOneRefusal) {
  const std::string payload = *json::Write(Manifest());
  const std::string good = Signed(payload);
  const auto path = dir_.Write("red-team-control.json", good);
  auto verified = LoadControl(path.string(), public_hex_, now_);
  ASSERT_TRUE(verified.ok()) << verified.error().Text();
  // The digest is that of the signed payload, not of the file around it, so it does not depend on
  // how the envelope is written.
  EXPECT_EQ(verified->ManifestSHA256, SHA256Text(payload));
  EXPECT_EQ(verified->Manifest.Policies.at(0).Model, "m-red");

  std::string flipped_sig = Sign(payload);
  // One bit changes and the length stays, so the file still decodes and only the signature check
  // can refuse it.
  flipped_sig[10] ^= 0x01;
  const std::string flipped =
      *json::Write(json::Value{{"payload", Base64(payload)}, {"signature", Base64(flipped_sig)}});
  std::string repeated = payload;
  // Position 1 is just behind the opening brace. The second "schema" has the same value as the
  // first, so a reader that kept either one would see a correct manifest; the repetition itself
  // must be refused.
  repeated.insert(1, R"("schema":"red-team-control-v1",)");
  json::Value unknown = Manifest();
  unknown["extra"] = 1;
  json::Value null_field = Manifest();
  null_field["currency"] = nullptr;
  json::Value missing = Manifest();
  missing.erase("maxFailures");
  json::Value deep = Manifest();
  json::Value nest = json::Value::array();
  for (int i = 0; i < 11; ++i) nest = json::Value::array({nest});  // 12 arrays: 13 levels with the manifest
  deep["participantHashes"] = nest;

  // One byte of the payload changed after signing, where its base64 keeps it readable.
  std::string altered = good;
  // The searched text is 11 characters long, so this lands 29 characters into the base64. Changing
  // one letter of the alphabet for another leaves the text decodable, and the fault is the
  // signature's.
  const size_t digit = altered.find("\"payload\":\"") + 40;
  altered[digit] = altered[digit] == 'A' ? 'B' : 'A';

  // The text is the one refusal; what the file's fault is (before any rule of the manifest) is
  // what the program and the administrator's tool say.
  struct Case {
    const char* name;
    std::string file;
    ControlFileFault fault;
  } refused[] = {
      {"flipped signature byte", flipped, ControlFileFault::kSignature},
      {"a payload byte changed after signing", altered, ControlFileFault::kSignature},
      {"repeated key", Signed(repeated), ControlFileFault::kNone},
      {"unknown field", Signed(*json::Write(unknown)), ControlFileFault::kNone},
      {"null field", Signed(*json::Write(null_field)), ControlFileFault::kNone},
      {"missing field", Signed(*json::Write(missing)), ControlFileFault::kNone},
      {"13 levels of nesting", Signed(*json::Write(deep)), ControlFileFault::kNone},
      {"trailing data", good + "{}", ControlFileFault::kDamaged},
      {"cut at 700 bytes", good.substr(0, 700), ControlFileFault::kDamaged},
      {"unpadded base64",
       *json::Write(json::Value{{"payload", Base64(payload).substr(0, Base64(payload).size() - 1)},
                                {"signature", Base64(Sign(payload))}}),
       ControlFileFault::kDamaged},
      {"not JSON", "payload", ControlFileFault::kDamaged},
      {"empty", "", ControlFileFault::kEmpty},
      {"only white space", " \n", ControlFileFault::kEmpty},
  };
  // The text must be the same for every case, while RefusedControlFile gets the fault out of the
  // same error.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.Write("red-team-control.json", c.file);
    auto got = LoadControl(path.string(), public_hex_, now_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), kRefused);
    EXPECT_EQ(RefusedControlFile(got.error()), c.fault);
  }
  // Twelve levels are read, a thirteenth is not.
  EXPECT_TRUE(StrictControlJSON(std::string(12, '[') + std::string(12, ']')).ok());
  EXPECT_FALSE(StrictControlJSON(std::string(13, '[') + std::string(13, ']')).ok());

  EXPECT_FALSE(VerifyControl(good, std::string(64, '0'), now_).ok());
  // A key that is too short to be one is an ordinary refusal.
  EXPECT_FALSE(VerifyControl(good, "abc", now_).ok());
  // The key's hex digits may come in either case. The cast to unsigned char keeps toupper within
  // the range it is defined for.
  std::string upper = public_hex_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyControl(good, upper, now_).ok());
}

// The path must name a regular file of at most 262144 bytes (256 KiB). The link is refused
// although its target holds a good manifest, so it is the link that counts and not what it leads
// to.
TEST_F(ControlTest, FileRules) {
  const std::string good = Signed(*json::Write(Manifest()));
  const auto real = dir_.Write("real.json", good);
  const auto link = dir_ / "link.json";
  std::filesystem::create_symlink(real, link);
  EXPECT_EQ(LoadControl(link.string(), public_hex_, now_).error().Text(), kRefused);
  EXPECT_EQ(LoadControl((dir_ / "absent.json").string(), public_hex_, now_).error().Text(), kRefused);
  EXPECT_EQ(LoadControl(dir_.path().string(), public_hex_, now_).error().Text(), kRefused);
  const auto fifo = dir_ / "fifo.json";
  // Nobody writes to this pipe, and a plain open for reading would wait for a writer. LoadControl
  // has to come back with a refusal; if it waited, the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LoadControl(fifo.string(), public_hex_, now_).error().Text(), kRefused);
  // A signed file padded with white space to 262,145 bytes.
  std::string big = good;
  big.resize(262145, ' ');
  EXPECT_EQ(Load(big), kRefused);
  // Cuts one space of the padding and nothing of the signed text. White space after the JSON is
  // accepted, unlike the "{}" of the trailing data case.
  big.resize(262144);
  EXPECT_EQ(Load(big), "ok");
}

TEST_F(ControlTest, WindowAndFieldRules) {
  const SystemTime start = now_ - std::chrono::hours(1);
  // 35 days x 86400 seconds = 3024000. A window of exactly that length is allowed and one second
  // more is not.
  const auto days35 = std::chrono::seconds(3024000);
  EXPECT_EQ(Load(Signed(*json::Write(Manifest(start, start + days35)))), "ok");
  EXPECT_EQ(Load(Signed(*json::Write(Manifest(start, start + days35 + std::chrono::seconds(1))))), kRefused);
  // Valid at notBefore itself, refused at expiresAt itself.
  const std::string edge = Signed(*json::Write(Manifest(now_, now_ + std::chrono::hours(1))));
  EXPECT_TRUE(VerifyControl(edge, public_hex_, now_).ok());
  EXPECT_FALSE(VerifyControl(edge, public_hex_, now_ + std::chrono::hours(1)).ok());

  // The program's refusal is the one sentence; the administrator's check of the unsigned bytes
  // applies the same rules and names the field ("" for a manifest it accepts).
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* field;
  } cases[] = {
      {"revision 0", [](json::Value& m) { m["revision"] = 0; }, "revision"},
      {"no policies", [](json::Value& m) { m["policies"] = json::Value::array(); }, "policies"},
      {"33 policies",
       [](json::Value& m) {
         json::Value p = m["policies"][0];
         for (int i = 1; i < 33; ++i) {
           // Every copy gets its own id, route-2 to route-33. With equal ids the refusal could be
           // for the repeated id instead of for the number of policies.
           p["id"] = "route-" + std::to_string(i + 1);
           m["policies"].push_back(p);
         }
       },
       "policies"},
      {"two policies with one id", [](json::Value& m) { m["policies"].push_back(m["policies"][0]); }, "policies[1].id"},
      {"1023 request bytes", [](json::Value& m) { m["policies"][0]["maxRequestBytes"] = 1023; }, "policies[0].maxRequestBytes"},
      {"1024 request bytes", [](json::Value& m) { m["policies"][0]["maxRequestBytes"] = 1024; }, ""},
      {"2 MiB request bytes", [](json::Value& m) { m["policies"][0]["maxRequestBytes"] = 2097152; }, ""},
      {"2 MiB + 1 request bytes", [](json::Value& m) { m["policies"][0]["maxRequestBytes"] = 2097153; },
       "policies[0].maxRequestBytes"},
      {"reserve above the request cost",
       [](json::Value& m) {
         // The reserve is 5000000 x 1 + 16000 x 2 = 5032000 per million, rounded up to 6, which is
         // above the cost of 1 allowed here. Lowering the cost also keeps three requests within
         // the run's 1000, so no other rule is broken.
         m["policies"][0]["maxRequestCostMinor"] = 1;
         m["policies"][0]["maxInputTokens"] = 5000000;
       },
       "policies[0].maxRequestCostMinor"},
      {"upper-case source commit", [](json::Value& m) { m["sourceCommit"] = std::string(40, 'A'); }, "sourceCommit"},
      {"region unknown", [](json::Value& m) { m["policies"][0]["region"] = "unknown"; }, "policies[0].region"},
      {"training allowed", [](json::Value& m) { m["policies"][0]["training"] = "allowed"; }, "policies[0].training"},
      {"disabled still verifies", [](json::Value& m) { m["enabled"] = false; }, ""},
      {"revision as text", [](json::Value& m) { m["revision"] = "1"; }, "revision"},
      {"fractional cost", [](json::Value& m) { m["maxRunCostMinor"] = 10.5; }, "maxRunCostMinor"},
      {"a total below one run", [](json::Value& m) { m["totalCostMinor"] = 999; }, "totalCostMinor"},
      {"a run's cost below its three requests' bounds", [](json::Value& m) { m["maxRunCostMinor"] = 299; },
       "maxRunCostMinor"},
      {"a run's cost for exactly three requests", [](json::Value& m) { m["maxRunCostMinor"] = 300; }, ""},
      {"an unknown field of a policy", [](json::Value& m) { m["policies"][0]["note"] = "x"; }, "policies[0].note"},
      {"a missing field", [](json::Value& m) { m.erase("maxFailures"); }, "maxFailures"},
      {"expired", [this](json::Value& m) { m["expiresAt"] = FormatRFC3339Nano(now_ - std::chrono::seconds(1)); },
       "expiresAt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value m = Manifest();
    c.change(m);
    const std::string payload = *json::Write(m);
    // The same bytes go through both paths, once signed and loaded from a file and once unsigned
    // below, so the two cannot drift apart in what they accept.
    EXPECT_EQ(Load(Signed(payload)), *c.field ? kRefused : "ok");
    auto checked = CheckControlManifest(payload, now_);
    EXPECT_EQ(checked.ok() ? "" : RefusedControlField(checked.error()).Field, c.field);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().Text(), kRefused) << "the same one refusal";
    }
  }
}

TEST_F(ControlTest, BindingAndCost) {
  auto verified = VerifyControl(Signed(*json::Write(Manifest())), public_hex_, now_);
  ASSERT_TRUE(verified.ok());
  const ControlManifest& m = verified->Manifest;
  const std::string digest = verified->ManifestSHA256, participant(64, '1'), e(64, 'e'), f(64, 'f');
  // The binding must match the policy in provider, model and both digests, and the participant's
  // hash must be listed. The calls below change one argument each, and each change alone is
  // refused, including either of the two flags at the end.
  auto bound = BindControl(m, digest, participant, "openai", "m-red", e, f, false, true);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->Policy.ID, "route-1");
  // The runtime profile is a canonical digest over the manifest's digest, the route and the three
  // versions from the manifest. A change in any of them gives another profile.
  EXPECT_EQ(bound->RuntimeProfileSHA256,
            *CanonicalSHA256(json::Value{{"ManifestSHA256", digest}, {"Endpoint", e}, {"Route", f}, {"Model", "m-red"},
                                         {"Prompt", "red-team-agent-v1"}, {"Source", "frozen-sources-v1"},
                                         {"Safety", "red-team-safety-v1"}}));
  EXPECT_FALSE(BindControl(m, digest, std::string(64, '2'), "openai", "m-red", e, f, false, true).ok());
  EXPECT_FALSE(BindControl(m, digest, participant, "anthropic", "m-red", e, f, false, true).ok());
  EXPECT_FALSE(BindControl(m, digest, participant, "openai", "m-red", e, f, true, true).ok());
  EXPECT_FALSE(BindControl(m, digest, participant, "openai", "m-red", e, f, false, false).ok());
  // Two policies that differ only in id both match the route. The choice between them would be
  // arbitrary, so binding is refused.
  ControlManifest two = m;
  two.Policies.push_back(m.Policies[0]);
  two.Policies[1].ID = "route-2";
  EXPECT_EQ(BindControl(two, digest, participant, "openai", "m-red", e, f, false, true).error().Text(), kRefused);
  // A disabled manifest still verifies, as WindowAndFieldRules shows; the binding is where it is
  // stopped.
  ControlManifest off = m;
  off.Enabled = false;
  EXPECT_FALSE(BindControl(off, digest, participant, "openai", "m-red", e, f, false, true).ok());

  ControlPolicy price{.InputMinorPerMillion = 1, .OutputMinorPerMillion = 1};
  // The cost is input x price + output x price, divided by a million and rounded up: 1 token and
  // 1000000 tokens both cost 1, and 1000001 cost 2.
  EXPECT_EQ(*BilledCost(1, 0, price), 1);
  EXPECT_EQ(*BilledCost(1000000, 0, price), 1);
  EXPECT_EQ(*BilledCost(1000001, 0, price), 2);
  // Zero input tokens are refused even with output present. The ledger halts on such a report with
  // "cost_unknown".
  EXPECT_EQ(BilledCost(0, 10, price).error().Text(), kRefused);
  EXPECT_FALSE(BilledCost(1, 1000001, price).ok());
  // 10000000 x 100000000 + 1000000 x 100000000 = 1100000000000000 before the division, far beyond
  // 32 bits. The 1000000 output tokens are still accepted here, while one more was refused above.
  EXPECT_EQ(*BilledCost(10000000, 1000000, {.InputMinorPerMillion = 100000000, .OutputMinorPerMillion = 100000000}),
            1100000000);
  EXPECT_EQ(*RequiredRequestReserve(m.Policies[0]), 1);  // 200000 x 1 + 16000 x 2, rounded up
}

TEST_F(ControlTest, TheIssuingScriptsOutputVerifies) {
  // The script checks at the present time, as the program will.
  now_ = std::chrono::system_clock::now();
  const auto manifest = dir_.Write("manifest.json", *json::Write(Manifest()));
  const std::string out = (dir_ / "red-team-control.json").string();
  // What follows the command string becomes $0, $1 and $2 in bash, so the paths reach the script
  // quoted, whatever characters they hold. 2>&1 puts error messages into the same out the checks
  // search.
  auto issue = [&](const std::string& manifest_path) {
    return RunProgram({"bash", "-c", "VUSK_RED_TEAM_POLICY_CHECK='" VUSK_RED_TEAM_POLICY_CHECK "' '" VUSK_SOURCE_DIR
                       "/scripts/issue-red-team-policy' \"$0\" \"$1\" \"$2\" 2>&1",
                       manifest_path, key_, out});
  };
  auto ran = issue(manifest.string());
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_NE(ran.out.find("config.toml"), std::string::npos);
  EXPECT_NE(ran.out.find("-DVUSK_RED_TEAM_CONTROL_KEY=" + public_hex_), std::string::npos)
      << "the build setting in the form the program reads: " << ran.out;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The signed file may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto verified = LoadControl(out, public_hex_, now_);
  ASSERT_TRUE(verified.ok()) << verified.error().Text();
  // The script signs the manifest file byte for byte. If it reformatted the JSON first, the digest
  // would differ from that of the file.
  EXPECT_EQ(verified->ManifestSHA256, SHA256Text(dir_.Read("manifest.json")));

  const std::string other = (dir_ / "other.pem").string();
  ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", other}).code, 0);
  auto der = RunProgram({"openssl", "pkey", "-in", other, "-pubout", "-outform", "DER"});
  // The file was good a moment ago under the right key; under another administrator's key it gets
  // the same refusal as a damaged one.
  EXPECT_EQ(LoadControl(out, Hex(std::string_view(der.out).substr(der.out.size() - 32)), now_).error().Text(), kRefused);

  // A manifest whose request reserve (100000 x 1000 + 8000 x 2000 per million = 116) passes its
  // maxRequestCostMinor 100 is not signed, and the script names the field.
  json::Value over = Manifest();
  over["policies"][0]["inputMinorPerMillion"] = 1000;
  over["policies"][0]["outputMinorPerMillion"] = 2000;
  over["policies"][0]["maxInputTokens"] = 100000;
  over["policies"][0]["maxOutputTokens"] = 8000;
  // The first run left its output here. Without the removal the last check would find that file
  // and could not tell whether this run wrote one.
  std::filesystem::remove(out);
  auto refused = issue(dir_.Write("over.json", *json::Write(over)).string());
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_NE(refused.out.find("policies[0].maxRequestCostMinor"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("116"), std::string::npos) << refused.out;
  EXPECT_FALSE(std::filesystem::exists(out)) << "nothing is signed";
}

// The tool beside a keyed build (its source commit and public key compiled in, as in a release)
// refuses before signing what that build refuses, says why in Chinese, and signs a policy for
// next month ahead of time; the script speaks Chinese throughout.
TEST_F(ControlTest, TheToolBesideAKeyedBuildRefusesWhatTheBuildRefuses) {
  now_ = std::chrono::system_clock::now();
  const std::string out = (dir_ / "red-team-control.json").string();
  // The tool runs as a user of this machine whose program saw revision 3 of the policy (its
  // ledger), in a home of its own.
  const auto home = dir_ / "home";
  std::filesystem::create_directories(home / ".vusk");
  {
    auto seen = ControlManifestFromJSON(Manifest());
    ASSERT_TRUE(seen.ok());
    // The revision is set on the parsed manifest, which leaves 3 as the highest one seen. The
    // cases below count from it.
    seen->Revision = 3;
    auto ledger = OpenControlLedger((home / ".vusk" / std::string(kControlLedgerFileName)).string());
    ASSERT_TRUE(ledger.ok());
    ASSERT_TRUE(ledger->ObserveManifest(std::string(64, '3'), *seen).ok());
  }
  auto issue = [&](const json::Value& manifest, const std::string& key, const std::string& extra) {
    // Removed before each run, so that a file found afterwards was written by that run.
    std::filesystem::remove(out);
    const auto path = dir_.Write("manifest.json", *json::Write(manifest));
    // HOME points to the prepared home, and BRIMLOW_HOME is unset so that a value from the
    // caller's environment does not reach the tool. extra is pasted in without quotes on purpose
    // of splitting: "--after 7" must arrive as two arguments.
    return RunProgram({"bash", "-c", "env -u BRIMLOW_HOME HOME=\"$3\" VUSK_RED_TEAM_POLICY_CHECK='" VUSK_RED_TEAM_POLICY_KEYED_CHECK
                       "' '" VUSK_SOURCE_DIR "/scripts/issue-red-team-policy' \"$0\" \"$1\" \"$2\" " + extra + " 2>&1",
                       path.string(), key, out, home.string()});
  };
  // Makes a manifest this build accepts: its source commit, and revision 5, which is above the 3
  // in the ledger. edit runs last, so a case can overrule either value.
  auto for_build = [&](json::Value m, const std::function<void(json::Value&)>& edit = nullptr) {
    m["sourceCommit"] = VUSK_KEYED_TEST_COMMIT;
    m["revision"] = 5;
    if (edit) edit(m);
    return m;
  };
  const std::string build_key = VUSK_KEYED_TEST_PEM;
  // said lists pieces that must each appear in the output; code is the script's exit status, 0
  // only where a file is signed.
  struct Case {
    const char* name;
    json::Value manifest;
    std::string key;
    std::string extra;  // the script's further arguments
    int code;
    std::vector<std::string> said;
  };
  // Revision 5 passes the ledger's 3 and --after 4 but not --after 7, and an edited revision of 2
  // fails on the ledger alone. The window from next week lasts 23 days, within the 35 allowed, so
  // only its later start sets it apart.
  const std::vector<Case> cases = {
      {"another build's source commit", Manifest(), build_key, "", 1,
       {"字段 sourceCommit 应为本程序版本的源提交 " VUSK_KEYED_TEST_COMMIT}},
      {"signed with a key other than the build's", for_build(Manifest()), key_, "", 1,
       {"不是本程序版本的校验公钥 " VUSK_KEYED_TEST_PUBLIC}},
      {"a run's cost below three requests' bounds",
       for_build(Manifest(), [](json::Value& m) { m["maxRunCostMinor"] = 250; }), build_key, "", 1,
       {"字段 maxRunCostMinor 应不少于 policies[0].maxRequestCostMinor 的三倍（300）"}},
      {"a route through a gateway",
       for_build(Manifest(), [](json::Value& m) { m["policies"][0]["gateway"] = true; }), build_key, "", 1,
       {"字段 policies[0].gateway 应为 false"}},
      {"a revision the program on this machine already passed (after a key rotation)",
       for_build(Manifest(), [](json::Value& m) { m["revision"] = 2; }), build_key, "", 1, {"字段 revision 应大于 3"}},
      {"a revision not above the one route printed on the lawyer's machine", for_build(Manifest()), build_key,
       "--after 7", 1, {"字段 revision 应大于 7"}},
      {"for this build, now", for_build(Manifest()), build_key, "--after 4", 0, {"已写入", "config.toml"}},
      {"for this build, from next week",
       for_build(Manifest(now_ + std::chrono::hours(24 * 7), now_ + std::chrono::hours(24 * 30))), build_key, "", 0,
       {"清单自", "起生效", "已写入"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = issue(c.manifest, c.key, c.extra);
    EXPECT_EQ(ran.code, c.code) << ran.out;
    for (const auto& s : c.said) EXPECT_NE(ran.out.find(s), std::string::npos) << s << "\n" << ran.out;
    EXPECT_EQ(std::filesystem::exists(out), c.code == 0) << "signed only what the build accepts";
    // English words from the tools' messages must not slip into the Chinese output, in refusals
    // and successes alike.
    EXPECT_EQ(ran.out.find("wrote"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("the program"), std::string::npos) << ran.out;
    if (c.code != 0) continue;
    auto window = SignedControlWindow(dir_.Read("red-team-control.json"), VUSK_KEYED_TEST_PUBLIC);
    ASSERT_TRUE(window.ok());
    // A policy that starts next week is refused today, so it is checked at its own start. For one
    // already in force the later of the two times is now_.
    auto verified = LoadControl(out, VUSK_KEYED_TEST_PUBLIC, std::max(now_, window->first));
    EXPECT_TRUE(verified.ok()) << verified.error().Text();
  }
  // What `route` tells the administrator to pass: the revision this machine's program saw.
  auto route = RunProgram({"bash", "-c", "env -u BRIMLOW_HOME HOME=\"$0\" '" VUSK_RED_TEAM_POLICY_KEYED_CHECK "' route 42 2>&1",
                           home.string()});
  EXPECT_NE(route.out.find("revision：应大于 3"), std::string::npos) << route.out;
}

// `verify` says what is wrong with a signed file, in Chinese: empty, damaged or cut, or a
// signature that does not hold under the key it was given.
TEST_F(ControlTest, VerifyTellsADamagedFileFromAWrongKey) {
  now_ = std::chrono::system_clock::now();
  const std::string good = Signed(*json::Write(Manifest()));
  std::string altered = good;
  const size_t digit = altered.find("\"payload\":\"") + 40;
  altered[digit] = altered[digit] == 'A' ? 'B' : 'A';
  const std::string other_pem = (dir_ / "other.pem").string();
  ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", other_pem}).code, 0);
  auto der = RunProgram({"openssl", "pkey", "-in", other_pem, "-pubout", "-outform", "DER"});
  const std::string other_public = Hex(std::string_view(der.out).substr(der.out.size() - 32));
  struct Case {
    const char* name;
    std::string file;
    std::string key;
    int code;
    const char* said;
  };
  // A changed payload and a wrong key get the same message, since a signature that does not hold
  // cannot tell which of the two is at fault. Empty and cut files are told apart before the
  // signature is looked at.
  const std::vector<Case> cases = {
      {"good", good, public_hex_, 0, "签名与清单均可通过程序的校验"},
      {"empty", "", public_hex_, 1, "文件是空的"},
      {"cut at 700 bytes", good.substr(0, 700), public_hex_, 1, "文件已损坏或不完整"},
      {"a byte of its payload changed", altered, public_hex_, 1, "签名无法用这把公钥验证"},
      {"checked with another administrator's key", good, other_public, 1, "签名无法用这把公钥验证"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.Write("check.json", c.file);
    // The home is the test's own directory, so nothing in the home of whoever runs the test has a
    // part in the answer.
    auto ran = RunProgram({"bash", "-c", "env -u BRIMLOW_HOME HOME=\"$2\" '" VUSK_RED_TEAM_POLICY_CHECK "' verify \"$0\" \"$1\" 2>&1",
                           path.string(), c.key, dir_.path().string()});
    EXPECT_EQ(ran.code, c.code) << ran.out;
    EXPECT_NE(ran.out.find(c.said), std::string::npos) << ran.out;
  }
}

// A plain TEST without the fixture: it needs no key pair, so openssl is not run for it.
TEST(ControlSettings, EmptyByDefault) {
  // The build settings refuse every run until a release sets them.
  EXPECT_EQ(VerifyControl("{}", ControlVerificationKey(), testing::FixedTime()).error().Text(), kRefused);
}

}  // namespace
}  // namespace vusk::redteam
