// The Obsidian install against a fake release service on 127.0.0.1 over HTTPS (a certificate
// made for the test), through a real App as the page calls it, with a recording xdg-open.
#include <sys/stat.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/obsidian/obsidian_install.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/listen_socket.h"
#include "internal/base/sha256.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The body is 300,024 bytes: a 24-byte script and the filler. Tests pin its SHA-256 and compare
// the installed file with it byte for byte.
const std::string kAppImage = "#!/bin/sh\necho obsidian\n" + std::string(300000, 'x');

TEST(ObsidianReleaseTest, TheFirstX86AppImageOfTheReleaseIsTaken) {
  // The address is built from the name, so the expected url in a case shows which of several
  // assets was picked.
  auto asset = [](const char* name) { return json::Value{{"name", name}, {"browser_download_url", std::string("https://d/") + name}}; };
  struct Case {
    const char* name;
    json::Value release;
    std::string url, version, error;
  } cases[] = {
      {"arm builds and disk images are passed over",
       {{"tag_name", "v1.7.7"}, {"assets", json::Value::array({asset("Obsidian-1.7.7-arm64.AppImage"), asset("Obsidian-1.7.7.dmg"),
                                                              asset("Obsidian-1.7.7.APPIMAGE"), asset("Obsidian-1.7.7.AppImage")})}},
       "https://d/Obsidian-1.7.7.APPIMAGE", "1.7.7", ""},
      {"a tag without v stays", {{"tag_name", "1.8.0"}, {"assets", json::Value::array({asset("o.AppImage")})}},
       "https://d/o.AppImage", "1.8.0", ""},
      {"no AppImage", {{"tag_name", "v1"}, {"assets", json::Value::array({asset("o.dmg"), asset("o-aarch64.AppImage")})}},
       "", "", "最新版本中未找到适配当前系统的安装包"},
      {"no version", {{"assets", json::Value::array({asset("o.AppImage")})}}, "", "", "发布信息缺少版本号"},
  };
  for (const Case& c : cases) {
    auto got = obsidianAssetFromRelease(c.release);
    // A non-empty error marks a case that must fail. The loop then moves on, because a failed
    // result has no url or version to read.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->url, c.url) << c.name;
    EXPECT_EQ(got->version, c.version) << c.name;
  }
}

