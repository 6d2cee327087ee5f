// `vusk upgrade` against a local HTTPS release service: a self-signed certificate made with
// openssl, keys and signatures made with minisign, archives made with tar and python's zipfile.
#include "internal/cli/upgrade.h"

#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>

#include "internal/base/listen_socket.h"
#include "internal/cli/flags.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::cli {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

// ASSERT_EQ returns from this helper alone, so after a failed command the caller still runs its
// next line, with the failure recorded. In the && chains used below, the first step that fails
// decides the status.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

TEST(UpgradeParts, KnowsCLITags) {
  for (const char* tag : {"v1", "v2.0.0", " v3 "}) EXPECT_TRUE(isCLITag(tag)) << tag;
  // A tag needs "v" followed by a number: "v" and "vx" lack the digit, "1.2.3" lacks the letter.
  // "desktop-v1" belongs to another product in the same release list and must not be taken for a
  // CLI release.
  for (const char* tag : {"v", "desktop-v1", "1.2.3", "vx"}) EXPECT_FALSE(isCLITag(tag)) << tag;
}

TEST(UpgradeParts, SizesAndChecksums) {
  // The unit is picked before rounding: 1048575 is still below 1 MiB, so it is divided by 1024 to
  // 1023.999 and printed as "1024.0 KiB", one byte short of "1.0 MiB".
  EXPECT_EQ(humanSize(1023), "1023 B");
  EXPECT_EQ(humanSize(1024), "1.0 KiB");
  EXPECT_EQ(humanSize(1048575), "1024.0 KiB");
  EXPECT_EQ(humanSize(1048576), "1.0 MiB");
  // sha256("abc")
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string sums;
    bool ok;
    const char* error;
  } cases[] = {
      {digest + "  a.tar.gz\n", true, ""},
      {"\n\n  " + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD") + " a.tar.gz  \n", true, ""},
      {digest + " *a.tar.gz\n", false, "a.tar.gz not found in SHA256SUMS"},
      {std::string(64, '0') + "  a.tar.gz\n" + digest + "  a.tar.gz\n", false, "SHA256 mismatch: got " },
      {digest + "  b.tar.gz\n", false, "a.tar.gz not found in SHA256SUMS"},
  };
  // The digest is compared without regard to case, and blank lines and extra spaces are skipped.
  // The "*" before a name counts as part of it, so that line does not match. When two lines name
  // the file the first decides: 64 zeros ahead of the right digest is a mismatch. Errors are
  // matched by substring because the mismatch text goes on with the digests.
  for (const Case& c : cases) {
    Status s = verifyChecksum("abc", "a.tar.gz", c.sums);
    EXPECT_EQ(s.ok(), c.ok) << c.sums;
    if (!c.ok) {
      EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
    }
  }
}

TEST(FlagSetTest, ParsesLikeTheUsageTexts) {
  // This local hides the namespace alias fs for the rest of the test.
  FlagSet fs("t");
  std::FILE* sink = std::tmpfile();
  fs.SetOutput(sink);
  // Bool, String and Int return references to the stored values, so Parse is seen to change them
  // through these names; the set has to outlive them.
  bool& check = fs.Bool("check", false, "check only");
  std::string& name = fs.String("name", "x", "a name");
  int& n = fs.Int("n", 0, "count");
  // Parsing ends at the first word that is not a flag. "rest" therefore leaves "-check=false"
  // among the arguments, and check keeps the true it got from "--check". One dash or two, "=value"
  // or a separate word are all accepted.
  ASSERT_TRUE(fs.Parse({"--check", "-name", "v", "-n=3", "rest", "-check=false"}).ok());
  EXPECT_TRUE(check);
  EXPECT_EQ(name, "v");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-check=false"}));
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-h"}, "flag: help requested"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-check=maybe"}, "invalid boolean value \"maybe\" for -check"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  // The same set is parsed again after each failure, so an error must leave the registered flags
  // usable for the next case.
  for (const Case& c : cases) {
    Status s = fs.Parse(c.args);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.error);
  }
  // Flags are listed by name, not in the order of registration (check, name, n). A default is
  // shown for "x" but not for the zero values false and 0.
  EXPECT_EQ(fs.Usage(), "Usage of t:\n  -check\n    \tcheck only\n  -n int\n    \tcount\n"
                        "  -name string\n    \ta name (default \"x\")\n");
  std::fclose(sink);
}

