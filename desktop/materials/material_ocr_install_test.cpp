// The OCR runtime's install, status and start-up recovery through a real App in an empty home:
// against the test fakes (a PEP 503 index on 127.0.0.1, a stand-in uv over local HTTPS whose
// digest is in the test's table), and on Debian's own engine with no fake at all.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "desktop/materials/material_ocr_identity.h"
#include "desktop/materials/material_ocr_install.h"
#include "desktop/materials/material_ocr_runtime.h"
#include "desktop/materials/material_ocr_uv.h"
#include "desktop/shell/app_test_support.h"
#include "internal/config/child_env.h"
#include "internal/fileutil/unique_fd.h"
#include "tests/support/child_job.h"
#include "tests/support/material_ocr_fakes.h"
#include "tests/support/processes.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStoredKey[] = "sk-stored-key-never-in-a-child";

std::string Read(const fs::path& p) { return vusk::testing::ReadFile(p); }
std::string Mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 07777);
  return buf;
}

TEST(MaterialUV, OnlyVersion0_11_33WithADigestForThisPlatformIsAccepted) {
  struct Case {
    const char* output;
    bool want;
  } versions[] = {
      {"uv 0.11.33", true},
      {"  uv 0.11.33 (3f1d2c 2026-01-02)\n", true},
      {"uv 0.11.32", false},
      {"uv 0.11.330", false},
      {"uvx 0.11.33", false},
      {"uv", false},
      {"", false},
  };
  for (const Case& c : versions) EXPECT_EQ(materialUVVersionSupported(c.output), c.want) << c.output;

  const auto names = materialUVReleaseNames();
  ASSERT_EQ(names.at("linux/amd64").Name, "uv-x86_64-unknown-linux-gnu.tar.gz");
  auto missing = materialUVAssetFor(names, "linux", "amd64");  // a name without a digest
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "当前平台暂不支持自动安装材料识别 Python：linux/amd64");
  EXPECT_FALSE(materialUVAssetFor(names, "plan9", "mips").ok());
  EXPECT_FALSE(builtInMaterialOCRInstallSource().hashLocked());
  EXPECT_EQ(embeddedMaterialOCRRequirements(), pinnedMaterialOCRRequirements());
}

// Archives the extraction must refuse or pass over, made with Python's tarfile.
TEST(MaterialUV, OnlyTheOneRegularUVEntryOfAnArchiveIsTaken) {
  vusk::testing::TempDir dir;
  const std::string d = dir.path().string();
  const std::string maker = R"PY(
import io, sys, tarfile
out, kind = sys.argv[1], sys.argv[2]
def add(t, name, data=b"#!/bin/sh\necho uv 0.11.33\n", kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name); info.type = kind; info.mode = 0o755; info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
with tarfile.open(out, "w:gz") as t:
    if kind == "good": add(t, "uv-x/uvx"); add(t, "uv-x/uv")
    if kind == "link": add(t, "uv-x/uv", kind=tarfile.SYMTYPE, link="/bin/sh")
    if kind == "hardlink": add(t, "uv-x/other"); add(t, "uv-x/uv", kind=tarfile.LNKTYPE, link="uv-x/other")
    if kind == "dotdot": add(t, "../uv")
    if kind == "absolute": add(t, "/tmp/uv")
    if kind == "twice": add(t, "a/uv"); add(t, "b/uv")
)PY";
  std::ofstream(dir.path() / "make.py") << maker;
  struct Case {
    const char* kind;
    const char* error;  // empty: extracted
  } cases[] = {
      {"good", ""},
      {"link", "Python 安装器压缩包中缺少 uv 可执行文件"},
      {"hardlink", "Python 安装器压缩包中缺少 uv 可执行文件"},
      {"dotdot", "Python 安装器压缩包含有不安全的路径"},
      {"absolute", "Python 安装器压缩包含有不安全的路径"},
      {"twice", "Python 安装器压缩包中 uv 可执行文件重复"},
      {"empty", "Python 安装器归档不是安全普通文件"},
  };
  for (const Case& c : cases) {
    const std::string archive = d + "/" + c.kind + ".tar.gz";
    if (std::string(c.kind) == "empty") {
      std::ofstream{archive};
    } else {
      ASSERT_EQ(std::system(("/usr/bin/python3.11 -I '" + d + "/make.py' '" + archive + "' " + c.kind).c_str()), 0);
    }
    const fs::path tooling = dir.path() / (std::string("tooling-") + c.kind);
    fs::create_directory(tooling);
    fileutil::UniqueFd fd(::open(tooling.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Status st = extractMaterialUVExecutableAt(archive, fd.get(), "uv");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tooling)) left.push_back(e.path().filename().string());
    if (*c.error == '\0') {
      ASSERT_TRUE(st.ok()) << c.kind << ": " << st.error().Text();
      EXPECT_EQ(left, std::vector<std::string>{"uv"}) << c.kind;  // no temporary left behind
      EXPECT_EQ(Mode(tooling / "uv"), "700");
      EXPECT_EQ(Read(tooling / "uv"), "#!/bin/sh\necho uv 0.11.33\n");
    } else {
      ASSERT_FALSE(st.ok()) << c.kind;
      EXPECT_EQ(st.error().Text(), c.error) << c.kind;
      EXPECT_TRUE(left.empty()) << c.kind;
    }
  }
}

