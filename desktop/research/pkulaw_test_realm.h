// A fake of PKULaw's sign-in realm and rewards service for tests: HTTPS on 127.0.0.1 with a
// certificate made for the test, an RSA key made with openssl whose public half the realm
// publishes, and tokens signed with it; admitted by the test's exemption only.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/research/pkulaw_console_identity.h"
#include "internal/base/listen_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {

inline constexpr int64_t kNow = 1767000000;

inline std::string Base64URL(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string HexToBytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

class PkulawRealmFake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
    d_ = dir_.path().string();
    ASSERT_EQ(std::system(
                  ("cd " + d_ +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                   "-addext subjectAltName=IP:127.0.0.1 2>/dev/null && "
                   "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem "
                   "2>/dev/null")
                      .c_str()),
              0);
    std::string modulus = Shell("openssl rsa -in " + d_ + "/rsa.pem -noout -modulus");
    ASSERT_EQ(modulus.rfind("Modulus=", 0), 0u);
    modulus = modulus.substr(8, modulus.find_last_not_of("\n") - 7);
    n_ = Base64URL(HexToBytes(modulus));
    keySet_ = Keys({Key("k1", n_, "AQAB")});
    server_ =
        std::make_unique<httplib::SSLServer>((d_ + "/cert.pem").c_str(), (d_ + "/key.pem").c_str());
    server_->Get("/auth/realms/fabao/protocol/openid-connect/certs",
                 [this](const httplib::Request&, httplib::Response& res) {
                   ++keyFetches_;
                   std::lock_guard lock(mu_);
                   if (keyRedirect_) {
                     res.status = 302;
                     res.set_header("Location", "/elsewhere");
                     return;
                   }
                   res.set_content(keySet_, "application/json");
                 });
    server_->Get("/api-portal/rewards/daily",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mu_);
                   ++stateRequests_;
                   authorization_ = req.get_header_value("Authorization");
                   res.status = stateStatus_;
                   res.set_content(stateBody_, "application/json");
                 });
    server_->set_socket_options(ExclusiveListenSocket);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_->is_running(); }));
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string Issuer() const { return Origin() + "/auth/realms/fabao"; }

  PkulawSettings Settings(bool exempt = true) {
    PkulawSettings s;
    s.signInOrigin = Origin();
    s.apiOrigin = Origin();
    s.caFile = d_ + "/cert.pem";
    if (exempt)
      s.guard.allow = [this](const builtin::IPAddr& ip, int port) {
        return ip.String() == "127.0.0.1" && port == port_;
      };
    return s;
  }
  std::unique_ptr<pkulawSessionValidator> Validator(bool exempt = true) {
    auto v = newPkulawSessionValidator(Settings(exempt));
    v->now = [] { return kNow; };
    return v;
  }

  static json::Value Key(const std::string& kid, const std::string& n, const std::string& e,
                         const std::string& alg = "RS256") {
    return {{"kty", "RSA"}, {"use", "sig"}, {"alg", alg}, {"kid", kid}, {"n", n}, {"e", e}};
  }
  static std::string Keys(std::vector<json::Value> keys) {
    return json::Value{{"keys", keys}}.dump();
  }

  // header.claims.signature, signed by openssl with the test's RSA key.
  std::string Token(const json::Value& claims, const std::string& kid = "k1") {
    const std::string input =
        Base64URL(json::Value{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid}}.dump()) + "." +
        Base64URL(claims.dump());
    std::ofstream(d_ + "/input", std::ios::binary) << input;
    EXPECT_EQ(std::system(("openssl dgst -sha256 -sign " + d_ + "/rsa.pem -out " + d_ + "/sig " +
                           d_ + "/input")
                              .c_str()),
              0);
    return input + "." + Base64URL(ReadAll(d_ + "/sig"));
  }
  json::Value Claims(int64_t exp_offset = 300) const {
    return {{"iss", Issuer()},
            {"sub", "lawyer-42"},
            {"exp", now_ + exp_offset},
            {"iat", now_ - 10},
            {"azp", "wso2"}};
  }

  int64_t now_ = kNow;  // the tokens' clock
  vusk::testing::TempDir dir_;
  std::string d_, n_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> keyFetches_{0};
  std::mutex mu_;  // guards the fake's replies and what it saw
  std::string keySet_;
  bool keyRedirect_ = false;
  int stateStatus_ = 200;
  std::string stateBody_;
  std::string authorization_;
  int stateRequests_ = 0;
};

}  // namespace vusk::desktop
