#include "scales/registry.h"

#include <fmt/format.h>

#include "scales/ptm/ptm.h"
#include "scales/rhewa/rhewa.h"
#include "scales/siwarex/siwarex.h"
#include "scales/rlws/rlws.h"
#include "scales/systec_toledo/systec_toledo.h"
#include "scales/tcp.h"

namespace scales {

namespace {

// --- OPC UA drivers: each node set's driver is made here ---

common::Result<std::shared_ptr<Service>> ptmDriver(const configs::OPCUAService& service) {
  return std::make_shared<ptm::ScaleService>(service);
}

common::Result<std::shared_ptr<Service>> siwarexDriver(const configs::OPCUAService& service) {
  return std::make_shared<siwarex::ScaleService>(service);
}

}  // namespace

common::Result<std::shared_ptr<Service>> NodeDispatcher(const configs::Nodes& nodes, const configs::OPCUAService& service) {
  PrintLine(fmt::format("DEBUG: opcuaService.Nodes: {} (Type: {})\n", configs::FormatNodesWithType(nodes),
                        configs::TypeNameOf(nodes)));
  if (std::holds_alternative<configs::PTM_Nodes>(nodes)) return ptmDriver(service);
  if (std::holds_alternative<configs::SIWAREX_Nodes>(nodes)) return siwarexDriver(service);
  return common::Fail(common::Errorf("unknown node type: {}", configs::TypeNameOf(nodes)));
}

common::Result<std::shared_ptr<Service>> Dispatcher(const std::string& serviceId) {
  auto rec = configs::GetServiceByIdentifier(serviceId);
  if (!rec) return common::Fail(common::Error::Wrapped("unknown service type " + rec.error().Text(), rec.error()));
  struct Pick {
    common::Result<std::shared_ptr<Service>> operator()(const configs::SystecToledo& r) const {
      return std::make_shared<systec_toledo::ScaleService>(r);
    }
    common::Result<std::shared_ptr<Service>> operator()(const configs::RLWS& r) const {
      return std::make_shared<rlws::ScaleService>(r);
    }
    common::Result<std::shared_ptr<Service>> operator()(const configs::Rhewa& r) const {
      return std::make_shared<rhewa::ScaleService>(r);
    }
    common::Result<std::shared_ptr<Service>> operator()(const configs::OPCUAService& r) const {
      return NodeDispatcher(r.Nodes, r);
    }
  };
  return std::visit(Pick{}, *rec);
}

}  // namespace scales
