// The bound update methods, called by name as the page calls them, against a release feed over
// HTTPS on 127.0.0.1 whose artifact the real minisign tool signed: checking, downloading with a
// cut connection, installing over a copy of the program and its engine, and every refusal.
#include "desktop/update/updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "desktop/update/fetch.h"
#include "desktop/update/update_test_support.h"
#include "internal/base/build_info.h"

namespace vusk::desktop::update {
namespace {

namespace fs = std::filesystem;

// Adds a signed archive, a pretend installation and a scripted feed to the base fixture, then
// drives the methods through the table by name. Tests bend one part at a time: the settings, the
// manifest, the bytes served or the point where the connection breaks.
class UpdaterTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // A skip in the base returns only from the base. Going on would run the commands below with
    // `d_` empty, which means writing to "/new".
    if (IsSkipped()) return;
    // A new program large enough to be cut part-way (random bytes do not compress).
    Sh("mkdir -p " + d_ + "/new/app/vusk-runtime && head -c 700000 /dev/urandom > " + d_ + "/new/app/vusk-desktop && " +
       "printf 'new runtime' > " + d_ + "/new/app/vusk-runtime/vusk && cd " + d_ + "/new && " +
       "tar czf ../VUSK-linux-amd64.tar.gz app");
    // `artifact_` is what the manifest describes and `served_` is what the feed sends. A test that
    // damages only `served_` leaves size, digest and signature those of the genuine archive.
    artifact_ = served_ = dir_.Read("VUSK-linux-amd64.tar.gz");
    signature_ = Sign("VUSK-linux-amd64.tar.gz");
    dir_.Write("installed/vusk-desktop", "old desktop");
    dir_.Write("installed/vusk-runtime/vusk", "old runtime");
    // Points the installer at the copy in the temporary folder; left empty, the setting would mean
    // the running test program.
    settings_.executable = (dir_ / "installed/vusk-desktop").string();
    settings_.openURL = [this](const std::string& url) { opened_.push_back(url); };
    settings_.afterInstall = [this] { ++quits_; };
    ServeManifest(Manifest("v0.12.0", "/dl/VUSK-linux-amd64.tar.gz"));
    On("/dl/VUSK-linux-amd64.tar.gz", [this](const httplib::Request& req, httplib::Response& res) {
      // Only a request without a Range is cut, so the resumed one can finish.
      if (cut_at_ > 0 && !req.has_header("Range")) {
        // The connection drops after `cut_at_` bytes of the whole artifact.
        res.set_content_provider(served_.size(), "application/gzip",
                                 [this](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(served_.data(), cut_at_);
                                   // The full length was announced, so returning false after
                                   // `cut_at_` bytes looks like a lost connection to the client
                                   // and not like a short file.
                                   return false;
                                 });
        return;
      }
      res.set_content(served_, "application/gzip");  // a Range request gets its 206
    });
    On("/dl/VUSK-linux-amd64.tar.gz.minisig",
       [this](const httplib::Request&, httplib::Response& res) { res.set_content(signature_, "text/plain"); });
    events_.Subscribe([this](const std::string& name, const json::Value& payload) {
      // Holds for every test here: the updater sends no event under another name.
      EXPECT_EQ(name, "updater:progress");
      progress_.push_back(payload);
    });
  }