TEST(MaterialOCRIdentity, APinnedDigestHoldsOnlyForTheSameUnchangedRegularFile) {
  vusk::testing::TempDir dir;
  dir.Write("sub/f", "content");
  fs::permissions(dir.path() / "sub/f", fs::perms(0644));
  fs::create_symlink("sub/f", dir.path() / "link");
  fs::create_symlink(dir.path() / "sub", dir.path() / "dirlink");
  fileutil::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto first = materialOCRPinnedFileDigest(fd.get(), "sub/f", 0644, 100);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(*materialOCRPinnedFileDigest(fd.get(), "sub/f", 0, 100), *first);
  for (auto [name, perm, limit] : {std::tuple<const char*, unsigned, int64_t>{"link", 0, 100},
                                   {"dirlink/f", 0, 100}, {"../f", 0, 100}, {"/etc/passwd", 0, 100},
                                   {"sub/./f", 0, 100}, {"sub", 0, 100}, {"sub/f", 0600, 100},
                                   {"sub/f", 0644, 6}, {"sub/f", 0644, 0}}) {
    auto got = materialOCRPinnedFileDigest(fd.get(), name, perm, limit);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().Text(), "OCR 文件身份无法安全确认") << name;
  }
  // The same bytes written again are another file: another digest.
  dir.Write("sub/f", "content");
  auto rewritten = materialOCRPinnedFileDigest(fd.get(), "sub/f", 0644, 100);
  ASSERT_TRUE(rewritten.ok());
  EXPECT_NE(*rewritten, *first);
}

class MaterialOCRInstallTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    if (::access("/usr/bin/python3.11", X_OK) != 0 || ::access("/usr/bin/tesseract", X_OK) != 0) {
      GTEST_SKIP() << "python3.11 or tesseract missing";
    }
    tmp_ = home_->root() + "/tmp";
    fs::create_directories(tmp_);
    envs_.push_back(std::make_unique<vusk::testing::EnvOverride>("PATH", "/usr/bin:/bin"));
    envs_.push_back(std::make_unique<vusk::testing::EnvOverride>("TMPDIR", tmp_));
    envs_.push_back(std::make_unique<vusk::testing::EnvOverride>("VUSK_MATERIAL_OCR_PYTHON", std::nullopt));
    envs_.push_back(std::make_unique<vusk::testing::EnvOverride>("VUSK_MATERIAL_OCR_UV", std::nullopt));
    envs_.push_back(std::make_unique<vusk::testing::EnvOverride>("NO_PROXY", "127.0.0.1"));
    // A key the credentials file put into the process environment: no child may see it.
    envs_.push_back(std::make_unique<vusk::testing::EnvOverride>("DEEPSEEK_API_KEY", kStoredKey));
    config::noteCredentialEnvName("DEEPSEEK_API_KEY");
    StartApp();
    app_->account().SetWindowContext(Context::Background());
    app_->events().Subscribe([this](const std::string& name, const json::Value& payload) {
      if (name != "material-ocr:install") return;
      std::lock_guard lock(mu_);
      events_.push_back(payload);
    });
    runtime_ = fs::path(home_->home()) / ".vusk" / "material-ocr";
  }
  void TearDown() override {
    AppFixture::TearDown();  // joins a running install
    setMaterialOCRInstallSource(builtInMaterialOCRInstallSource());
    envs_.clear();
  }
  void UseFakes(const vusk::testing::MaterialOCRFakes& fakes) {
    MaterialOCRInstallSource source = builtInMaterialOCRInstallSource();
    source.lock = fakes.Lock();
    source.indexURL = fakes.IndexURL();
    source.uv.origin = fakes.UVOrigin();
    source.uv.caFile = fakes.CAFile();
    source.uv.assets["linux/amd64"].SHA256 = ToUpperHex(fakes.UVDigest());
    setMaterialOCRInstallSource(source);
  }
  static std::string ToUpperHex(std::string hex) {
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;  // the table is compared without regard to case
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<json::Value> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Starts the install as the page does and waits for its last event.
  json::Value Install() {
    auto started = AppCall("InstallMaterialOCRRuntime");
    EXPECT_TRUE(started.ok() && *started == true);
    json::Value last;
    EXPECT_TRUE(vusk::testing::WaitUntil(
        [&] {
          auto events = Events();
          if (events.empty()) return false;
          last = events.back();
          return last["state"] != "installing";
        },
        300s, 50ms));
    EXPECT_TRUE(vusk::testing::WaitUntil([] { return !materialOCRInstallFlag().load(); }));
    return last;
  }
  json::Value StatusNow() {
    auto got = AppCall("MaterialOCRRuntimeStatus");
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : json::Value();
  }
  // Download folders left in the temporary folder.
  std::vector<std::string> DownloadFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("halvane-uv-")) out.push_back(e.path().string());
    }
    return out;
  }
  std::string Steps() {
    std::string out;
    for (const auto& e : Events()) out += e["state"].get<std::string>() + " " + std::to_string(e["percent"].get<int>()) + "\n";
    return out;
  }

  std::string tmp_;
  fs::path runtime_;
  std::vector<std::unique_ptr<vusk::testing::EnvOverride>> envs_;
  std::mutex mu_;
  std::vector<json::Value> events_;
};

