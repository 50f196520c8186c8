#pragma once
// Error values of the transport: a text, optionally a wrapped cause and a typed
// detail (the HTTP answer of a refused handshake, the close frame of the peer).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace ws {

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
    Error e(fmt::format("{}: {}", prefix, cause.Text()));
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

// The server answered the opening handshake with an HTTP status other than 101.
struct HttpConnectionError : ErrorDetail {
  std::string Message;     // text of the dial error
  std::string HttpStatus;  // e.g. "401 Unauthorized"
  int HttpCode = 0;
  std::string Details;     // response body

  std::string Text() const { return fmt::format("{}, http status: {}", Message, HttpStatus); }
};

// The connection ended with a close frame (or, as code 1006, without one).
struct CloseError : ErrorDetail {
  int Code = 0;
  std::string Reason;
};

inline constexpr std::string_view kNotConnected = "client is currently not connected, cannot send data";

}  // namespace ws
