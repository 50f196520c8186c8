#pragma once
// Rhewa terminals: "<FP0>" asks for the current weighing, the answer is a semicolon-separated
// record ending in ETX CR LF.
#include <cstdint>
#include <memory>
#include <string>

#include "common/time_text.h"
#include "configs/service_config.h"
#include "scales/service.h"
#include "scales/tcp.h"

namespace scales::rhewa {

struct Scale_Type_RHEWA {
  common::SysTime Timestamp{};  // the terminal's clock, taken as UTC
  std::int64_t SeqNumber = 0;
  double Weight_net = 0;        // in the terminal's unit
  double Weight_gross = 0;      // in kg when the unit is known
  std::string Unit;
};

struct Error : scales::Error {};

inline constexpr const char* kCommand = "<FP0>";

class ScaleSchema {
 public:
  ScaleSchema() = default;  // without a connection: parseScale only
  explicit ScaleSchema(std::unique_ptr<Conn> conn, DriverSettings t = {})
      : conn_(std::move(conn)), timeouts_(t) {}

  // Sends the command and reads until ETX CR LF or end of stream.
  common::Result<std::string> readScaleRaw(std::chrono::nanoseconds timeout);
  common::Result<Scale_Type_RHEWA> parseScale(const std::string& raw) const;
  // Reads, closes the connection, decodes and converts the gross weight to kg.
  common::Result<Scale_Type_RHEWA> ReadScale();

 private:
  std::unique_ptr<Conn> conn_;
  DriverSettings timeouts_;
};

common::Result<ScaleSchema> ConnectScale(const configs::Rhewa& config, const DriverSettings& t = {});

class ScaleService : public scales::Service {
 public:
  explicit ScaleService(configs::Rhewa config, DriverSettings t = {}) : Config(std::move(config)), Limits(t) {}

  bool CheckConnection() override;
  common::Result<Reading> RequestValue() override;  // a Scale_Type_RHEWA
  configs::ServiceRecord Record() const override { return Config; }
  std::string_view TypeName() const override { return "rhewa.ScaleService"; }
  std::string_view Kind() const override { return "rhewa"; }
  common::Result<Measurement> Measure(const Reading& reading) const override;
  // Only this driver's codes decide a capture's answer.
  std::optional<int> CaptureCode(const common::Error& e) const override;
  std::string Describe(const Reading& reading) const override;

  configs::Rhewa Config;
  DriverSettings Limits;
};

}  // namespace scales::rhewa
