#pragma once
// What the request-and-answer TCP terminals (Rhewa, Systec/Toledo) share: the connect of one
// request and the driver error of a failed read.
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/time_text.h"
#include "logging/log.h"
#include "scales/service.h"
#include "scales/tcp.h"

namespace scales {

// Connects within t.connect; a failure is logged as a warning, a success as `connected`.
common::Result<std::unique_ptr<Conn>> DialTerminal(const std::string& host, const std::string& port, const DriverSettings& t,
                                                   const char* connected = "Connected to scale");

// The driver error of a read without a connection.
template <class E>
common::Error NoConnection() {
  return MakeError<E>(ErrorCodeReadFailure, "failed to read scale", common::Error("connection is nil"));
}

// The driver error of a failed frame read: a passed deadline is a read time-out.
template <class E>
common::Error FrameReadError(const common::Error& e, std::chrono::nanoseconds timeout) {
  if (IsTimeout(e)) return MakeError<E>(ErrorCodeReadTimeout, "timeout after " + common::FormatDuration(timeout));
  logging::Log().Infof("Error while reading: {}", e.Text());
  return MakeError<E>(ErrorCodeReadFailure, "failed to read scale", e);
}

}  // namespace scales