// A release service on 127.0.0.1 over TLS with a certificate that only the test trusts.
class UpgradeService : public ::testing::Test {
 protected:
  // Builds everything in order of need: certificate and keys, then the archive, its checksum line
  // and the signatures over that line, then the server, and the options last because they hold the
  // port.
  void SetUp() override {
    // Skipping returns from SetUp with no server and no thread; TearDown still runs, which is why
    // it checks for both.
    if (std::system("command -v minisign >/dev/null && command -v openssl >/dev/null") != 0)
      GTEST_SKIP() << "minisign or openssl missing";
    d_ = dir_.path().string();
    // The address is put in subjectAltName because a TLS client checks an IP host against that
    // field. -nodes leaves the key unencrypted, so the server can load it without a passphrase.
    Sh("cd " + d_ + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
       "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
       "-addext subjectAltName=IP:127.0.0.1 2>/dev/null");
    // -W makes key pairs without a password, so signing below never stops to prompt. The second
    // pair stands for a signer the command does not trust.
    Sh("cd " + d_ + " && minisign -G -W -p rel.pub -s rel.key >/dev/null && "
       "minisign -G -W -p other.pub -s other.key >/dev/null");
    dir_.Write("pkg/vusk", "#!/bin/sh\necho new\n");
    // -t writes the version into the trusted comment, which the signature covers and the command
    // compares with the release tag. Both signatures are over the same SHA256SUMS; -x sends the
    // second to its own file so it does not overwrite the first.
    Sh("cd " + d_ + " && tar czf vusk-linux-amd64.tar.gz pkg && "
       "sha256sum vusk-linux-amd64.tar.gz > SHA256SUMS && "
       "minisign -S -s rel.key -m SHA256SUMS -t v1.3.0 >/dev/null && "
       "minisign -S -s other.key -m SHA256SUMS -x other.minisig -t v1.3.0 >/dev/null");
    archive_ = dir_.Read("vusk-linux-amd64.tar.gz");
    sums_ = dir_.Read("SHA256SUMS");
    sig_ = dir_.Read("SHA256SUMS.minisig");
    // The program to replace, reached through a link as a user's PATH entry might be.
    dir_.Write("bin/vusk", "old binary");
    fs::create_symlink(dir_ / "bin/vusk", dir_ / "vusk-link");

    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    // The list is built per request, so port_, tag_, asset_name_ and the archive size are read as
    // they stand then; port_ is not yet known when this handler is registered. The command has to
    // pass over the desktop release and the darwin archive, and to accept "ASSETS" in capitals.
    server_->Get("/repos/Kordwell/vusk/releases", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      const std::string base = "https://127.0.0.1:" + std::to_string(port_);
      res.set_content("[{\"tag_name\":\"desktop-v9.0.0\",\"assets\":[]},{\"tag_name\":\"" + tag_ + "\","
                      "\"ASSETS\":[{\"name\":\"vusk-darwin-arm64.tar.gz\",\"browser_download_url\":\"x\",\"size\":1},"
                      "{\"name\":\"" + asset_name_ + "\",\"browser_download_url\":\"" + base +
                      "/dl/vusk-linux-amd64.tar.gz\",\"size\":" + std::to_string(archive_.size()) + "}]}]",
                      "application/json");
    });
    // As a code host does, every download address answers with a redirect to a content network.
    auto redirect = [this](const char* to) {
      // The pointer is copied into the handler, which outlives this call; it stays valid because
      // the targets passed below are string literals. They are paths without a host, so the client
      // has to resolve them against the address it asked for.
      return [this, to](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        res.status = 302;
        res.set_header("Location", to);
      };
    };
    server_->Get("/dl/vusk-linux-amd64.tar.gz", redirect("/cdn/archive"));
    // The tag part matches any text without a slash, so tests can change tag_ freely. A pattern
    // has to match the whole path, so this one does not also take the ".minisig" address.
    server_->Get(R"(/Kordwell/vusk/releases/download/[^/]+/SHA256SUMS)", redirect("/cdn/sums"));
    server_->Get(R"(/Kordwell/vusk/releases/download/[^/]+/SHA256SUMS\.minisig)", redirect("/cdn/sig"));
    server_->Get("/cdn/archive", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      if (stall_archive_) {
        // The first call sends half of the archive. The next has a non-zero offset and sends
        // nothing until stopping_ is set or the wait runs out; then false breaks off the answer.
        // To the client this is a connection that stays open but silent.
        res.set_chunked_content_provider("application/gzip", [this](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) return sink.write(archive_.data(), archive_.size() / 2);
          (void)::vusk::testing::WaitUntil([&] { return stopping_.load(); });
          return false;
        });
        return;
      }
      // An empty served_ string stands for the genuine bytes, so a test sets just the part it
      // wants to spoil.
      res.set_content(served_archive_.empty() ? archive_ : served_archive_, "application/gzip");
    });
    server_->Get("/cdn/sums", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(served_sums_.empty() ? sums_ : served_sums_, "text/plain");
    });
    server_->Get("/cdn/sig", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(served_sig_.empty() ? sig_ : served_sig_, "text/plain");
    });
    // Options are applied when the socket is created, so this has to come before the bind.
    server_->set_socket_options(ExclusiveListenSocket);
    // Binding here rather than in the thread makes the port known before the options are filled
    // in; a failed bind gives a negative number.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The wait below keeps a test from ending before the server runs: a stop() that comes too
    // early would be lost, and join() would then hang.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    (void)::vusk::testing::WaitUntil([&] { return server_->is_running(); });

    options_ = DefaultUpgradeOptions();
    options_.APIBase = options_.DownloadBase = "https://127.0.0.1:" + std::to_string(port_);
    options_.OS = "linux";
    options_.Arch = "amd64";
    options_.PublicKey = dir_.Read("rel.pub");
    options_.CAFile = (dir_ / "cert.pem").string();
    // The command is given the link, not the file, so it has to find the real program itself.
    options_.Executable = (dir_ / "vusk-link").string();
  }
  // The order matters: a stalled handler must be released before the server can stop, and the
  // server must stop before join() can return. Destroying a thread that is still joinable would
  // end the whole test program.
  void TearDown() override {
    stopping_ = true;  // lets a stalled answer end, so the server can stop at once
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  // Runs the command; returns (exit code, standard output, error output).
  std::tuple<int, std::string, std::string> Run(std::vector<std::string> args, const char* version = "v1.2.0") {
    // Each run gets fresh files, so its output is not mixed with that of an earlier run. Other
    // changes a test makes to options_ stay in force for its later runs.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    options_.Out = out;
    options_.Err = err;
    int code = upgradeCommandWith(args, version, options_);
    return {code, testing::ReadAndClose(out), testing::ReadAndClose(err)};
  }

  // Declared first because home_ and brimlow_ are initialised from it; members are destroyed in
  // reverse, so the environment is restored while the folder still exists.
  TempDir dir_;
  EnvOverride home_{"HOME", dir_.path().string()};
  EnvOverride brimlow_{"BRIMLOW_HOME", (dir_ / ".vusk").string()};
  // Handlers read these strings on server threads without a lock, so tests change them between
  // runs, when no request is under way.
  std::string d_, archive_, sums_, sig_, served_archive_, served_sums_, served_sig_;
  std::string tag_ = "v1.3.0";
  std::string asset_name_ = "vusk-linux-amd64.tar.gz";  // as JSON text
  bool stall_archive_ = false;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Counted on server threads and read by the test, hence atomic. Each redirect and its target
  // count separately.
  std::atomic<int> requests_{0};
  UpgradeOptions options_;
};

