// The desktop program's page bridge: the one table of `App`'s bound methods, called by name with
// JSON arguments and answering JSON or an error, and the window events sent to the page by name
// with one JSON payload. The web view, tests and later subsystems all go through these two, so a
// method is registered once and reached the same way from the page and from a test.
//
//   desktop::BoundMethods methods;
//   methods.Register("Version", [&](const json::Value&) -> Result<json::Value> { return "v1"; });
//   auto answer = methods.Call("Version", json::Value::array());
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

// What the page is told when a method broke off with an exception.
inline constexpr std::string_view kBoundMethodFailed = "程序内部错误，本次操作未完成，请重试";

// A bound method takes its arguments as the page sent them: a JSON array, one entry per
// parameter in order (an empty array for none).
using BoundMethod = std::function<Result<json::Value>(const json::Value& args)>;

class BoundMethods {
 public:
  // Registers or replaces `name`.
  void Register(const std::string& name, BoundMethod method);
  bool Has(const std::string& name) const;
  std::vector<std::string> Names() const;
  // An unknown name or arguments that are not an array give an error; a method's own error is
  // returned as it is, and an exception it throws becomes kBoundMethodFailed.
  Result<json::Value> Call(const std::string& name, const json::Value& args) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, BoundMethod> methods_;
};

// Window events: the shell's web view subscribes once; tests subscribe to look at what was sent.
using EventListener = std::function<void(const std::string& name, const json::Value& payload)>;

class WindowEvents {
 public:
  // Returns an id for Unsubscribe.
  int Subscribe(EventListener listener);
  void Unsubscribe(int id);
  // Delivered to every listener in order of subscription, on the calling thread.
  void Emit(const std::string& name, const json::Value& payload) const;

 private:
  mutable std::mutex mu_;
  int next_id_ = 1;
  std::vector<std::pair<int, EventListener>> listeners_;
};

}  // namespace vusk::desktop