  std::string Manifest(const std::string& version, const std::string& path, const std::string& extra = "") {
    return R"({"version":")" + version + R"(","notes":"新版本","pub_date":"2026-01-01",)" + extra +
           R"("platforms":{"linux-amd64":{"url":")" + Origin() + path + R"(","sig":")" + Origin() + path +
           R"(.minisig","size":)" + std::to_string(artifact_.size()) + R"(,"sha256":")" + Digest() + R"("}}})";
  }
  std::string Digest() { return sha256Hex(artifact_); }
  void ServeManifest(const std::string& body) { Serve("/latest/latest.json", body, "application/json"); }

  // Registers the methods again with the settings as they now stand.
  void Rebind() { RegisterMethods(methods_, events_, settings_); }
  // Registers on first use only. Settings changed before the first call are picked up; after it
  // they need `Rebind()`, because the updater holds a copy.
  Result<json::Value> Call(const std::string& name) {
    if (!methods_.Has(name)) RegisterMethods(methods_, events_, settings_);
    return methods_.Call(name, json::Value::array());
  }
  // The phases emitted so far, each with its numbers ("downloading 262144/700123").
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (const json::Value& p : progress_) {
      std::string line = p["phase"].get<std::string>();
      // The number is left out for "downloading", whose steps depend on how the body arrives.
      // Other phases read like "verifying 700123", and a failure like "error 0 " followed by its
      // text.
      if (line != "downloading") line += " " + std::to_string(p["received"].get<int64_t>());
      if (p.contains("err")) line += " " + p["err"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  void ExpectInstalledUnchanged() {
    EXPECT_EQ(dir_.Read("installed/vusk-desktop"), "old desktop");
    EXPECT_EQ(dir_.Read("installed/vusk-runtime/vusk"), "old runtime");
  }

  std::string artifact_, served_, signature_;
  size_t cut_at_ = 0;
  desktop::BoundMethods methods_;
  desktop::WindowEvents events_;
  std::vector<json::Value> progress_;
  std::vector<std::string> opened_;
  int quits_ = 0;
};

TEST_F(UpdaterTest, ChecksDownloadsAndInstallsTheSignedRelease) {
  auto info = Call("CheckUpdate");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  // Comparing the whole text also proves that `manualOnly`, `manualReason` and `err` are absent.
  // The address is the repository's because this manifest names no download page.
  EXPECT_EQ(info->dump(), R"({"available":true,"current":"v0.11.30","latest":"v0.12.0","notes":"新版本",)"
                          R"("channel":"qa","canSelfUpdate":true,"downloaded":false,)"
                          R"("downloadUrl":"https://github.com/Kordwell/vusk/releases/latest",)"
                          R"("assetSize":)" + std::to_string(artifact_.size()) + "}");

  auto result = Call("DownloadUpdate");
  ASSERT_TRUE(result.ok()) << result.error().Text();
  const std::string cached = settings_.cacheBaseDir + "/VUSK/updates/VUSK-linux-amd64.tar.gz";
  EXPECT_EQ(*result, json::Value({{"version", "v0.12.0"}, {"channel", "qa"}, {"path", cached},
                                  {"size", artifact_.size()}, {"sha256", Digest()}}));
  struct stat st {};
  ASSERT_EQ(stat((settings_.cacheBaseDir + "/VUSK/updates/downloaded.json").c_str(), &st), 0);
  // The record is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_.Read("VUSK-linux-amd64.tar.gz"), home_.Read("home/.cache/VUSK/updates/VUSK-linux-amd64.tar.gz"));
  const std::string size = std::to_string(artifact_.size());
  std::vector<std::string> phases = Phases();
  // One "downloading" at least, then "verifying" and "downloaded"; how many download steps come
  // before is left open.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "downloading");
  EXPECT_EQ(std::vector<std::string>(phases.end() - 2, phases.end()),
            (std::vector<std::string>{"verifying " + size, "downloaded " + size}));
  // Third from the end is the last "downloading" event. With four events that is index 1, followed
  // by "verifying" at 2 and "downloaded" at 3.
  EXPECT_EQ(progress_[progress_.size() - 3]["received"], artifact_.size());  // the end of the body

  info = Call("CheckUpdate");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["downloaded"], true);
  // Running the manifest's version already: nothing is available, the copy is still known.
  settings_.version = "v0.12.0";
  // Without this the registered updater would go on comparing against v0.11.30.
  Rebind();
  info = Call("CheckUpdate");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["available"], false);
  EXPECT_EQ((*info)["downloaded"], true);

  // Drops the download's events so that the list below holds the installation's alone.
  progress_.clear();
  // Needs no new download: the copy cached above is installed, although the settings now name the
  // same version as running.
  ASSERT_TRUE(Call("InstallUpdate").ok());
  EXPECT_EQ(dir_.Read("installed/vusk-desktop"), dir_.Read("new/app/vusk-desktop"));
  EXPECT_EQ(dir_.Read("installed/vusk-runtime/vusk"), "new runtime");
  Sh("cmp -s " + d_ + "/installed/vusk-desktop " + d_ + "/new/app/vusk-desktop && cmp -s " + d_ +
     "/installed/vusk-runtime/vusk " + d_ + "/new/app/vusk-runtime/vusk");
  ASSERT_EQ(stat((dir_ / "installed/vusk-desktop").c_str(), &st), 0);
  // The installed program has to end up executable.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Phases(), (std::vector<std::string>{"installing " + size, "done " + size}));
  // The quit hook ran exactly once, after a successful installation.
  EXPECT_EQ(quits_, 1);
  // An undisturbed run has no retry, so no wait was asked for.
  EXPECT_TRUE(Waits().empty());
}