TEST_F(MaterialOCRInstallTest, WithTheFakesUVIsCheckedTheLockedWheelsInstalledAndTheEngineReported) {
  vusk::testing::MaterialOCRFakes fakes;
  ASSERT_TRUE(fakes.ready());
  UseFakes(fakes);
  // Before any install Debian's engine reads scans: OCR is available, the install an option.
  const json::Value before = StatusNow();
  EXPECT_EQ(before["ocrReady"], true) << before.dump();
  EXPECT_EQ(before["systemEngine"], true);
  EXPECT_EQ(before["message"], "可用：扫描件和图片由本机文字识别读取；专用识别环境可选装");
  EXPECT_EQ(before["errorCode"], "runtime_unavailable");  // of the private engine
  for (const char* flag : {"sourceReady", "pythonReady", "dependenciesReady", "modelsReady", "installing"}) {
    EXPECT_EQ(before[flag], false) << flag;
  }

  auto started = AppCall("InstallMaterialOCRRuntime");
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(*started, true);
  EXPECT_EQ(*AppCall("InstallMaterialOCRRuntime"), false);  // one at a time, no second task
  EXPECT_EQ(StatusNow()["installing"], true);
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !materialOCRInstallFlag().load(); }, 300s, 50ms));
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["state"], "done") << events.back().dump() << "\n" << Steps();
  EXPECT_EQ(events.back()["message"], "Halvane 材料识别引擎安装完成。");
  EXPECT_EQ(events.back()["percent"], 100);
  // The environment first, then the dependencies with uv's own download, then the warm-up.
  std::vector<std::string> messages;
  for (const auto& e : events) messages.push_back(e["message"].get<std::string>());
  EXPECT_EQ(messages.front(), "正在创建 Halvane 材料识别环境…");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "正在准备 Halvane Python 安装器…"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "正在下载 Halvane Python 安装器…"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "正在预热识别引擎…"), messages.end());
  for (const auto& e : events) {
    if (e["message"] == "正在下载 Halvane Python 安装器…") EXPECT_LE(e["percent"].get<int>(), 10);
  }
  EXPECT_EQ(fakes.UVDownloads(), 1);

  EXPECT_EQ(Mode(runtime_ / "tooling"), "700");
  EXPECT_EQ(Mode(runtime_ / "tooling" / "uv"), "700");
  EXPECT_FALSE(fs::is_symlink(runtime_ / ".venv" / "bin" / "python"));
  EXPECT_EQ(Read(runtime_ / "requirements.txt"), fakes.Lock());
  EXPECT_EQ(Read(runtime_ / ".runtime-ready"), materialOCRRuntimeFingerprint() + "\n");
  EXPECT_NE(Read(runtime_ / ".venv" / "pyvenv.cfg").find("include-system-site-packages = false"), std::string::npos);
  // The temporary download folder is gone; uv saw no stored key.
  EXPECT_TRUE(DownloadFolders().empty());
  const std::string uvEnv = Read(runtime_ / "cache" / "test-uv-env");
  EXPECT_NE(uvEnv.find("UV_DEFAULT_INDEX=" + fakes.IndexURL()), std::string::npos);
  EXPECT_EQ(uvEnv.find(kStoredKey), std::string::npos);

  const json::Value after = StatusNow();
  EXPECT_EQ(after["message"], "材料识别引擎已就绪") << after.dump();
  EXPECT_FALSE(after.contains("errorCode"));
  EXPECT_FALSE(after.contains("python") || after.contains("root"));
  for (const char* flag : {"sourceReady", "pythonReady", "dependenciesReady", "modelsReady", "ocrReady"}) {
    EXPECT_EQ(after[flag], true) << flag;
  }

  // Installed again: uv is the runtime's own, the environment kept, nothing downloaded.
  Clear();
  EXPECT_EQ(Install()["state"], "done") << Steps();
  EXPECT_EQ(fakes.UVDownloads(), 1);

  // A package gone from the kept environment while its record stays: uv finds the list
  // satisfied, and the dependency self-test stops the install at 90.
  fs::remove_all(runtime_ / ".venv" / "lib" / "python3.11" / "site-packages" / "fitz");
  Clear();
  const json::Value broken = Install();
  EXPECT_EQ(broken["state"], "error");
  EXPECT_TRUE(broken["message"].get<std::string>().starts_with("安装完成但引擎自检失败：")) << broken.dump();
  EXPECT_EQ(broken["percent"], 90);
  EXPECT_FALSE(fs::exists(runtime_ / ".runtime-ready"));
}

TEST_F(MaterialOCRInstallTest, AWarmUpThatCannotRunLeavesNoMarker) {
  // The engine finds no tesseract on the program's search path; its self-tests use their own.
  vusk::testing::EnvOverride path("PATH", "/nonexistent");
  const json::Value last = Install();
  EXPECT_EQ(last["state"], "error") << last.dump();
  EXPECT_TRUE(last["message"].get<std::string>().starts_with("识别引擎预热失败：")) << last.dump();
  EXPECT_NE(last["message"].get<std::string>().find("tesseract"), std::string::npos) << last.dump();
  EXPECT_EQ(last["percent"], 80);
  EXPECT_FALSE(fs::exists(runtime_ / ".runtime-ready"));
  EXPECT_EQ(StatusNow()["errorCode"], "model_marker_unavailable");
}

