#pragma once
// The one error type of the protocol library and of the application: a text,
// optionally a wrapped cause, optionally a typed detail (an HTTP answer, a protocol
// error record, a driver code) that stays reachable through wrapping.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace errors {

// Base of typed error details. A detail type that does not derive from it is held in
// a wrapper, so plain records (a protocol error, validation failures) can be attached.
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
    if constexpr (std::is_base_of_v<ErrorDetail, D>) {
      e.detail_ = std::make_shared<const D>(std::move(detail));
    } else {
      e.detail_ = std::make_shared<const Held<D>>(std::move(detail));
    }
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
      if (const D* d = e->OwnDetail<D>()) return d;
    }
    return nullptr;
  }

  // The detail of this error itself (not of a cause) when it is a D, or nullptr.
  template <class D>
  const D* OwnDetail() const {
    return dynamic_cast<const D*>(detail_.get());
  }
  bool HasDetail() const { return detail_ != nullptr; }

 private:
  template <class D>
  struct Held final : ErrorDetail, D {
    explicit Held(D d) : D(std::move(d)) {}
  };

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

}  // namespace errors