TEST_F(UpdaterTest, ACutDownloadResumesWithARange) {
  // Less than half of an archive of more than 700000 bytes, so both attempts carry a real share.
  cut_at_ = 300000;
  auto result = Call("DownloadUpdate");
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(home_.Read("home/.cache/VUSK/updates/VUSK-linux-amd64.tar.gz"), artifact_);
  std::vector<std::string> ranges;
  for (const SeenRequest& r : Seen())
    if (r.path == "/dl/VUSK-linux-amd64.tar.gz") ranges.push_back(r.range);
  // The first request has no Range. Bytes 0 to 299999 were kept, so the second asks from offset
  // 300000, the first one missing.
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=300000-"}));
  // One pause of 500 ms before the second attempt, recorded by the fixture and not slept.
  EXPECT_EQ(Waits(), (std::vector<Millis>{Millis(500)}));
  // Progress counts on from what the first attempt kept.
  std::vector<int64_t> received;
  for (const json::Value& p : progress_)
    if (p["phase"] == "downloading") received.push_back(p["received"].get<int64_t>());
  ASSERT_FALSE(received.empty());
  // Reports are spaced by size, so the first one comes only after a full step.
  EXPECT_GE(received.front(), kProgressStep);
  // Starting again from zero would put a smaller number after a larger one.
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  // Only the first attempt reported below the cut: the second answered 206 and went on from it.
  EXPECT_EQ(std::count_if(received.begin(), received.end(), [](int64_t r) { return r <= 300000; }), 1);
  EXPECT_EQ(received.back(), static_cast<int64_t>(artifact_.size()));
}

TEST_F(UpdaterTest, OneChangedByteInstallsNothing) {
  // Flipping one bit in the middle keeps the length, so the size cannot give the change away.
  served_[served_.size() / 2] ^= 1;
  auto result = Call("ApplyUpdate");
  ASSERT_FALSE(result.ok());
  // The digest would fail too, but the signature is checked first and its error is the one
  // reported.
  EXPECT_EQ(result.error().Text(), "update: signature verification failed");
  EXPECT_EQ(Phases().back(), "error 0 update: signature verification failed");
  // Nothing unverified is recorded, which is why the `InstallUpdate` below finds nothing to
  // install.
  EXPECT_FALSE(fs::exists(settings_.cacheBaseDir + "/VUSK/updates/downloaded.json"));
  ExpectInstalledUnchanged();
  auto install = Call("InstallUpdate");
  ASSERT_FALSE(install.ok());
  ExpectInstalledUnchanged();

  // A good download whose cached copy is then changed, record and all: the signature kept beside
  // it refuses the installation.
  served_ = artifact_;
  ASSERT_TRUE(Call("DownloadUpdate").ok());
  std::string changed = artifact_;
  changed[changed.size() / 2] ^= 1;
  dir_.Write("changed.tar.gz", changed);
  const std::string cache = settings_.cacheBaseDir + "/VUSK/updates";
  // The record's digest is rewritten to match the changed archive, so the SHA-256 check passes and
  // only the signature can still refuse.
  Sh("cp " + d_ + "/changed.tar.gz " + cache + "/VUSK-linux-amd64.tar.gz && sed -i s/" + Digest() + "/" +
     sha256Hex(changed) + "/ " + cache + "/downloaded.json");
  install = Call("InstallUpdate");
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error().Text(), "update: signature verification failed");
  ExpectInstalledUnchanged();
  // Neither the failed download nor the refused installations may reach the quit hook.
  EXPECT_EQ(quits_, 0);
}

