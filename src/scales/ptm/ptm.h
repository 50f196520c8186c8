#pragma once
// PTM weighing controllers over OPC UA: one Float node holds the current weight.
#include <chrono>
#include <string>

#include "common/time_text.h"
#include "configs/service_config.h"
#include "scales/opcua/opcua_client.h"
#include "scales/service.h"

namespace scales::ptm {

struct Scale_Type_PTM {
  common::SysTime Timestamp{};  // not filled by the driver
  double Weight_gross = 0;      // the node's value as read, no unit handling
};

struct Error : scales::Error {};

struct Timing {
  opcua::ChannelOptions client;  // OPC UA connect and request time-outs
  std::chrono::nanoseconds probe = std::chrono::seconds(1);  // CheckConnection
  configs::OpcuaCertOptions cert;  // our certificate on secured connections
};

class ScaleSchema {
 public:
  ScaleSchema(opcua::OpcuaClient client, configs::PTM_Nodes nodes) : Client(std::move(client)), Nodes(std::move(nodes)) {}

  common::Result<double> readScaleRaw();
  // Reads and closes the client.
  common::Result<Scale_Type_PTM> ReadScale();

  opcua::OpcuaClient Client;
  configs::PTM_Nodes Nodes;
};

common::Result<ScaleSchema> ConnectScale(const configs::OPCUAService& config, const Timing& t = {});

class ScaleService : public scales::Service {
 public:
  explicit ScaleService(configs::OPCUAService config, Timing t = {})
      : Config(std::move(config)), Limits(std::move(t)) {}

  bool CheckConnection() override;
  common::Result<Reading> RequestValue() override;  // a Scale_Type_PTM
  // Reads the ActualValue node once.
  common::Result<std::string> Sample() override;
  configs::ServiceRecord Record() const override { return Config; }
  std::string_view TypeName() const override { return "ptm.ScaleService"; }
  std::string_view Kind() const override { return "opcua_ptm"; }
  common::Result<Measurement> Measure(const Reading& reading) const override;

  configs::OPCUAService Config;
  Timing Limits;
};

}  // namespace scales::ptm
