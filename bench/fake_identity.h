// An identity service that knows one user (id 42), without a network: the sign-in of the
// desktop benchmarks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/netclient/http_client.h"

namespace vusk::benchsupport {

class IdentityReply : public netclient::HttpResponse {
 public:
  int Status() const override { return 200; }
  const netclient::HeaderList& Headers() const override { return headers_; }
  Result<bool> Read(std::string& out, std::optional<std::chrono::steady_clock::time_point>) override {
    if (done_) return false;
    out += R"({"id":42})";
    done_ = true;
    return true;
  }
  void Close() override { done_ = true; }

 private:
  netclient::HeaderList headers_;
  bool done_ = false;
};

class Identity : public netclient::HttpClient {
 public:
  Result<std::unique_ptr<netclient::HttpResponse>> Do(const Context&, const netclient::HttpRequest&) override {
    return std::unique_ptr<netclient::HttpResponse>(std::make_unique<IdentityReply>());
  }
};

}  // namespace vusk::benchsupport
