// The update cache on disk: what downloaded.json holds byte for byte, the modes, and what a
// changed record or artifact comes to.
#include "desktop/update/cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/update/update_test_support.h"

namespace vusk::desktop::update {
namespace {

namespace fs = std::filesystem;

// Gives 0 when stat fails, so a missing file fails a comparison with 0600 or 0700 instead of
// passing unnoticed.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The temporary stream closes at the end of the statement, so the text is on file before the next
// check reads it.
void Overwrite(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

class CacheTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // A skip in the base SetUp returns only from that function; without this line the rest would
    // run on a fixture that is not ready.
    if (IsSkipped()) return;
    dir_.Write("artifact.tar.gz", "the artifact bytes");
    signature_ = Sign("artifact.tar.gz");
    // 18 is the length of "the artifact bytes". The size matters, because cachedUpdateMatches
    // compares it with the byte count recorded on saving.
    asset_ = {.url = "https://dl.test/v0.12.0/VUSK-linux-amd64.tar.gz", .sig = "x", .size = 18,
              .sha256 = sha256Hex("the artifact bytes")};
  }
  // Version, bytes and signature are fixed, so a test varies only what the manifest claims about
  // the artifact.
  Result<CachedUpdate> Save(const Asset& asset) {
    return saveCachedUpdate(settings_, "v0.12.0", asset, "the artifact bytes", signature_);
  }
  std::string CacheDir() const { return settings_.cacheBaseDir + "/VUSK/updates"; }

