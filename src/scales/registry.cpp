/*
 * Chooses and builds the driver object for a configured scale. NewService looks up the record by
 * its identifier, while DriverFor takes a record directly; both end in driverFor, which selects by
 * record type. OPC UA records need a second choice by node set, made in nodeDriver. Unknown
 * identifiers and node sets come back as errors.
 */
#include "scales/registry.h"

#include <fmt/format.h>

#include "common/console.h"
#include "scales/ptm/ptm.h"
#include "scales/rhewa/rhewa.h"
#include "scales/siwarex/siwarex.h"
#include "scales/rlws/rlws.h"
#include "scales/systec_toledo/systec_toledo.h"
#include "scales/tcp.h"

namespace scales {

namespace {

// Only the two time-outs are carried over; other channel options keep their defaults.
opcua::ChannelOptions channelOptions(const OpcuaSettings& s) {
  opcua::ChannelOptions o;
  o.connectTimeout = s.connect;
  o.requestTimeout = s.request;
  return o;
}

// The type of nodes picks the driver, but the driver is built from service, so nodes should be the
// set of that same record.
common::Result<std::shared_ptr<Service>> nodeDriver(const configs::Nodes& nodes, const configs::OPCUAService& service,
                                                    const DriverSettings& t) {
  if (std::holds_alternative<configs::PTM_Nodes>(nodes)) {
    // probe is not set here, so the connection check keeps its default of one second.
    ptm::Timing pt;
    pt.client = channelOptions(t.opcua);
    pt.cert = t.opcua.cert;
    return std::make_shared<ptm::ScaleService>(service, std::move(pt));
  }
  if (std::holds_alternative<configs::SIWAREX_Nodes>(nodes)) {
    siwarex::Timing st;
    st.client = channelOptions(t.opcua);
    st.cert = t.opcua.cert;
    return std::make_shared<siwarex::ScaleService>(service, std::move(st));
  }
  return common::Fail(common::Errorf("unknown node type: {}", configs::TypeNameOf(nodes)));
}

common::Result<std::shared_ptr<Service>> driverFor(const configs::ServiceRecord& record, bool printNodes,
                                                   const DriverSettings& t) {
  // One overload per record type; std::visit does not compile if an alternative of ServiceRecord
  // has no matching one. The reference to t is good only during the visit.
  struct Pick {
    bool printNodes;
    const DriverSettings& t;
    common::Result<std::shared_ptr<Service>> operator()(const configs::SystecToledo& r) const {
      return std::make_shared<systec_toledo::ScaleService>(r, t);
    }
    common::Result<std::shared_ptr<Service>> operator()(const configs::RLWS& r) const {
      return std::make_shared<rlws::ScaleService>(r, t);
    }
    common::Result<std::shared_ptr<Service>> operator()(const configs::Rhewa& r) const {
      return std::make_shared<rhewa::ScaleService>(r, t);
    }
    common::Result<std::shared_ptr<Service>> operator()(const configs::OPCUAService& r) const {
      // Both paths reach nodeDriver; NewNodeService just prints the node set first.
      return printNodes ? NewNodeService(r.Nodes, r, t) : nodeDriver(r.Nodes, r, t);
    }
  };
  return std::visit(Pick{printNodes, t}, record);
}

}  // namespace

common::Result<std::shared_ptr<Service>> NewNodeService(const configs::Nodes& nodes, const configs::OPCUAService& service,
                                                        const DriverSettings& t) {
  // Printed before the driver is chosen, so the line appears even when the node type is then
  // refused.
  common::PrintLine(fmt::format("DEBUG: opcuaService.Nodes: {} (Type: {})\n", configs::FormatNodesWithType(nodes),
                        configs::TypeNameOf(nodes)));
  return nodeDriver(nodes, service, t);
}

common::Result<std::shared_ptr<Service>> NewService(const std::string& serviceId, const DriverSettings& t) {
  auto rec = configs::GetServiceByIdentifier(serviceId);
  // Keeps the lookup error as the cause and repeats its text in the message.
  if (!rec) return common::Fail(common::Error::Wrapped("unknown service type " + rec.error().Text(), rec.error()));
  return driverFor(*rec, true, t);
}

common::Result<std::shared_ptr<Service>> DriverFor(const configs::ServiceRecord& record, const DriverSettings& t) {
  return driverFor(record, false, t);
}

}  // namespace scales