// Each case changes one setting and expects the exact answers with no request made. A null `check`
// or `download` skips that half: "no key" skips the check because `CheckUpdate` does ask the feed
// without a key, which is tested after the loop.
TEST_F(UpdaterTest, RefusalsComeBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    const char* check;     // CheckUpdate's answer
    const char* download;  // DownloadUpdate's error; "" for none
  } cases[] = {
      {"no key", [](Settings& s) { s.publicKey.clear(); },
       nullptr, "update: this build has no update signing key; refusing to download or install"},
      {"managed", [](Settings& s) { s.managed = [] { return true; }; },
       R"({"available":false,"current":"v0.11.30","latest":"","notes":"","channel":"qa","canSelfUpdate":false,)"
       R"("manualOnly":true,"manualReason":"@M@","downloaded":false,"downloadUrl":"","assetSize":0,"err":"@M@"})",
       "@M@"},
      {"development build", [](Settings& s) { s.version = "dev"; },
       R"({"available":false,"current":"dev","latest":"dev","notes":"","channel":"qa","canSelfUpdate":true,)"
       R"("downloaded":false,"downloadUrl":"","assetSize":0})",
       nullptr},
  };
  const std::string managed(kManagedMessage);
  // Counts UTF-8 bytes, not characters; whoever edits the message has to change this number with
  // it.
  ASSERT_EQ(managed.size(), 248u);
  for (const Case& c : cases) {
    Settings saved = settings_;
    c.change(settings_);
    // The table would otherwise keep the updater made from the previous case's settings.
    Rebind();
    progress_.clear();
    if (c.check != nullptr) {
      std::string want = c.check;
      // Puts the real message in place of each three-character marker; the managed answer has two,
      // in `manualReason` and `err`. The loop ends because the message does not contain the marker
      // itself.
      for (size_t at; (at = want.find("@M@")) != std::string::npos;) want.replace(at, 3, managed);
      auto info = Call("CheckUpdate");
      ASSERT_TRUE(info.ok());
      EXPECT_EQ(info->dump(), want) << c.name;
    }
    if (c.download != nullptr) {
      const std::string want = std::string(c.download) == "@M@" ? managed : c.download;
      // `ApplyUpdate` gives the same text because it stops at its download step.
      for (const char* method : {"DownloadUpdate", "InstallUpdate", "ApplyUpdate"}) {
        auto got = Call(method);
        ASSERT_FALSE(got.ok()) << c.name << " " << method;
        EXPECT_EQ(got.error().Text(), want) << c.name << " " << method;
        EXPECT_EQ(Phases().back(), "error 0 " + want) << c.name << " " << method;
      }
    }
    // The log is not cleared between cases, so it covers all the cases run so far.
    EXPECT_TRUE(Seen().empty()) << c.name;
    EXPECT_TRUE(opened_.empty()) << c.name;
    // Restored so that the next case differs from the fixture in one setting only.
    settings_ = saved;
  }
  // Without a key the answer says why the update is manual.
  settings_.publicKey.clear();
  Rebind();
  auto info = Call("CheckUpdate");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["canSelfUpdate"], false);
  EXPECT_EQ((*info)["manualReason"], std::string(kNoKeyReason));
  // Availability depends on the versions alone: the page can announce a release that this build
  // cannot install.
  EXPECT_EQ((*info)["available"], true);
}

