/*
 * Ties each rule name to the list of texts it accepts, so that record fields can name a rule
 * instead of repeating its values. The record declarations call this before they use a rule, and
 * the names here must match the ones in their field rules letter for letter.
 */
#include "messages/core/enums.h"

#include <mutex>

#include "records/validation.h"

namespace pakto10::core {

void RegisterValidations() {
  static std::once_flag once;
  // Each record declaration comes through here, so the flag lets the first caller do the work;
  // callers on other threads wait until it has finished.
  std::call_once(once, [] {
    pakto::RegisterEnumeration("registrationStatus16",
                               {RegistrationStatusAccepted, RegistrationStatusPending, RegistrationStatusRejected});
    // A constant added to the header has to be added to its list here too, or the rule will not
    // know it.
    pakto::RegisterEnumeration(
        "captureProcessStatus",
        {CaptureProcessStatusAccepted, CaptureProcessStatusRejected, CaptureProcessStatusPending,
         CaptureProcessStatusInProgress, CaptureProcessStatusOnHold, CaptureProcessStatusCompleted,
         CaptureProcessStatusCancelled, CaptureProcessStatusError});
    pakto::RegisterEnumeration("configurationStatus",
                               {ConfigurationStatusAccepted, ConfigurationStatusRejected,
                                ConfigurationStatusRebootRequired, ConfigurationStatusNotSupported});
    pakto::RegisterEnumeration("cacheStatus16", {ClearCacheStatusAccepted, ClearCacheStatusRejected});
    pakto::RegisterEnumeration("dataTransferStatus16",
                               {DataTransferStatusAccepted, DataTransferStatusRejected,
                                DataTransferStatusUnknownMessageId, DataTransferStatusUnknownVendorId});
    pakto::RegisterEnumeration("resetType16", {ResetTypeHard, ResetTypeSoft});
    pakto::RegisterEnumeration("resetStatus16", {ResetStatusAccepted, ResetStatusRejected});
    pakto::RegisterEnumeration("qelvoGatewayStatus", {QelvoGatewayStatusAvailable, QelvoGatewayStatusPreparing,
                                                      QelvoGatewayStatusFinishing, QelvoGatewayStatusFaulted});
    pakto::RegisterEnumeration("qelvoGatewayErrorCode",
                               {QelvoGatewayErrorCodeNoError, QelvoGatewayErrorCodeServiceConnectionFailure});
  });
}

}  // namespace pakto10::core
