#pragma once
// The typed details of transport errors: the HTTP answer of a refused handshake, the
// close frame of the peer.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors/error.h"

namespace ws {

using errors::Error;
using errors::ErrorDetail;
using errors::Fail;
using errors::Result;
using errors::Status;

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
