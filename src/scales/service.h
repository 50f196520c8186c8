#pragma once
// The one interface every scale driver offers, the driver error record and the driver time-outs.
#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "configs/cli_options.h"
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

// The OPC UA drivers' connection. No controller documentation gives limits: 10 s leaves
// room for a slow controller and still ends a capture on a dead one.
struct OpcuaSettings {
  std::chrono::milliseconds connect{10000};  // TCP connect plus Hello/Acknowledge
  std::chrono::milliseconds request{10000};  // one request and its complete answer
  configs::OpcuaCertOptions cert;            // our certificate on secured connections
};

// What every driver is built with: its waits (the defaults are the terminals' own time-outs) and,
// for the OPC UA drivers, their own limits and certificate in opcua.
struct DriverSettings {
  std::chrono::nanoseconds connect = std::chrono::seconds(5);
  std::chrono::nanoseconds read = std::chrono::seconds(5);
  std::chrono::nanoseconds write = std::chrono::seconds(5);
  std::chrono::nanoseconds probe = std::chrono::seconds(1);      // CheckConnection
  std::chrono::nanoseconds flush = std::chrono::milliseconds(10);
  // RLWS: how long a weight may stay in motion before the request gives up.
  std::chrono::nanoseconds stableWithin = std::chrono::seconds(30);
  OpcuaSettings opcua;
};

// A reading as the central system and the weighing rows see it.
struct Measurement {
  // In kg where the unit is known, at the reading's full precision (the weight of a sequence
  // row); finite once Measure returned it.
  double weight = 0;
  // Absent when the scale numbers nothing: the capture numbers it by a sequence row.
  std::optional<std::int64_t> seqNumber;
  // The driver's own notation of the "weight" text: that many decimals; absent, the shortest
  // text that reads back as the weight.
  std::optional<int> decimals;
  // The terminal's own weight text, sent on as it came (it reads as the weight).
  std::optional<std::string> terminalText;
};

// The "weight" text the central system is sent, in the driver's notation.
std::string WeightText(const Measurement& m);

// The weight as that text reads: the weight of a camera weighing row.
double WeightAsSent(const Measurement& m);

// Attached to the error of Measure when the weight is no number.
struct WeightTextDetail : common::ErrorDetail {
  std::string text;  // the weight as text, e.g. "12x5" or "inf"
};

// The error of a weight text that is no number, for the reason the parser gave.
common::Error WeightTextError(std::string text, const common::Error& why);

// A weight that is no finite number (a NaN, or infinite after the unit conversion: 1e306 t
// in kg) fails as its text, "nan" or "inf", fails to read as a number: no answer or row may
// carry it.
common::Status CheckFinite(const Measurement& m);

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
  // The service type of the weighing rows: "rhewa", "systec_toledo", "rlws", "opcua_siwarex",
  // "opcua_ptm".
  virtual std::string_view Kind() const = 0;
  // The reading RequestValue returned, as a measurement. Fails for a reading of another type
  // and for a weight that is no finite number (WeightTextDetail).
  virtual common::Result<Measurement> Measure(const Reading& reading) const = 0;
  // The driver error code a capture answers by, for the drivers whose codes decide it.
  virtual std::optional<int> CaptureCode(const common::Error&) const { return std::nullopt; }

  // One reading for a commissioning check, described for a technician; fails as
  // RequestValue does.
  virtual common::Result<std::string> Sample();
  // The reading as the check shows it.
  virtual std::string Describe(const Reading&) const { return "read"; }
};

// Measure of a driver with reading type R; every weight it accepts passes CheckFinite here.
template <class R, class F>
common::Result<Measurement> MeasureAs(const Service& service, const Reading& reading, F measure) {
  const auto* r = std::any_cast<R>(&reading);
  if (!r) return common::Fail(common::Errorf("reading of the wrong type for {}", service.TypeName()));
  common::Result<Measurement> m = measure(*r);
  if (m) {
    if (auto st = CheckFinite(*m); !st) return common::Fail(st.error());
  }
  return m;
}

// The RequestValue of a driver that connects, reads one record and closes.
template <class E, class Schema>
common::Result<Reading> ReadOnce(common::Result<Schema> schema) {
  if (!schema) return common::Fail(MakeError<E>(ErrorCodeConnection, "Error connecting to scale", schema.error()));
  auto r = schema->ReadScale();
  if (!r) return common::Fail(r.error());
  return Reading(std::move(*r));
}

// A TCP connect within the time-out, closed at once; the error says why it failed.
common::Status TryConnect(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout);

// The shared CheckConnection: a TCP connect within the time-out, closed at once. A failure
// is logged as a warning.
bool ProbeTCP(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout,
              bool keepAlive = true);

}  // namespace scales
