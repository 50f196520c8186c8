/*
 * Reads the weight of a PTM controller from one OPC UA node and hands it on as a Measurement.
 * RequestValue connects through ConnectScale and reads once, and Measure later converts that
 * reading without touching the network. Sample and CheckConnection work on their own, from the
 * configuration alone.
 */
#include "scales/ptm/ptm.h"

#include <cmath>

#include <fmt/format.h>

namespace scales::ptm {

common::Result<double> ScaleSchema::readScaleRaw() {
  auto v = Client.ReadValue(Nodes.ActualValue);
  if (!v) return common::Fail(v.error());
  // Null for arrays and for any type but Float, Double included; f points into v and must not
  // outlive it.
  const float* f = v->Get<float>();
  if (!f) {
    return common::Fail(common::Errorf("ActualValue node {} holds a value of type {}, expected Float",
                                       Nodes.ActualValue, opcua::VariantTypeName(*v)));
  }
  // A controller that lost its load cell publishes NaN; that is no weight to answer or store.
  if (!std::isfinite(*f)) {
    return common::Fail(MakeError<Error>(ErrorCodeReadFailure, "failed to read scale",
                                         common::Errorf("ActualValue node {} holds {}, not a finite number",
                                                        Nodes.ActualValue, *f)));
  }
  return static_cast<double>(*f);
}

common::Result<Scale_Type_PTM> ScaleSchema::ReadScale() {
  auto value = readScaleRaw();
  // Closed before the result is checked, so a failed read also ends the connection.
  Client.Close();
  if (!value) return common::Fail(value.error());
  Scale_Type_PTM r;
  r.Weight_gross = *value;
  return r;
}

common::Result<ScaleSchema> ConnectScale(const configs::OPCUAService& config, const Timing& t) {
  auto c = opcua::ConnectWithNodes<configs::PTM_Nodes>(config, t.client, t.cert, "PTM_Nodes");
  if (!c) return common::Fail(c.error());
  return ScaleSchema(std::move(c->first), std::move(c->second));
}

common::Result<std::string> ScaleService::Sample() {
  // Null when the configuration holds another node set; SampleNode then gets an empty node id.
  const auto* nodes = std::get_if<configs::PTM_Nodes>(&Config.Nodes);
  return opcua::SampleNode(Config, Limits.client, Limits.cert, nodes ? nodes->ActualValue : "", "ActualValue");
}

bool ScaleService::CheckConnection() { return ProbeTCP(Config.IpAddress, Config.Port, Limits.probe); }

common::Result<Reading> ScaleService::RequestValue() { return ReadOnce<Error>(ConnectScale(Config, Limits)); }

// The controller numbers nothing.
common::Result<Measurement> ScaleService::Measure(const Reading& reading) const {
  // The weight passes unchanged; decimals is fixed at 2.
  return MeasureAs<Scale_Type_PTM>(*this, reading, [](const Scale_Type_PTM& r) {
    return Measurement{.weight = r.Weight_gross, .decimals = 2};
  });
}

}  // namespace scales::ptm
