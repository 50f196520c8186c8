#pragma once
// SIWAREX weighing controllers over OPC UA: the gateway raises a request on the status
// node, the control program stores the result text and protocol number and answers
// through the same node. In actual mode the current-weight node is read instead.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/time_text.h"
#include "configs/service_config.h"
#include "scales/opcua/opcua_client.h"
#include "scales/service.h"

namespace scales::siwarex {

inline constexpr uint16_t RequestStatusNothing = 0;      // idle; the gateway resets to it
inline constexpr uint16_t RequestStatusNew = 10;         // new request from the gateway
inline constexpr uint16_t RequestStatusInProgress = 20;  // the control system is working
inline constexpr uint16_t RequestStatusOk = 30;          // result ready
inline constexpr uint16_t RequestStatusRejected = 40;    // refused; reason in ErrorCode

struct Scale_Type_SIWAREX {
  common::SysTime Timestamp{};  // local time of decoding
  uint32_t IdProtocol = 0;      // 0 in actual mode
  double Weight_gross = 0;      // kg when the unit is known
  double Tara = 0;              // the controller's unit, not converted
  std::string Unit;
};

struct Error : scales::Error {};

struct Timing {
  std::chrono::nanoseconds requestGap = std::chrono::milliseconds(100);  // between the writes of 0 and 10
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(1);
  int pollCount = 35;
  opcua::ChannelOptions client;  // OPC UA connect and request time-outs
  std::chrono::nanoseconds probe = std::chrono::seconds(1);  // CheckConnection
  configs::OpcuaCertOptions cert;  // our certificate on secured connections
};

struct StatusResult {
  uint16_t Status = 0;  // the last value read; 9999 after a read error
  std::optional<common::Error> Err;
};
// Polls the status node until it holds a value above 20, at most pollCount times.
StatusResult listenStatusResponse(const opcua::OpcuaClient& client, const std::string& node, const Timing& t);

// Decodes "B;1500.5;kg;T;0" (weight type, weight, unit, tare type, tare).
common::Result<Scale_Type_SIWAREX> parseScale(uint32_t idProtocol, const std::string& raw);

class ScaleSchema {
 public:
  ScaleSchema(opcua::OpcuaClient client, configs::SIWAREX_Nodes nodes, bool actualMode, Timing t)
      : Client(std::move(client)), Nodes(std::move(nodes)), ActualMode(actualMode), timing_(std::move(t)) {}

  // Protocol number and result text (0 and the current weight text in actual mode).
  common::Result<std::pair<uint32_t, std::string>> readScaleRaw();
  // Reads, closes the client, decodes and converts the gross weight to kg.
  common::Result<Scale_Type_SIWAREX> ReadScale();

  opcua::OpcuaClient Client;
  configs::SIWAREX_Nodes Nodes;
  bool ActualMode = false;

 private:
  Timing timing_;
};

common::Result<ScaleSchema> ConnectScale(const configs::OPCUAService& config, const Timing& t = {});

class ScaleService : public scales::Service {
 public:
  explicit ScaleService(configs::OPCUAService config, Timing t = {})
      : Config(std::move(config)), Limits(std::move(t)) {}

  bool CheckConnection() override;
  common::Result<Reading> RequestValue() override;  // a Scale_Type_SIWAREX
  // Reads the result node (the current-weight node in actual mode) once; raises no request.
  common::Result<std::string> Sample() override;
  configs::ServiceRecord Record() const override { return Config; }
  std::string_view TypeName() const override { return "siwarex.ScaleService"; }
  std::string_view Kind() const override { return "opcua_siwarex"; }
  common::Result<Measurement> Measure(const Reading& reading) const override;

  configs::OPCUAService Config;
  Timing Limits;
};

}  // namespace scales::siwarex
