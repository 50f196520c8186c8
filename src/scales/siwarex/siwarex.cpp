/*
 * Gets a weighing from a controller through OPC UA nodes. In actual mode one node is read and its
 * text is the weight. Otherwise readScaleRaw runs a handshake on the RequestStatus node: it writes
 * a new request, listenStatusResponse polls the same node for the outcome, and only then are the
 * weight record and protocol number read. ReadScale closes the client, decodes the text and,
 * outside actual mode, converts the gross weight. RequestValue repeats all this on a new
 * connection for each call.
 */
#include "scales/siwarex/siwarex.h"


#include <fmt/format.h>

#include "logging/log.h"
#include "scales/numbers.h"
#include "scales/units.h"

namespace scales::siwarex {

namespace {

// Names the node with the type found and the type expected, so that a wrongly configured node
// shows up in the message.
common::Error unexpectedType(std::string_view what, const std::string& node, const opcua::Variant& v,
                             std::string_view expected) {
  return common::Errorf("{} node {} holds a value of type {}, expected {}", what, node, opcua::VariantTypeName(v),
                        expected);
}

std::string listText(const std::vector<std::string>& parts) {
  return "[" + fmt::format("{}", fmt::join(parts, " ")) + "]";
}

}  // namespace

// Polls the node until the controller has decided, at most pollCount times. Err has to be checked
// before Status: on a failure Status holds just the last value seen, or 9999 when the read itself
// failed.
StatusResult listenStatusResponse(const opcua::OpcuaClient& client, const std::string& node, const Timing& t) {
  uint16_t last = 0;
  for (int i = 0; i < t.pollCount; i++) {
    auto v = client.ReadValue(node);
    if (!v) return StatusResult{9999, v.error()};
    const uint16_t* s = v->Get<uint16_t>();
    if (!s) return StatusResult{last, unexpectedType("RequestStatus", node, *v, "UInt16")};
    last = *s;
    // Everything above RequestStatusInProgress counts as a final answer, so the constants' order
    // matters: a new unfinished state must not be numbered higher.
    if (last > RequestStatusInProgress) return StatusResult{last, std::nullopt};
    // There is no pause after the last poll: with pollCount 3 there are three reads and at most
    // two waits. A wait that returns false means the request was cancelled.
    if (i + 1 < t.pollCount && client.Context && !client.Context->WaitFor(t.pollInterval)) {
      return StatusResult{last, common::Error("request cancelled")};
    }
  }
  return StatusResult{last, common::Error("controlsystem did not respond in time")};
}

// The record is weight type, weight, unit, the letter T and tara, as in "B;1200;kg;T;200". The
// protocol number comes from a node of its own and is only passed through.
common::Result<Scale_Type_SIWAREX> parseScale(uint32_t idProtocol, const std::string& raw) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t semi = raw.find(';', from);
    parts.emplace_back(raw.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  // Exactly five fields are required, so a trailing semicolon, which adds an empty sixth, is
  // rejected.
  if (parts.size() != 5) return common::Fail(common::Errorf("invalid scale data: {}", raw));
  for (auto& p : parts) p = std::string(TrimSpace(p));
  logging::Log().Debugf("parts: {}", listText(parts));

  const std::string& weightType = parts[0];
  if (weightType != "B" && weightType != "T") {
    return common::Fail(common::Errorf("invalid weight type: {}", weightType));
  }
  auto weight = ParseFloat(parts[1]);
  if (!weight) {
    logging::Log().Errorf("Error converting weight to float: {}", weight.error().Text());
    return common::Fail(common::Errorf("invalid weight value: {}", parts[1]));
  }
  if (parts[3] != "T") return common::Fail(common::Errorf("invalid tara type: {}", parts[3]));
  auto tara = ParseFloat(parts[4]);
  if (!tara) {
    logging::Log().Errorf("Error converting tara to float: {}", tara.error().Text());
    return common::Fail(common::Errorf("invalid tara value: {}", parts[4]));
  }
  Scale_Type_SIWAREX r;
  // The record has no time field, so the local clock at decoding stands for the weighing time.
  r.Timestamp = common::Now();
  r.IdProtocol = idProtocol;
  r.Unit = parts[2];
  r.Tara = *tara;
  // "B" already carries the gross weight, while "T" needs the tara added: "T;1000;kg;T;200" gives
  // 1200, "B;1000;kg;T;200" gives 1000. The sum is formed in the record's own unit, before any
  // conversion.
  r.Weight_gross = weightType == "B" ? *weight : *weight + *tara;
  return r;
}

common::Result<std::pair<uint32_t, std::string>> ScaleSchema::readScaleRaw() {
  if (ActualMode) {
    auto v = Client.ReadValue(Nodes.ActualWeightValue);
    if (!v) return common::Fail(v.error());
    const std::string* text = v->Get<std::string>();
    if (!text) return common::Fail(unexpectedType("ActualWeightValue", Nodes.ActualWeightValue, *v, "String"));
    // No handshake takes place in this mode, so there is no protocol number and 0 fills its place.
    return std::make_pair(uint32_t{0}, *text);
  }

  // Resetting first makes the node go through Nothing before New, even when an earlier request
  // left another value in it.
  if (auto w = Client.WriteValue(Nodes.RequestStatus, opcua::Variant(RequestStatusNothing)); !w) {
    return common::Fail(w.error());
  }
  if (Client.Context && !Client.Context->WaitFor(timing_.requestGap)) return common::Fail("request cancelled");
  auto w = Client.WriteValue(Nodes.RequestStatus, opcua::Variant(RequestStatusNew));
  if (!w) return common::Fail(w.error());
  // The call can succeed while the server refuses the value for this node; the refusal shows only
  // in the status code.
  if (w->code != opcua::kGood) return common::Fail("controlsystem did not accept requestStatus value");

  auto status = listenStatusResponse(Client, Nodes.RequestStatus, timing_);
  if (status.Err) return common::Fail(*status.Err);
  // Any other final status passes as success and leads on to the results.
  if (status.Status == RequestStatusRejected) {
    auto code = Client.ReadValue(Nodes.ErrorCode);  // the reason is best effort
    std::string text = code ? opcua::FormatVariant(*code) : "<nil>";
    return common::Fail(common::Errorf("controlsystem rejected request with error code {}", text));
  }

  // Read only after the final status; earlier, these nodes could still hold the previous weighing.
  auto weight = Client.ReadValue(Nodes.Weight);
  if (!weight) return common::Fail(weight.error());
  auto id = Client.ReadValue(Nodes.IdProtocol);
  if (!id) return common::Fail(id.error());
  const std::string* text = weight->Get<std::string>();
  if (!text) return common::Fail(unexpectedType("Weight", Nodes.Weight, *weight, "String"));
  const uint32_t* protocol = id->Get<uint32_t>();
  if (!protocol) return common::Fail(unexpectedType("IdProtocol", Nodes.IdProtocol, *id, "UInt32"));
  return std::make_pair(*protocol, *text);
}

common::Result<Scale_Type_SIWAREX> ScaleSchema::ReadScale() {
  auto raw = readScaleRaw();
  // Closed before the result is checked, so the connection also ends when the read failed.
  // Everything below works on the copied text.
  Client.Close();
  if (!raw) return common::Fail(raw.error());
  if (ActualMode) {
    auto value = ParseFloat(raw->second);
    if (!value) {
      logging::Log().Errorf("Error converting weight to float: {}", value.error().Text());
      return common::Fail(common::Errorf("invalid weight value: {}", raw->second));
    }
    Scale_Type_SIWAREX r;
    r.Timestamp = common::Now();
    r.Weight_gross = *value;
    // The node's text is a bare number without a unit: it is taken as kg and not converted, and
    // Tara keeps its default.
    r.Unit = "kg";
    return r;
  }
  auto r = parseScale(raw->first, raw->second);
  if (!r) return r;
  // Only the gross weight is converted; Tara stays in the unit of the record, which Unit no longer
  // names afterwards.
  auto [value, unit] = ConvertToSIUnitStrict(r->Weight_gross, r->Unit);
  r->Weight_gross = value;
  r->Unit = unit;
  return r;
}

common::Result<ScaleSchema> ConnectScale(const configs::OPCUAService& config, const Timing& t) {
  auto c = opcua::ConnectWithNodes<configs::SIWAREX_Nodes>(config, t.client, t.cert, "SIWAREX_Nodes");
  if (!c) return common::Fail(c.error());
  return ScaleSchema(std::move(c->first), std::move(c->second), config.ActualMode, t);
}

common::Result<std::string> ScaleService::Sample() {
  // Null when Config.Nodes holds another kind of node set, hence the tests before each use below.
  // Neither branch writes RequestStatus, so a check requests no new weighing.
  const auto* nodes = std::get_if<configs::SIWAREX_Nodes>(&Config.Nodes);
  if (Config.ActualMode) {
    return opcua::SampleNode(Config, Limits.client, Limits.cert, nodes ? nodes->ActualWeightValue : "",
                             "ActualWeightValue");
  }
  return opcua::SampleNode(Config, Limits.client, Limits.cert, nodes ? nodes->Weight : "", "Weight");
}

// Tests the TCP port only; a server that accepts the connection but refuses an OPC UA session
// still passes.
bool ScaleService::CheckConnection() { return ProbeTCP(Config.IpAddress, Config.Port, Limits.probe); }

common::Result<Reading> ScaleService::RequestValue() { return ReadOnce<Error>(ConnectScale(Config, Limits)); }

// Shortest text that reads back to the same number: 1200 -> "1200", 12.5 -> "12.5". The
// protocol number is the weighing's number.
common::Result<Measurement> ScaleService::Measure(const Reading& reading) const {
  return MeasureAs<Scale_Type_SIWAREX>(*this, reading, [](const Scale_Type_SIWAREX& r) {
    // The 32-bit unsigned protocol number fits the signed 64-bit seqNumber without loss.
    return Measurement{.weight = r.Weight_gross, .seqNumber = r.IdProtocol};
  });
}

}  // namespace scales::siwarex
