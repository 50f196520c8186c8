#pragma once
// Systec/Toledo terminals: continuous output of frames STX ... CR; nothing is sent.
#include <memory>
#include <string>

#include "configs/service_config.h"
#include "scales/service.h"
#include "scales/tcp.h"

namespace scales::systec_toledo {

struct Scale_Type_Systec {
  std::string Weight_gross;  // exactly as it stands in the frame
};

struct Error : scales::Error {};

class ScaleSchema {
 public:
  ScaleSchema() = default;  // without a connection: parseScale only
  explicit ScaleSchema(std::unique_ptr<Conn> conn, DriverSettings t = {})
      : conn_(std::move(conn)), timeouts_(t) {}

  // Skips to STX and reads until CR (both kept) or end of stream.
  common::Result<std::string> readScaleRaw(std::chrono::nanoseconds timeout);
  common::Result<Scale_Type_Systec> parseScale(const std::string& raw) const;
  common::Result<Scale_Type_Systec> ReadScale();

 private:
  std::unique_ptr<Conn> conn_;
  DriverSettings timeouts_;
};

common::Result<ScaleSchema> ConnectScale(const configs::SystecToledo& config, const DriverSettings& t = {});

class ScaleService : public scales::Service {
 public:
  explicit ScaleService(configs::SystecToledo config, DriverSettings t = {})
      : Config(std::move(config)), Limits(t) {}

  bool CheckConnection() override;
  common::Result<Reading> RequestValue() override;  // a Scale_Type_Systec
  configs::ServiceRecord Record() const override { return Config; }
  std::string_view TypeName() const override { return "systec_toledo.ScaleService"; }
  std::string_view Kind() const override { return "systec_toledo"; }
  common::Result<Measurement> Measure(const Reading& reading) const override;
  std::string Describe(const Reading& reading) const override;

  configs::SystecToledo Config;
  DriverSettings Limits;
};

}  // namespace scales::systec_toledo
