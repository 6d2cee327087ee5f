// Error values and Result<T>: every fallible function in vusk returns one of these instead of
// throwing. An Error prints as "context: cause" down its chain, may carry a stable code
// (e.g. "FS_NOT_OBSERVED", "hash_chain_invalid") and an optional typed detail that callers can
// look for anywhere in the chain, much like errors.Is / errors.As.
//
//   Result<Config> Load(const std::string& path) {
//     auto text = VUSK_TRY(ReadFile(path));          // returns the error, or yields the value
//     if (text.empty()) return Error::New("config is empty");
//     return Parse(text).Wrap("load " + path);
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vusk {

// Base of typed error details (an HTTP status, a conflict revision, ...). Find them with
// Error::Find<T>() anywhere along the chain.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  // A new error whose whole text is `message`.
  static Error New(std::string message, std::string code = {});
  // "context: <cause text>"; the cause stays inspectable.
  static Error Wrap(std::string context, Error cause, std::string code = {});
  // An error whose text already contains the cause's text somewhere (a format with the cause in
  // the middle); the cause is kept for inspection only.
  static Error WithCause(std::string full_text, Error cause, std::string code = {});

  // The printed text of the whole chain.
  std::string Text() const;
  // The code of this link (may be empty).
  const std::string& Code() const { return node_->code; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any cause carries `code`.
  bool Has(std::string_view code) const;
  // The first non-empty code along the chain.
  std::string FirstCode() const;

  // Attach a typed detail to this link (returns a copy).
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;
  template <typename T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* d = dynamic_cast<const T*>(e->node_->detail.get())) return d;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.Text() == b.Text(); }

 private:
  struct Node {
    std::string text;
    std::string code;
    bool text_includes_cause = false;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Value-or-error. Converts implicitly from T and from Error so that `return value;` and
// `return Error::New(...)` both work.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Prefix the error (if any) with a context.
  Result Wrap(std::string context) && {
    if (ok()) return std::move(*this);
    return Error::Wrap(std::move(context), std::move(*this).error());
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result Wrap(std::string context) && {
    if (ok()) return {};
    return Error::Wrap(std::move(context), std::move(*error_));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace vusk

// Evaluates a Result expression; on error returns the error from the enclosing function,
// otherwise yields the value (nothing for Result<void>).
#define VUSK_TRY(expr)                                          \
  ({                                                            \
    auto&& vusk_try_result_ = (expr);                           \
    if (!vusk_try_result_.ok()) return std::move(vusk_try_result_).error(); \
    std::move(vusk_try_result_).value();                        \
  })

// Like VUSK_TRY, but prefixes the error with a context first.
#define VUSK_TRY_CTX(expr, context)                                                  \
  ({                                                                                 \
    auto&& vusk_try_result_ = (expr);                                                \
    if (!vusk_try_result_.ok())                                                      \
      return ::vusk::Error::Wrap((context), std::move(vusk_try_result_).error());    \
    std::move(vusk_try_result_).value();                                             \
  })
