// The outside services of the OCR runtime's install, played on 127.0.0.1 for tests: a PEP 503
// index over HTTP serving five small wheels under the pinned names (a fake Paddle engine that
// always reads kFakeOCRText; PyMuPDF and Pillow shims over Debian's python3-fitz and
// python3-pil), their hash-locked requirements list, and a stand-in uv 0.11.33 served as the
// release archive over HTTPS with a certificate made for the test. The files are made by
// material_ocr_fakes.py beside this header.
//
//   testing::MaterialOCRFakes fakes;            // skips the test without python3/openssl
//   source.lock = fakes.Lock(); source.uvOrigin = fakes.UVOrigin(); ...
//   fakes.Tamper("paddleocr");                  // one byte of the served wheel changed
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/listen_socket.h"
#include "internal/base/sha256.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::testing {

inline constexpr char kFakeOCRText[] = "测试引擎固定识别文字 HV202601";
inline constexpr char kFakeUVArchive[] = "uv-x86_64-unknown-linux-gnu.tar.gz";

class MaterialOCRFakes {
 public:
  MaterialOCRFakes() {
    if (std::system("test -x /usr/bin/python3.11 && command -v openssl >/dev/null") != 0) {
      ready_ = false;
      return;
    }
    const std::string d = dir_.path().string();
    const std::string script = std::string(VUSK_SOURCE_DIR) + "/tests/support/material_ocr_fakes.py";
    EXPECT_EQ(std::system(("/usr/bin/python3.11 -I -B '" + script + "' '" + d + "/out'").c_str()), 0);
    EXPECT_EQ(std::system(("cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                              .c_str()),
              0);
    index_.set_mount_point("/simple", (dir_.path() / "out" / "simple").string());
    index_.set_mount_point("/files", (dir_.path() / "out" / "files").string());
    index_.set_socket_options(ExclusiveListenSocket);
    index_port_ = index_.bind_to_any_port("127.0.0.1");
    index_thread_ = std::thread([this] { index_.listen_after_bind(); });

    releases_ = std::make_unique<httplib::SSLServer>((dir_.path() / "cert.pem").c_str(), (dir_.path() / "key.pem").c_str());
    releases_->set_keep_alive_max_count(1);
    releases_->Get(R"(/github/uv/releases/download/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++uv_downloads_;
      const std::string body = ReadFile(dir_.path() / "out" / std::string(req.matches[2]));
      if (req.matches[1] != "0.11.33" || body.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(body, "application/gzip");
    });
    releases_->set_socket_options(ExclusiveListenSocket);
    releases_port_ = releases_->bind_to_any_port("127.0.0.1");
    releases_thread_ = std::thread([this] { releases_->listen_after_bind(); });
    EXPECT_TRUE(WaitUntil([&] { return index_.is_running() && releases_->is_running(); }));
    ready_ = index_port_ > 0 && releases_port_ > 0;
  }
  ~MaterialOCRFakes() {
    index_.stop();
    if (releases_) releases_->stop();
    if (index_thread_.joinable()) index_thread_.join();
    if (releases_thread_.joinable()) releases_thread_.join();
  }
  MaterialOCRFakes(const MaterialOCRFakes&) = delete;
  MaterialOCRFakes& operator=(const MaterialOCRFakes&) = delete;

  // False when the machine lacks what the fakes are made with.
  bool ready() const { return ready_; }
  // The PEP 503 index, as uv's UV_DEFAULT_INDEX.
  std::string IndexURL() const { return "http://127.0.0.1:" + std::to_string(index_port_) + "/simple"; }
  // "https://127.0.0.1:<port>", serving /github/uv/releases/download/0.11.33/<archive>.
  std::string UVOrigin() const { return "https://127.0.0.1:" + std::to_string(releases_port_); }
  std::string CAFile() const { return (dir_.path() / "cert.pem").string(); }
  std::string Lock() const { return ReadFile(dir_.path() / "out" / "requirements.lock"); }
  std::string UVArchivePath() const { return (dir_.path() / "out" / kFakeUVArchive).string(); }
  std::string UVDigest() const { return Sha256Hex(ReadFile(UVArchivePath())); }
  int UVDownloads() const { return uv_downloads_.load(); }
  // Changes one byte inside the served wheel of `project` (its hash in Lock() no longer holds).
  void Tamper(const std::string& project) {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "out" / "files")) {
      if (!e.path().filename().string().starts_with(project + "-")) continue;
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(40);
      char c = 0;
      f.read(&c, 1);
      f.seekp(40);
      c = static_cast<char>(c ^ 0x20);
      f.write(&c, 1);
    }
  }

 private:
  TempDir dir_;
  bool ready_ = false;
  httplib::Server index_;
  int index_port_ = 0;
  std::thread index_thread_;
  std::unique_ptr<httplib::SSLServer> releases_;
  int releases_port_ = 0;
  std::thread releases_thread_;
  std::atomic<int> uv_downloads_{0};
};

}  // namespace vusk::testing
