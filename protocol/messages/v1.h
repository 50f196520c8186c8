#pragma once
// The handler interfaces of the gateway endpoint, one per profile. Each operation
// gets the decoded request and returns a confirmation, nothing (nullptr) or a
// failure; the endpoint turns that into a call result or a call error.
#include <memory>

#include "records/error.h"
#include "messages/core/core.h"
#include "messages/firmware/firmware.h"
#include "messages/remotetrigger/remotetrigger.h"

namespace pakto10 {

template <class T>
using Reply = pakto::Result<std::shared_ptr<T>>;

}  // namespace pakto10

namespace pakto10::core {

class QelvoGatewayHandler {
 public:
  virtual ~QelvoGatewayHandler() = default;
  virtual Reply<CaptureProcessConfirmation> OnCaptureProcess(const CaptureProcessRequest& request) = 0;
  virtual Reply<ChangeConfigurationConfirmation> OnChangeConfiguration(const ChangeConfigurationRequest& request) = 0;
  virtual Reply<ClearCacheConfirmation> OnClearCache(const ClearCacheRequest& request) = 0;
  virtual Reply<DataTransferConfirmation> OnDataTransfer(const DataTransferRequest& request) = 0;
  virtual Reply<GetConfigurationConfirmation> OnGetConfiguration(const GetConfigurationRequest& request) = 0;
  virtual Reply<ResetConfirmation> OnReset(const ResetRequest& request) = 0;
};

}  // namespace pakto10::core

namespace pakto10::firmware {

class QelvoGatewayHandler {
 public:
  virtual ~QelvoGatewayHandler() = default;
  virtual Reply<GetDiagnosticsConfirmation> OnGetDiagnostics(const GetDiagnosticsRequest& request) = 0;
  virtual Reply<UpdateFirmwareConfirmation> OnUpdateFirmware(const UpdateFirmwareRequest& request) = 0;
};

}  // namespace pakto10::firmware

namespace pakto10::remotetrigger {

class QelvoGatewayHandler {
 public:
  virtual ~QelvoGatewayHandler() = default;
  virtual Reply<TriggerMessageConfirmation> OnTriggerMessage(const TriggerMessageRequest& request) = 0;
};

}  // namespace pakto10::remotetrigger