TEST_F(MaterialOCRInstallTest, AWrongUVDigestOrAChangedWheelByteInstallsNothingAndLeavesNoMarker) {
  vusk::testing::MaterialOCRFakes fakes;
  ASSERT_TRUE(fakes.ready());
  UseFakes(fakes);
  MaterialOCRInstallSource wrong = materialOCRInstallSource();
  wrong.uv.assets["linux/amd64"].SHA256 = std::string(64, 'a');
  setMaterialOCRInstallSource(wrong);
  json::Value last = Install();
  EXPECT_EQ(last["state"], "error");
  EXPECT_EQ(last["message"], "准备依赖安装器失败：Python 安装器校验失败，下载文件可能损坏");
  EXPECT_EQ(last["percent"], 35);
  EXPECT_FALSE(fs::exists(runtime_ / "tooling" / "uv"));
  EXPECT_TRUE(DownloadFolders().empty());  // the archive and its folder removed
  EXPECT_FALSE(fs::exists(runtime_ / ".runtime-ready"));

  UseFakes(fakes);
  fakes.Tamper("paddleocr");
  Clear();
  last = Install();
  EXPECT_EQ(last["state"], "error");
  const std::string message = last["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("安装 OCR 依赖失败：")) << message;
  EXPECT_NE(message.find("HASHES"), std::string::npos) << message;  // pip's own complaint
  EXPECT_LE(message.size(), std::string("安装 OCR 依赖失败：").size() + 2000);
  EXPECT_EQ(last["percent"], 35);
  EXPECT_FALSE(fs::exists(runtime_ / ".runtime-ready"));
  EXPECT_EQ(StatusNow()["errorCode"], "model_marker_unavailable");
}

TEST_F(MaterialOCRInstallTest, OnDebiansEngineTwoStatusRequestsShareOneSelfTestAndRecoveryWritesAMissingMarker) {
  // No lock and no uv digest: the environment over Debian's packages, nothing downloaded.
  json::Value last = Install();
  ASSERT_EQ(last["state"], "done") << last.dump() << "\n" << Steps();
  EXPECT_FALSE(fs::exists(runtime_ / "tooling"));
  EXPECT_EQ(Read(runtime_ / "requirements.txt"), std::string(pinnedMaterialOCRRequirements()));
  EXPECT_NE(Read(runtime_ / ".venv" / "pyvenv.cfg").find("include-system-site-packages = true"), std::string::npos);

  // Two requests at once: one readiness child between them, both ready.
  const std::string agent = (runtime_ / "ocr_agent.py").string();
  std::set<std::string> children;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = vusk::testing::ReadProcFile("/proc/" + pid + "/cmdline");
        // The engine itself, not the keeper it runs under (whose arguments name it).
        if (vusk::testing::ReadProcFile("/proc/" + pid + "/comm") == "vusk-keeper\n") continue;
        if (cmd.find(agent) != std::string::npos && cmd.find("engine_ready") != std::string::npos) children.insert(pid);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  json::Value a, b;
  std::thread first([&] { a = StatusNow(); });
  std::thread second([&] { b = StatusNow(); });
  first.join();
  second.join();
  watching = false;
  watcher.join();
  EXPECT_EQ(a["message"], "材料识别引擎已就绪") << a.dump();
  EXPECT_EQ(b["message"], "材料识别引擎已就绪") << b.dump();
  EXPECT_EQ(children.size(), 1u);

  // Cut off after the warm-up, before the marker: the next start's recovery writes it.
  fs::remove(runtime_ / ".runtime-ready");
  const json::Value cut = StatusNow();
  EXPECT_EQ(cut["errorCode"], "model_marker_unavailable");
  EXPECT_EQ(cut["sourceReady"], true);
  EXPECT_EQ(cut["pythonReady"], true);
  vusk::Status recovered = recoverMaterialOCRReadyMarker();
  ASSERT_TRUE(recovered.ok()) << recovered.error().Text();
  EXPECT_EQ(Read(runtime_ / ".runtime-ready"), materialOCRRuntimeFingerprint() + "\n");
  EXPECT_EQ(StatusNow()["message"], "材料识别引擎已就绪");

  // A stale marker of another version is left for a new install; a hand-edited script is named.
  std::ofstream(runtime_ / ".runtime-ready") << std::string(64, '0') << "\n";
  ASSERT_TRUE(recoverMaterialOCRReadyMarker().ok());
  EXPECT_EQ(Read(runtime_ / ".runtime-ready"), std::string(64, '0') + "\n");
  EXPECT_EQ(StatusNow()["errorCode"], "model_marker_unavailable");
  fs::remove(runtime_ / ".runtime-ready");
  std::ofstream(runtime_ / "ocr_agent.py", std::ios::app) << "# edited\n";
  EXPECT_EQ(StatusNow()["errorCode"], "source_unavailable");
  recovered = recoverMaterialOCRReadyMarker();
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().Text(), "材料识别运行时脚本未通过恢复校验");

  // While the recovery holds the flag, an install is refused and status says installing.
  materialOCRInstallFlag().store(true);
  EXPECT_EQ(*AppCall("InstallMaterialOCRRuntime"), false);
  EXPECT_EQ(StatusNow()["installing"], true);
  materialOCRInstallFlag().store(false);
}

