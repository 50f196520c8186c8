#pragma once
// The three profiles of protocol version 1.0, in lookup order.
#include <vector>

#include "records/feature.h"

namespace pakto10 {

// Core, FirmwareManagement, RemoteTrigger.
std::vector<pakto::Profile> Profiles();

}  // namespace pakto10
