#pragma once
// Errors are values: a text, optionally a wrapped cause, optionally a typed detail
// (a driver code, a protocol error code) that stays reachable through wrapping.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace common {

// Base of typed error details; derive and attach with Error::WithDetail.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  template <class D>
  static Error WithDetail(std::string text, D detail) {
    Error e(std::move(text));
    e.detail_ = std::make_shared<const D>(std::move(detail));
    return e;
  }

  // "prefix: cause", keeping the cause.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    return Wrapped(fmt::format("{}: {}", prefix, cause.Text()), cause);
  }
  // A full text that already contains the cause's text; the cause stays attached.
  static Error Wrapped(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // The first detail of type D along the chain of causes, or nullptr.
  template <class D>
  const D* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* d = dynamic_cast<const D*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

}  // namespace common