TEST_F(MaterialOCRInstallTest, UVIsTakenOnlyAtItsVersionAndPrivateElseDownloadedAgain) {
  vusk::testing::MaterialOCRFakes fakes;
  ASSERT_TRUE(fakes.ready());
  UseFakes(fakes);
  auto source = ensureMaterialOCRSource();
  ASSERT_TRUE(source.ok()) << source.error().Text();
  const std::string root = source->root;
  std::vector<std::string> seen;
  auto emit = [&](const std::string& state, const std::string& message, int percent) {
    seen.push_back(state + " " + message + " " + std::to_string(percent));
  };
  const materialUVSource uv = materialOCRInstallSource().uv;

  // A uv the user names at another version is passed over: downloaded, checked, unpacked.
  vusk::testing::TempDir dir;
  dir.Write("uv", "#!/bin/sh\necho uv 0.11.32\n");
  fs::permissions(dir.path() / "uv", fs::perms(0700));
  vusk::testing::EnvOverride named("VUSK_MATERIAL_OCR_UV", (dir.path() / "uv").string());
  auto got = ensureMaterialUV(Context::Background(), root, uv, emit);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, root + "/tooling/uv");
  EXPECT_EQ(fakes.UVDownloads(), 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "installing 正在准备 Halvane Python 安装器… 5");
  EXPECT_EQ(seen.back(), "installing 正在下载 Halvane Python 安装器… 10");

  // Present and private: taken as it is, nothing emitted.
  seen.clear();
  ASSERT_TRUE(ensureMaterialUV(Context::Background(), root, uv, emit).ok());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(fakes.UVDownloads(), 1);

  // Readable by others: refused, and a fresh one takes its place.
  fs::permissions(runtime_ / "tooling" / "uv", fs::perms(0755));
  auto refused = secureMaterialUVExecutable(root);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "Python 安装器权限不安全");
  ASSERT_TRUE(ensureMaterialUV(Context::Background(), root, uv, emit).ok());
  EXPECT_EQ(fakes.UVDownloads(), 2);
  EXPECT_EQ(Mode(runtime_ / "tooling" / "uv"), "700");

  // An archive the server does not have.
  fs::remove(runtime_ / "tooling" / "uv");
  materialUVSource missing = uv;
  missing.assets["linux/amd64"].Name = "uv-missing.tar.gz";
  got = ensureMaterialUV(Context::Background(), root, missing, emit);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "下载 Python 安装器: 下载返回 HTTP 404");
  // Only HTTPS, and an ended context starts nothing.
  materialUVSource plain = uv;
  plain.origin = "http://127.0.0.1:1";
  EXPECT_FALSE(ensureMaterialUV(Context::Background(), root, plain, emit).ok());
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ensureMaterialUV(ended, root, uv, emit).ok());
  EXPECT_FALSE(fs::exists(runtime_ / "tooling" / "uv"));
  EXPECT_TRUE(DownloadFolders().empty());
}

// The install of a program that is stopped, then killed, the moment its warm-up has ended.
TEST(MaterialOCRChildJob, InstallUntilKilled) {
  if (!vusk::testing::ChildJobArgs("install-until-killed")) GTEST_SKIP() << "runs only as a child job";
  materialOCRInstallFlag().store(true);
  MaterialOCRRuntime runtime({});
  runtime.runMaterialOCRInstall();
  ::_exit(0);
}