TEST_F(UpdaterTest, ABuildWithoutSelfUpdateOpensTheDownloadPage) {
  // No `Rebind()` is needed, as the first `Call` below registers the methods with this value.
  settings_.selfUpdate = false;
  ServeManifest(Manifest("v0.12.0", "/dl/VUSK-linux-amd64.tar.gz", R"("download_page":"https://example.test/get",)"));
  auto info = Call("CheckUpdate");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["manualReason"], std::string(kNotEnabledReason));
  EXPECT_EQ((*info)["manualOnly"], true);
  // The manifest's https page takes precedence over the repository's releases page.
  EXPECT_EQ((*info)["downloadUrl"], "https://example.test/get");
  auto result = Call("ApplyUpdate");
  ASSERT_TRUE(result.ok()) << result.error().Text();
  // Opening the page counts as success, and the answer is null because nothing was downloaded.
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.test/get", "https://example.test/get"}));
  // The manifest is all that was requested, neither the artifact nor its signature.
  for (const SeenRequest& r : Seen()) EXPECT_EQ(r.path, "/latest/latest.json");
  ExpectInstalledUnchanged();
}

TEST_F(UpdaterTest, HostileAndStalledFeeds) {
  // Short limits against handlers that sleep 1500 ms: the client gives up after about 300 ms, well
  // before the answer.
  settings_.http.headerTimeout = Millis(300);
  settings_.http.idleTimeout = Millis(300);
  const std::string dl = "/dl/VUSK-linux-amd64.tar.gz";
  // `check_err` is compared whole, while `download_err` only has to occur in the text, since some
  // messages contain the feed's changing port. An empty `check_err` means the check succeeds and
  // only the download refuses. The huge manifest carries 2097152 letters, twice the 1048576 bytes
  // allowed.
  struct Case {
    const char* name;
    std::function<void()> serve;
    const char* check_err;     // CheckUpdate's err ("" none)
    const char* download_err;  // part of DownloadUpdate's error
  } cases[] = {
      {"huge manifest", [&] { ServeManifest("{\"notes\":\"" + std::string(2 << 20, 'a') + "\"}"); },
       "UPDATE_SOURCE_UNAVAILABLE", "larger than 1048576 bytes"},
      {"version of the wrong type", [&] { ServeManifest(R"({"version":12})"); }, "UPDATE_SOURCE_UNAVAILABLE",
       "version is not a string"},
      {"no valid version", [&] { ServeManifest(Manifest("latest", dl)); }, "manifest has no valid version",
       "manifest has no valid version"},
      {"no artifact for this machine", [&] { ServeManifest(R"({"version":"v0.12.0","platforms":{"darwin-arm64":{}}})"); },
       "", "no update artifact for linux-amd64"},
      {"plain http artifact", [&] {
         std::string m = Manifest("v0.12.0", dl);
         m.replace(m.find("https://"), 8, "http://");
         ServeManifest(m);
       }, "", "update: artifact address is not https: http://127.0.0.1:"},
      {"manifest that never answers", [&] {
         On("/latest/latest.json", [](const httplib::Request&, httplib::Response& res) {
           // No header is sent during the sleep, so this case runs into the header limit.
           std::this_thread::sleep_for(std::chrono::milliseconds(1500));
           res.set_content("{}", "application/json");
         });
       }, "UPDATE_SOURCE_UNAVAILABLE", "update: fetch manifest: "},
      {"manifest body that stalls", [&] {
         On("/latest/latest.json", [](const httplib::Request&, httplib::Response& res) {
           // Announces 100 bytes, sends 3 and stalls. The headers have already arrived, so only
           // the idle limit can end this one.
           res.set_content_provider(100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
             if (offset == 0) return sink.write("{\"v", 3);
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             return false;
           });
         });
       }, "UPDATE_SOURCE_UNAVAILABLE", "no data for 300 ms"},
      {"a feed that is not there", [&] { On("/latest/latest.json", nullptr); }, "UPDATE_SOURCE_UNAVAILABLE",
       "update: fetch manifest: GET https://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    c.serve();
    Rebind();
    progress_.clear();
    auto info = Call("CheckUpdate");
    ASSERT_TRUE(info.ok()) << c.name;
    // The key is missing when there is no error, hence the default.
    EXPECT_EQ(info->value("err", ""), c.check_err) << c.name;
    if (std::string(c.check_err) == "UPDATE_SOURCE_UNAVAILABLE") {
      // Even with the feed down the page has somewhere to send the user.
      EXPECT_EQ((*info)["downloadUrl"], "https://github.com/Kordwell/vusk/releases/latest") << c.name;
    }
    // A missing artifact is no error for a check; it shows only as size 0 and not downloaded.
    if (std::string(c.name) == "no artifact for this machine") {
      EXPECT_EQ((*info)["assetSize"], 0) << c.name;
      EXPECT_EQ((*info)["downloaded"], false) << c.name;
    }
    auto got = Call("DownloadUpdate");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().Text().find(c.download_err), std::string::npos) << c.name << ": " << got.error().Text();
    // `rfind` from position 0 tests for a prefix: the last event has to be the failure.
    EXPECT_EQ(Phases().back().rfind("error 0 ", 0), 0u) << c.name;
  }
  // The log spans all the cases, so this one loop covers each of them.
  for (const SeenRequest& r : Seen()) EXPECT_NE(r.path, dl) << "nothing hostile is downloaded";
  ExpectInstalledUnchanged();
}

// The real program's settings: this machine's platform key, the cache in the user's cache folder,
// and a deployment profile in the environment counts as managed.
TEST(DefaultSettings, TheBuildsOwnValues) {
  config::testing_support::TestHome home;
  home.Set("VUSK_DEPLOYMENT_PROFILE", std::nullopt);
  home.Set("XDG_CACHE_HOME", home.root() + "/xdg-cache");
  Settings s = DefaultSettings();
  EXPECT_EQ(s.platform, BuildOS() + "-" + BuildArch());
  // The base folder only; the updater adds "VUSK/updates" inside it.
  EXPECT_EQ(s.cacheBaseDir, home.root() + "/xdg-cache");
  EXPECT_FALSE(s.managed());
  // The same `s` is asked three times while the variable changes, which works because the check
  // reads the environment at each call. Empty means not managed.
  home.Set("VUSK_DEPLOYMENT_PROFILE", "");
  EXPECT_FALSE(s.managed());
  home.Set("VUSK_DEPLOYMENT_PROFILE", home.root() + "/profile");
  EXPECT_TRUE(s.managed());
  home.Set("XDG_CACHE_HOME", std::nullopt);
  // Without the XDG variable the cache folder falls back to ".cache" in the user's home.
  EXPECT_EQ(defaultUpdateCacheBaseDir(), home.home() + "/.cache");
}

}  // namespace
}  // namespace vusk::desktop::update
