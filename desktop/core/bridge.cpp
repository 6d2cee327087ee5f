#include "desktop/core/bridge.h"

#include <exception>

#include "internal/base/log.h"

namespace vusk::desktop {

void BoundMethods::Register(const std::string& name, BoundMethod method) {
  std::unique_lock lock(mu_);
  methods_[name] = std::move(method);
}

bool BoundMethods::Has(const std::string& name) const {
  std::shared_lock lock(mu_);
  return methods_.count(name) != 0;
}

std::vector<std::string> BoundMethods::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, method] : methods_) out.push_back(name);
  return out;
}

Result<json::Value> BoundMethods::Call(const std::string& name, const json::Value& args) const {
  BoundMethod method;
  {
    std::shared_lock lock(mu_);
    auto it = methods_.find(name);
    if (it == methods_.end()) return Error::New("unknown method " + name, "not_found");
    method = it->second;
  }
  if (!args.is_array()) return Error::New(name + ": arguments must be a JSON array", "invalid");
  // The page's call runs on a bridge worker, where an escaping exception ends the whole program
  // and every case write in flight with it. A method that throws on arguments it did not expect
  // answers an error instead. The log names the method only: the exception's text may quote the
  // arguments, and those hold case material.
  try {
    return method(args);
  } catch (const std::exception&) {
    log::Error("bridge", "bound method threw", {{"method", name}});
  } catch (...) {
    log::Error("bridge", "bound method threw", {{"method", name}});
  }
  return Error::New(std::string(kBoundMethodFailed), "internal");
}

int WindowEvents::Subscribe(EventListener listener) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(next_id_, std::move(listener));
  return next_id_++;
}

void WindowEvents::Unsubscribe(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void WindowEvents::Emit(const std::string& name, const json::Value& payload) const {
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(mu_);
    for (const auto& entry : listeners_) listeners.push_back(entry.second);
  }
  // Called outside the lock, so a listener may subscribe or emit again.
  for (const auto& listener : listeners) listener(name, payload);
}

}  // namespace vusk::desktop