// The processes whose command line is exactly `args`.
std::vector<std::string> ProcessesRunning(const std::vector<std::string>& args) {
  std::string want;
  for (const auto& a : args) want += a + '\0';
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = vusk::testing::ReadProcFile("/proc/" + pid + "/cmdline");
    if (cmd.size() >= want.size() && cmd.compare(cmd.size() - want.size(), want.size(), want) == 0) out.push_back(pid);
  }
  return out;
}

TEST_F(MaterialOCRInstallTest, ARuntimeKilledAfterItsWarmUpGetsItsMarkerWhenTheProgramStartsAgain) {
  const std::string program = std::string(VUSK_BUILD_DIR) + "/desktop/vusk-desktop";
  if (std::system("command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null") != 0 ||
      ::access(program.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "Xvfb, dbus-run-session or vusk-desktop missing";
  }
  // The install in a process of its own, on Debian's engine; stopped while the warm-up runs, so
  // that the warm-up ends but the marker is never written, then killed.
  pid_t child = vusk::testing::StartChildJob({"MaterialOCRChildJob.InstallUntilKilled", "install-until-killed", {}});
  ASSERT_GT(child, 0);
  const std::vector<std::string> warmup = {(runtime_ / "ocr_agent.py").string(), "warmup"};
  std::vector<std::string> found;
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !(found = ProcessesRunning(warmup)).empty(); }, 300s, 1ms));
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  // The stopped installer cannot reap it: the warm-up is over when it is a zombie.
  ASSERT_TRUE(vusk::testing::WaitUntil(
      [&] {
        const std::string stat = vusk::testing::ReadProcFile("/proc/" + found[0] + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
      },
      120s));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(child, &status));
  ASSERT_FALSE(fs::exists(runtime_ / ".runtime-ready"));
  EXPECT_EQ(StatusNow()["errorCode"], "model_marker_unavailable");

  // The real program: its start-up recovery runs both self-tests and writes the marker.
  auto start = [&](const std::string& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string(*e).starts_with("DISPLAY=")) env.push_back(*e);
    }
    fileutil::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return vusk::testing::SpawnChild({.argv = {"bash", std::string(VUSK_SOURCE_DIR) + "/desktop/tests/under_display.sh",
                                               "dbus-run-session", "--", program},
                                      .env = env,
                                      .out = out.get(),
                                      .err = out.get(),
                                      .search_path = true,
                                      .new_group = true});
  };
  auto stop = [](pid_t& pid) {
    ::kill(-pid, SIGTERM);
    vusk::testing::TerminateChild(pid, 20s, nullptr, 0);
    ::kill(-pid, SIGKILL);
  };
  const std::string log = home_->root() + "/program.log";
  pid_t first = start(log);
  ASSERT_GT(first, 0);
  const bool recovered = vusk::testing::WaitUntil([&] { return fs::exists(runtime_ / ".runtime-ready"); }, 180s, 50ms);
  stop(first);
  ASSERT_TRUE(recovered) << Read(log);
  EXPECT_EQ(Read(log).find("interrupted install recovery skipped"), std::string::npos) << Read(log);
  EXPECT_EQ(Read(runtime_ / ".runtime-ready"), materialOCRRuntimeFingerprint() + "\n");
  EXPECT_EQ(StatusNow()["message"], "材料识别引擎已就绪");

  // Started again over a runtime whose script was edited by hand and whose marker is gone: the
  // recovery refuses it and says so in the log; no marker is written.
  fs::remove(runtime_ / ".runtime-ready");
  std::ofstream(runtime_ / "ocr_agent.py", std::ios::app) << "# edited\n";
  pid_t second = start(log);
  ASSERT_GT(second, 0);
  const bool refused = vusk::testing::WaitUntil(
      [&] { return Read(log).find("interrupted install recovery skipped") != std::string::npos; }, 180s, 50ms);
  stop(second);
  ASSERT_TRUE(refused) << Read(log);
  EXPECT_NE(Read(log).find("材料识别运行时脚本未通过恢复校验"), std::string::npos) << Read(log);
  EXPECT_FALSE(fs::exists(runtime_ / ".runtime-ready"));
  EXPECT_EQ(StatusNow()["errorCode"], "source_unavailable");
}

}  // namespace
}  // namespace vusk::desktop