// Fixture with its own HTTPS release service and a fake xdg-open. SetUp brings both up but not the
// app: each test calls Start with the digest it wants pinned, then drives the install through
// AppCall and reads the outcome from the recorded events.
class ObsidianTest : public AppFixture {
 protected:
  void SetUp() override {
    // Only the account part is set up here; the app has to wait for Start, because its options
    // need the port chosen below.
    AccountFixture::SetUp();
    // A skip leaves SetUp at once, but TearDown still runs, with server_ null and thread_ not
    // started.
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
    const std::string d = dir_.path().string();
    // The certificate is self-signed, so the same cert.pem serves as the trusted authority in
    // Start. The client connects to a bare IP address, hence the IP entry in subjectAltName.
    ASSERT_EQ(std::system(("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 2>/dev/null").c_str()),
              0);
    server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "cert.pem").c_str(), (dir_.path() / "key.pem").c_str());
    // One request per connection, so no idle kept-alive connection occupies a server worker when
    // the server is stopped.
    server_->set_keep_alive_max_count(1);
    server_->Get("/repos/obsidianmd/obsidian-releases/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
      if (lookup_fails_) {
        res.status = 503;
        return;
      }
      // Origin() is evaluated when a request arrives, by which time port_ is set; at registration
      // it would still be 0.
      json::Value release = {{"tag_name", "v1.7.7"},
                             {"assets", json::Value::array({json::Value{{"name", "Obsidian-1.7.7.AppImage"},
                                                                        {"browser_download_url", Origin() + "/dl/Obsidian-1.7.7.AppImage"}}})}};
      res.set_content(release.dump(), "application/json");
    });
    server_->Get("/dl/Obsidian-1.7.7.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      std::this_thread::sleep_for(300ms);  // long enough for a second request to arrive meanwhile
      res.set_content(kAppImage, "application/octet-stream");
    });
    // Socket options take effect when the socket is created, so they must be set before the bind.
    // They replace the library's defaults, which let another socket share the port.
    server_->set_socket_options(ExclusiveListenSocket);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() has no effect on a server that is not running yet, so a test ending too early would
    // leave TearDown stuck in join().
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_->is_running(); }));
    // A recording opener in place of the desktop's.
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    // Each argument is appended as a line of its own, so the file shows both the address and how
    // often the opener ran.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir_.path() / "opened").string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The fake comes first in PATH. The rest is cut to the system folders, so an `obsidian` in,
    // say, /usr/local/bin does not count as installed.
    path_ = std::make_unique<vusk::testing::EnvOverride>("PATH", bin.string() + ":/usr/bin:/bin");
  }
  // The app goes first, while the server and the PATH it uses still exist. The thread must be
  // joined before its member is destroyed, or the program would terminate.
  void TearDown() override {
    AppFixture::TearDown();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    path_.reset();
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Pins exactly one version. The default matches the served tag v1.7.7 without its "v"; any other
  // version leaves the served release unpinned.
  void Start(const std::string& digest, const std::string& version = "1.7.7") {
    AppOptions options;
    options.obsidian.apiOrigin = Origin();
    options.obsidian.caFile = (dir_.path() / "cert.pem").string();
    options.obsidian.downloadPage = "https://obsidian.example/download";
    options.obsidian.pinned = {{version, digest}};
    StartApp(std::move(options));
    app_->events().Subscribe([this](const std::string& name, const json::Value& payload) {
      if (name != "obsidian:install") return;
      // Events can come from the install's thread while the test reads the list, so mu_ guards
      // both sides.
      std::lock_guard lock(mu_);
      events_.push_back(payload);
    });
  }
  // Taken before a further install is requested and passed to WaitEnd, so that the end of the
  // earlier install is not mistaken for the new one.
  size_t Mark() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // The first event from `from` on whose state ends an install.
  json::Value WaitEnd(size_t from = 0) {
    json::Value last;
    EXPECT_TRUE(vusk::testing::WaitUntil([&] {
      std::lock_guard lock(mu_);
      // With from = 5, nothing counts until a sixth event is there; after that the newest event is
      // examined.
      if (events_.size() <= from) return false;
      last = events_.back();
      return last["state"] == "done" || last["state"] == "error";
    }, 30s));
    // The final event can arrive before the install's task has finished. Without this wait, the
    // next InstallObsidian could join the old run instead of starting its own.
    app_->obsidian().wait();
    return last;
  }
  std::vector<std::string> LeftInApplications() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception; the
    // refusal tests rely on this.
    for (const auto& e : fs::directory_iterator(fs::path(obsidianAppImagePath()).parent_path(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  vusk::testing::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Counted and read on different threads: the server's handlers and the test.
  std::atomic<int> downloads_{0};
  std::atomic<bool> lookup_fails_{false};
  std::unique_ptr<vusk::testing::EnvOverride> path_;
  std::mutex mu_;
  std::vector<json::Value> events_;
};

TEST_F(ObsidianTest, TwoRequestsInstallOnceTheCheckedAppImage) {
  Start(Sha256Hex(kAppImage));
  EXPECT_EQ(*AppCall("ObsidianInstalled"), false);
  ASSERT_TRUE(AppCall("InstallObsidian").ok());
  // Arrives while the first install is running, as the download alone takes 300 ms, so it joins
  // that one and downloads_ stays at 1.
  ASSERT_TRUE(AppCall("InstallObsidian").ok());
  const json::Value end = WaitEnd();
  EXPECT_EQ(end["state"], "done") << end.dump();
  EXPECT_EQ(end["message"], "Obsidian 安装完成。");
  EXPECT_EQ(downloads_, 1);
  const std::string dest = obsidianAppImagePath();
  EXPECT_EQ(vusk::testing::ReadFile(dest), kAppImage);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A single name also shows that the temporary file was renamed, not left beside the result.
  EXPECT_EQ(LeftInApplications(), std::vector<std::string>{"Obsidian.AppImage"});
  {
    std::lock_guard lock(mu_);
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_.front()["message"], "正在获取 Obsidian 最新版本…");
    // The last event is "done", so the one before it is the final progress report.
    EXPECT_EQ(events_[events_.size() - 2]["percent"], 100);  // the download's last piece
  }
  EXPECT_EQ(*AppCall("ObsidianInstalled"), true);
  // Installed, nothing is fetched again.
  const size_t again = Mark();
  ASSERT_TRUE(AppCall("InstallObsidian").ok());
  EXPECT_EQ(WaitEnd(again)["message"], "Obsidian 已安装。");
  EXPECT_EQ(downloads_, 1);
}

TEST_F(ObsidianTest, AVersionWithoutAPinnedDigestIsNotEvenDownloaded) {
  // The service offers 1.7.7 but only 9.9.9 is pinned. The refusal needs the version from the
  // lookup, yet comes before the download.
  Start(Sha256Hex(kAppImage), "9.9.9");
  ASSERT_TRUE(AppCall("InstallObsidian").ok());
  const json::Value end = WaitEnd();
  EXPECT_EQ(end["state"], "error");
  EXPECT_EQ(end["message"], "Obsidian 1.7.7 的安装包尚未经过核验，没有安装。可手动前往 https://obsidian.example/download 下载。");
  EXPECT_EQ(downloads_, 0);
  EXPECT_TRUE(LeftInApplications().empty());
}

TEST_F(ObsidianTest, AWrongDigestOrAnUnreachableServiceInstallsNothing) {
  // The right version is pinned with the digest of other content, so the file is fetched once and
  // then rejected.
  Start(Sha256Hex("another build"));
  ASSERT_TRUE(AppCall("InstallObsidian").ok());
  json::Value end = WaitEnd();
  EXPECT_EQ(end["state"], "error");
  EXPECT_NE(end["message"].get<std::string>().find("校验失败"), std::string::npos) << end.dump();
  EXPECT_EQ(downloads_, 1);
  EXPECT_TRUE(LeftInApplications().empty());
  EXPECT_EQ(*AppCall("ObsidianInstalled"), false);
  EXPECT_EQ(vusk::testing::ReadFile(dir_.path() / "opened"), "https://obsidian.example/download\n");

  // The lookup refused: the download page opens through xdg-open and nothing is fetched.
  fs::remove(dir_.path() / "opened");
  lookup_fails_ = true;
  const size_t again = Mark();
  ASSERT_TRUE(AppCall("InstallObsidian").ok());
  end = WaitEnd(again);
  EXPECT_EQ(end["message"],
            "无法连接 Obsidian 官方下载服务器（网络可能受限）。已为您打开 Obsidian 官网下载页，请手动下载并安装后重试。");
  // Still the one download from the first half.
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(vusk::testing::ReadFile(dir_.path() / "opened"), "https://obsidian.example/download\n");
}

}  // namespace
}  // namespace vusk::desktop
