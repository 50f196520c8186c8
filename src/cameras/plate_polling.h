#pragma once
// The licence-plate sequence of one camera for one weighing: zoom in, poll the camera's
// plate events around the weighing, store them, restore the zoom.
#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/time_text.h"
#include "configs/service_config.h"

namespace cameras {

common::Status captureLicensePlateSequence(const common::ContextPtr& ctx,
                                           std::shared_ptr<const common::http::Client> client,
                                           const configs::CameraConfig& cam, const std::string& serviceId,
                                           common::SysTime baseTime, std::chrono::nanoseconds windowBefore,
                                           std::chrono::nanoseconds windowAfter);

}  // namespace cameras