  std::string signature_;
  Asset asset_;
};

TEST_F(CacheTest, StoresTheArtifactAndItsRecordPrivately) {
  Asset upper = asset_;
  // An upper-case digest must pass the check on saving and be recorded unchanged, which the
  // expected JSON below confirms.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto rec = Save(upper);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  const std::string artifact = CacheDir() + "/VUSK-linux-amd64.tar.gz";
  EXPECT_EQ(rec->path, artifact);
  // Compared as whole text, so key order, the two-space indent and the final newline are all part
  // of what is tested.
  EXPECT_EQ(home_.Read("home/.cache/VUSK/updates/downloaded.json"),
            "{\n  \"version\": \"v0.12.0\",\n  \"channel\": \"qa\",\n  \"platform\": \"linux-amd64\",\n"
            "  \"path\": \"" + artifact + "\",\n  \"size\": 18,\n  \"sha256\": \"" + upper.sha256 + "\",\n"
            "  \"downloadedAt\": \"2026-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(Mode(CacheDir() + "/downloaded.json"), 0600u);
  EXPECT_EQ(Mode(artifact), 0600u);
  EXPECT_EQ(Mode(artifact + ".minisig"), 0600u);
  EXPECT_EQ(Mode(CacheDir()), 0700u);
  EXPECT_EQ(Mode(settings_.cacheBaseDir + "/VUSK"), 0700u);
  for (const auto& entry : fs::directory_iterator(CacheDir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

  // The record holds the digest in upper case and asset_ in lower case, so this also shows that
  // matching ignores case.
  EXPECT_TRUE(cachedUpdateMatches(settings_, "v0.12.0", asset_));
  auto verified = readVerifiedCachedUpdate(settings_);
  ASSERT_TRUE(verified.ok()) << verified.error().Text();
  EXPECT_EQ(verified->bytes, "the artifact bytes");
  // Another version, size or digest is not this copy.
  EXPECT_FALSE(cachedUpdateMatches(settings_, "v0.12.1", asset_));
  Asset bigger = asset_;
  bigger.size = 19;
  EXPECT_FALSE(cachedUpdateMatches(settings_, "v0.12.0", bigger));
}

TEST_F(CacheTest, AWrongDigestStoresNothing) {
  Asset wrong = asset_;
  // 64 digits have the length of a real digest, so the refusal comes from the comparison and not
  // from a malformed value.
  wrong.sha256 = std::string(64, '0');
  auto rec = Save(wrong);
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().Text(), "update: sha256 mismatch: got " + asset_.sha256 + " want " + wrong.sha256);
  // The digest is checked before anything is written, so neither the record nor the artifact may
  // exist.
  EXPECT_FALSE(fs::exists(CacheDir() + "/downloaded.json"));
  EXPECT_FALSE(fs::exists(CacheDir() + "/VUSK-linux-amd64.tar.gz"));
}

TEST_F(CacheTest, ChangedRecordsAndArtifactsAreRefused) {
  ASSERT_TRUE(Save(asset_).ok());
  const std::string meta = CacheDir() + "/downloaded.json";
  const std::string artifact = CacheDir() + "/VUSK-linux-amd64.tar.gz";
  const std::string good = home_.Read("home/.cache/VUSK/updates/downloaded.json");
  // Starts from the saved good text each time, so changes do not add up between cases. If `from`
  // is not found, string::replace throws on the npos position, and an outdated pattern cannot pass
  // silently.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    Overwrite(meta, text);
  };
  // `want` is a part of the expected message, not the whole. The climbing path begins with the
  // true cache folder, so a mere prefix test would let it through; it fails because the text
  // before its last slash differs from the folder.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* want;
  } cases[] = {
      {"no sha256", [&] { replace("  \"sha256\": \"" + asset_.sha256 + "\",\n", ""); },
       "update: cached metadata is incomplete"},
      {"canary record in a qa build", [&] { replace("\"qa\"", "\"canary\""); },
       "update: cached update is for canary channel, current channel is qa"},
      {"other platform", [&] { replace("\"linux-amd64\"", "\"darwin-arm64\""); },
       "update: cached update is for darwin-arm64, current platform is linux-amd64"},
      {"path outside the cache", [&] { replace(artifact, "/etc/passwd"); }, "is outside the update cache"},
      {"path climbing out", [&] { replace(artifact, CacheDir() + "/../../../x"); }, "is outside the update cache"},
      {"size as text", [&] { replace("\"size\": 18", "\"size\": \"18\""); }, "size is not an integer"},
      {"not JSON", [&] { Overwrite(meta, "{"); }, "update: cached metadata"},
      {"artifact changed on disk", [&] { Overwrite(artifact, "the artifact bytez"); },
       "update: sha256 mismatch: got "},
      // Artifact and record changed together: the signature copy still tells.
      {"artifact and digest changed", [&] {
         Overwrite(artifact, "the artifact bytez");
         // The record now agrees with the altered bytes, so the digest check passes and only the
         // signature can refuse them.
         replace(asset_.sha256, sha256Hex("the artifact bytez"));
       }, "update: signature verification failed"},
      {"signature by another key", [&] { Overwrite(artifact + ".minisig", Sign("artifact.tar.gz", "other")); },
       "update: signature verification failed"},
  };
  for (const Case& c : cases) {
    // Saving again rewrites artifact, signature and record, which undoes whatever the previous
    // case changed.
    ASSERT_TRUE(Save(asset_).ok());
    c.change();
    auto verified = readVerifiedCachedUpdate(settings_);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_NE(verified.error().Text().find(c.want), std::string::npos) << c.name << ": " << verified.error().Text();
    // cachedUpdateMatches does not read the signature file, so in this one case it still finds a
    // matching copy.
    if (std::string(c.name) != "signature by another key")
      EXPECT_FALSE(cachedUpdateMatches(settings_, "v0.12.0", asset_)) << c.name;
  }
}

TEST(VerifyWith, NamesTheKeyOrTheSignature) {
  Status bad_key = verifyWith("not a key", "data", "sig");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_TRUE(bad_key.error().Text().starts_with("update: parse public key: ")) << bad_key.error().Text();
  // This key parses, so the failure has to come from the signature, whose last line is not valid.
  // The message is then compared in full, which shows that the cause stays out of it.
  Status bad_sig = verifyWith("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3", "data",
                              "untrusted comment: x\nnope\n");
  ASSERT_FALSE(bad_sig.ok());
  EXPECT_EQ(bad_sig.error().Text(), "update: signature verification failed");
}

}  // namespace
}  // namespace vusk::desktop::update
