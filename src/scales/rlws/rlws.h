#pragma once
// Rice Lake Weighing Systems indicators: fixed-layout frames STX, blank, 7-character weight,
// unit letter, weight-type letter, status letter ("M" = in motion). Alibi, actual and stable mode.
#include <array>
#include <cstdint>
#include <string>

#include "common/time_text.h"
#include "configs/service_config.h"
#include "scales/service.h"
#include "scales/tcp.h"

namespace scales::rlws {

struct Scale_Type_RLWS {
  common::SysTime Timestamp{};  // not filled by the driver
  std::int64_t SeqNumber = 0;   // alibi mode: alibi record counter minus 1
  double Weight = 0;            // kg in actual and stable mode
  std::string Unit;
  std::string WeightType;
  std::string Status;

  // Positions in the frame, counted from the start byte at 0.
  std::array<FrameField, 6> FrameFields() {
    return {{
        {"Timestamp", "", "", UnsupportedField{"time.Time"}},
        {"SeqNumber", "", "", &SeqNumber},
        {"Weight", "2", "7", &Weight},
        {"Unit", "9", "1", &Unit},
        {"WeightType", "10", "1", &WeightType},
        {"Status", "11", "1", &Status},
    }};
  }
};

struct Error : scales::Error {};

inline constexpr const char* kMotion = "M";

common::Result<TCP> ConnectScale(const configs::RLWS& config, const DriverSettings& t = {});

class ScaleService : public scales::Service {
 public:
  explicit ScaleService(configs::RLWS config, DriverSettings t = {}) : Config(std::move(config)), Limits(t) {}

  bool CheckConnection() override;
  common::Result<Reading> RequestValue() override;  // a Scale_Type_RLWS
  configs::ServiceRecord Record() const override { return Config; }
  std::string_view TypeName() const override { return "rlws.ScaleService"; }
  std::string_view Kind() const override { return "rlws"; }
  common::Result<Measurement> Measure(const Reading& reading) const override;
  // In alibi mode a request prints (KPRINT), which stores a record in the indicator's alibi
  // memory: the check only polls the weight with SF#1 instead.
  common::Result<std::string> Sample() override;
  std::string Describe(const Reading& reading) const override;

  configs::RLWS Config;
  DriverSettings Limits;

 private:
  common::Status frameRead(TCP& tcp, Scale_Type_RLWS& reading, char startByte, char stopByte);
  common::Result<Scale_Type_RLWS> alibi(TCP& tcp);
  common::Result<Scale_Type_RLWS> stream(TCP& tcp, bool untilStable);
};

}  // namespace scales::rlws
