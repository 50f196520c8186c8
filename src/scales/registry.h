#pragma once
// Service identifier -> ready-to-use driver object, by the kind of its configuration record.
#include <memory>
#include <string>

#include "common/error.h"
#include "configs/service_config.h"
#include "scales/service.h"

namespace scales {

// A fresh driver object for the configured service; each call makes a new one. The drivers
// wait as long as t allows; the OPC UA drivers take their limits and certificate from t.opcua.
common::Result<std::shared_ptr<Service>> NewService(const std::string& serviceId, const DriverSettings& t = {});

// The driver of a configuration record, without the lookup and without the node-set line.
common::Result<std::shared_ptr<Service>> DriverFor(const configs::ServiceRecord& record, const DriverSettings& t = {});

// The OPC UA driver for the record's node set.
common::Result<std::shared_ptr<Service>> NewNodeService(const configs::Nodes& nodes, const configs::OPCUAService& service,
                                                        const DriverSettings& t = {});

}  // namespace scales
