#pragma once
// The CaptureProcess request: read the named scale, number the measurement by a sequence row
// where the scale has no sequence number of its own, answer it as sampled values.
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/time_text.h"
#include "messages/core/records.h"
#include "messages/types/types.h"
#include "scales/service.h"
#include "store/weighings.h"

namespace gateway {

using ProcessValue = pakto10::types::ProcessValue;

// The camera step of a capture: returns the ULID of the camera weighing it recorded, an
// empty ULID for a service without cameras, or an error.
using CameraCaptureFunc =
    std::function<common::Result<std::string>(const scales::Service& service, const std::string& serviceId,
                                              const scales::Measurement& measurement, common::SysTime requestTime)>;

// Everything a capture needs besides the request.
struct CaptureDeps {
  // The table of sequence rows; default: "weighings" on the process database.
  store::Weighings weighings{"weighings"};
  // Limits of the drivers the registry makes.
  scales::DriverSettings scaleDrivers;
  // The service lookup; default: the registry.
  std::function<common::Result<std::shared_ptr<scales::Service>>(const std::string&)> dispatcher;
  // The camera step; empty: none (the handler plugs in the camera capture).
  CameraCaptureFunc captureCameraArtifacts;
};

// Handles one request; every failure is expressed by the confirmation's status.
pakto10::core::CaptureProcessConfirmation OnCaptureProcess(const pakto10::core::CaptureProcessRequest& request,
                                                           const CaptureDeps& deps);

// The process value in the structure notation of the debug line.
std::string FormatProcessValue(const ProcessValue& value);

}  // namespace gateway