TEST_F(UpgradeService, ChecksThenReplacesTheLinkedExecutable) {
  auto [code, out, err] = Run({"--check"});
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Checking for updates…\nCurrent: v1.2.0 → Latest: v1.3.0\n");
  EXPECT_EQ(dir_.Read("bin/vusk"), "old binary");

  std::tie(code, out, err) = Run({});
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("Downloading vusk-linux-amd64.tar.gz ("), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Replacing binary…\nUpdated v1.2.0 → v1.3.0\n")) << out;
  EXPECT_EQ(dir_.Read("bin/vusk"), "#!/bin/sh\necho new\n");
  // The link must survive and its target change; renaming the new file over the link would leave
  // bin/vusk old.
  EXPECT_TRUE(fs::is_symlink(dir_ / "vusk-link"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "bin/vusk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing of the update is left beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 1);

  // The version without "v" still equals the tag v1.3.0, and being up to date is a success.
  std::tie(code, out, err) = Run({}, "1.3.0");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "Checking for updates…\nAlready on the latest version.\n");
}

TEST_F(UpgradeService, RefusesWhatIsNotVouchedFor) {
  std::string tampered = archive_;
  // Flipping one bit keeps the length, so the listed size still fits and the checksum has to catch
  // the change.
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::string archive, sig;
    const char* want;
  } cases[] = {
      {"one changed archive byte", tampered, "", "error: SHA256 mismatch: got "},
      {"signature by another key", "", dir_.Read("other.minisig"),
       "error: could not fetch checksum file: SHA256SUMS signature: minisign: signed with a different key"},
      {"garbage signature", "", "untrusted comment: x\nnope\n", "error: could not fetch checksum file: SHA256SUMS signature: minisign: malformed"},
  };
  for (const Case& c : cases) {
    // Both overrides are set in each round, so an empty field also clears what the case before
    // left behind. The signature by the other key is valid for these very sums; the key alone is
    // at fault.
    served_archive_ = c.archive;
    served_sig_ = c.sig;
    auto [code, out, err] = Run({});
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_TRUE(err.starts_with(c.want)) << c.name << ": " << err;
    EXPECT_EQ(dir_.Read("bin/vusk"), "old binary") << c.name;
  }
}

