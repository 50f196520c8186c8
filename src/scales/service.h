#pragma once
// The one interface every scale driver offers, the driver error record and the driver time-outs.
#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "configs/service_config.h"

namespace scales {

// A reading record of the driver's own type (Scale_Type_RHEWA, Scale_Type_RLWS, ...).
using Reading = std::any;

inline constexpr int ErrorCodeConnection = 40;    // the connection could not be opened
inline constexpr int ErrorCodeReadFailure = 41;   // reading or interpreting the answer failed
inline constexpr int ErrorCodeReadTimeout = 42;   // no answer within the read time-out
inline constexpr int ErrorCodeWriteFailure = 44;  // a command could not be sent
inline constexpr int ErrorCodeParseFailure = 45;

// The driver error record. Each driver derives its own type (rhewa::Error, ...) so that a
// caller can tell whose error it holds: err.As<rhewa::Error>() for one driver,
// err.As<scales::Error>() for any.
struct Error : common::ErrorDetail {
  int Code = 0;
  std::string Message;
  std::optional<common::Error> Raw;  // the underlying error, when there is one

  std::string Text() const { return fmt::format("Code: {}, \nMessage: {}", Code, Message); }
};

template <class E>
common::Error MakeError(int code, std::string message, std::optional<common::Error> raw = std::nullopt) {
  E e;
  e.Code = code;
  e.Message = std::move(message);
  e.Raw = std::move(raw);
  std::string text = e.Text();
  return common::Error::WithDetail(std::move(text), std::move(e));
}

// Every wait of the drivers; the defaults are the terminals' own time-outs.
struct Timeouts {
  std::chrono::nanoseconds connect = std::chrono::seconds(5);
  std::chrono::nanoseconds read = std::chrono::seconds(5);
  std::chrono::nanoseconds write = std::chrono::seconds(5);
  std::chrono::nanoseconds probe = std::chrono::seconds(1);      // CheckConnection
  std::chrono::nanoseconds flush = std::chrono::milliseconds(10);
  // RLWS: how long a weight may stay in motion before the request gives up.
  std::chrono::nanoseconds stableWithin = std::chrono::seconds(30);
};

class Service {
 public:
  virtual ~Service() = default;
  // Whether the scale's TCP port accepts a connection right now.
  virtual bool CheckConnection() = 0;
  // One reading of the driver's reading type; ignore it when the error is set.
  virtual common::Result<Reading> RequestValue() = 0;

  // The configuration record the driver carries (cameras, identifier).
  virtual configs::ServiceRecord Record() const = 0;
  // The driver's type name, e.g. "rhewa.ScaleService".
  virtual std::string_view TypeName() const = 0;
};

// The shared CheckConnection: a TCP connect within the time-out, closed at once. A failure
// is logged as a warning.
bool ProbeTCP(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout,
              bool keepAlive = true);

}  // namespace scales
