// Signatures made by the real minisign tool, and what tampering with any part of them does.
#include "internal/minisign/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace vusk::minisign {
namespace {

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null") != 0) GTEST_SKIP() << "minisign missing";
    Keys("a");
    Keys("b");
    data_ = "0123abcd  vusk-linux-amd64.tar.gz\n";
    dir_.Write("SHA256SUMS", data_);
    Sign("a", "", "SHA256SUMS.minisig");
    Sign("a", "-l", "SHA256SUMS.legacy.minisig");
  }
  void Keys(const std::string& name) {
    std::string cmd = "cd " + dir_.path().string() + " && minisign -G -W -p " + name + ".pub -s " +
                      name + ".key >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void Sign(const std::string& key, const std::string& flags, const std::string& out) {
    std::string cmd = "cd " + dir_.path().string() + " && minisign -S " + flags + " -s " + key +
                      ".key -m SHA256SUMS -x " + out + " -t 'release v1.2.3' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  PublicKey Key(const std::string& name) {
    auto key = ParsePublicKey(dir_.Read(name + ".pub"));
    EXPECT_TRUE(key.ok()) << key.error().Text();
    return key.ok() ? *key : PublicKey{};
  }

  testing::TempDir dir_;
  std::string data_;
};

TEST_F(MinisignTest, AcceptsWhatTheToolSigned) {
  for (const char* sig : {"SHA256SUMS.minisig", "SHA256SUMS.legacy.minisig"}) {
    auto comment = Verify(Key("a"), data_, dir_.Read(sig));
    ASSERT_TRUE(comment.ok()) << sig << ": " << comment.error().Text();
    EXPECT_EQ(*comment, "release v1.2.3");
  }
  // The key as a bare base64 line works as well as the .pub file.
  std::string pub = dir_.Read("a.pub");
  std::string line = pub.substr(pub.find('\n') + 1);
  auto bare = ParsePublicKey(line);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(Verify(*bare, data_, dir_.Read("SHA256SUMS.minisig")).ok());
}

TEST_F(MinisignTest, RefusesEveryTamperedPart) {
  const std::string sig = dir_.Read("SHA256SUMS.minisig");
  std::string changed_data = data_;
  changed_data[0] = '9';
  std::string changed_comment = sig;
  changed_comment.replace(changed_comment.find("v1.2.3"), 6, "v9.9.9");
  struct Case {
    const char* name;
    std::string key, data, signature, want;
  } cases[] = {
      {"one changed byte of the file", "a", changed_data, sig, "signature verification failed"},
      {"another key", "b", data_, sig, "signed with a different key"},
      {"changed trusted comment", "a", data_, changed_comment, "trusted comment verification failed"},
      {"empty", "a", data_, "", "malformed signature file"},
      {"three lines", "a", data_, sig.substr(0, sig.rfind('\n', sig.size() - 2)), "malformed signature file"},
      {"not base64", "a", data_, "untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n", "malformed signature"},
      {"oversized", "a", data_, sig + std::string(9000, 'A'), "signature file too large"},
  };
  for (const Case& c : cases) {
    auto r = Verify(Key(c.key), c.data, c.signature);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.name << ": " << r.error().Text();
  }
}

TEST(MinisignKeyTest, RefusesWhatIsNoKey) {
  for (const char* text : {"", "untrusted comment: only\n", "RWQ", "not base64 at all"})
    EXPECT_FALSE(ParsePublicKey(text).ok()) << text;
}

}  // namespace
}  // namespace vusk::minisign