TEST_F(UpgradeService, DevBuildsAndBadFlagsStopBeforeAnyRequest) {
  // An empty or unreadable version is treated like "dev", since there is nothing to compare a
  // release with.
  for (const char* version : {"dev", "", "not-a-version"}) {
    auto [code, out, err] = Run({}, version);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "error: dev builds cannot self-update\n");
  }
  auto [code, out, err] = Run({"--bogus"});
  // Usage errors exit with 2, failed updates with 1.
  EXPECT_EQ(code, 2);
  EXPECT_NE(err.find("flag provided but not defined: -bogus"), std::string::npos);
  options_.PublicKey = "";
  std::tie(code, out, err) = Run({});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "error: this build has no release signing key; cannot verify updates\n");
  // Covers all five runs above. It has to stand before the check below, which does contact the
  // server.
  EXPECT_EQ(requests_.load(), 0);
  // A check installs nothing, so it needs no key.
  std::tie(code, out, err) = Run({"--check"});
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Checking for updates…\nCurrent: v1.2.0 → Latest: v1.3.0\n");
}

// An older release, validly signed, served under a newer tag: the signed trusted comment names
// the older version, so nothing is installed.
TEST_F(UpgradeService, RefusesAnOlderReleaseUnderANewerTag) {
  dir_.Write("pkg/vusk", "#!/bin/sh\necho OLD-v0.9.0-vulnerable\n");
  // sed puts the expected archive name into the sum line, so checksum and signature both hold and
  // the version in the trusted comment is the one thing left to refuse.
  Sh("cd " + d_ + " && tar czf old.tar.gz pkg && sha256sum old.tar.gz | sed 's/old.tar.gz/vusk-linux-amd64.tar.gz/' > OLDSUMS && "
     "minisign -S -s rel.key -m OLDSUMS -t v0.9.0 >/dev/null");
  served_archive_ = dir_.Read("old.tar.gz");
  archive_ = served_archive_;  // the listed size follows the served archive
  served_sums_ = dir_.Read("OLDSUMS");
  served_sig_ = dir_.Read("OLDSUMS.minisig");
  tag_ = "v9.9.9";
  // --force may allow a lower version, but it does not lift the comparison of signed version and
  // tag.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--force"}}) {
    auto [code, out, err] = Run(args);
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(err, "error: SHA256SUMS is signed for \"v0.9.0\", not for \"v9.9.9\"; refusing to install\n");
    EXPECT_EQ(dir_.Read("bin/vusk"), "old binary");
  }
  // Lower than the running version: not installed without --force.
  tag_ = "v0.9.0";
  // Now tag and signature agree, so the version comparison decides: v0.9.0 is below the running
  // v1.2.0, which is reported as up to date with exit code 0.
  auto [code, out, err] = Run({});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "Checking for updates…\nAlready on the latest version.\n");
  EXPECT_EQ(dir_.Read("bin/vusk"), "old binary");
}

// The release list is not signed: a name in it that carries terminal controls is shown as text,
// so a hostile list can neither retitle the window nor rewrite what the user reads.
TEST_F(UpgradeService, NamesFromTheListCannotDriveTheTerminal) {
  asset_name_ = "vusk-linux-amd64\\u001b]0;owned\\u0007\\u001b[2K.tar.gz";
  auto [code, out, err] = Run({});
  EXPECT_EQ(code, 1);
  // Looks for either character in both streams together, since the name could appear in progress
  // lines or in the error.
  EXPECT_EQ((out + err).find_first_of("\x1b\x07"), std::string::npos) << out << err;
  EXPECT_NE(out.find("Downloading vusk-linux-amd64"), std::string::npos) << out;
  EXPECT_EQ(dir_.Read("bin/vusk"), "old binary");
}

TEST_F(UpgradeService, AStalledDownloadEndsOnItsIdleTimeOut) {
  stall_archive_ = true;
  // The limit is on silence, not on total time: half the archive arrives, then nothing for 300 ms
  // ends the download. The half file must not reach the program.
  options_.IdleTimeout = std::chrono::milliseconds(300);
  auto [code, out, err] = Run({});
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("error: download failed: GET https://127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("no data for"), std::string::npos) << err;
  EXPECT_EQ(dir_.Read("bin/vusk"), "old binary");
}

}  // namespace
}  // namespace vusk::cli
