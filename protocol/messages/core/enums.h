/*
 * Holds the texts that the status, type and error fields of the Core records may carry, as C
 * strings beside a std::string alias for each group. The aliases are one and the same type to the
 * compiler, so nothing stops a value of one group from being stored in a field of another. Only
 * the rules tell the groups apart, when a record is validated.
 */
#pragma once
// Enumerations of the Core profile; each is checked by the named rule noted.
#include <string>

namespace pakto10::core {

using RegistrationStatus = std::string;  // registrationStatus16
// Compare a field with a constant, as in Status == RegistrationStatusAccepted, which compares
// text; two constants compared with each other would compare pointers.
inline constexpr const char* RegistrationStatusAccepted = "Accepted";
inline constexpr const char* RegistrationStatusPending = "Pending";
inline constexpr const char* RegistrationStatusRejected = "Rejected";

using CaptureProcessStatus = std::string;  // captureProcessStatus
inline constexpr const char* CaptureProcessStatusAccepted = "Accepted";
inline constexpr const char* CaptureProcessStatusRejected = "Rejected";
inline constexpr const char* CaptureProcessStatusPending = "Pending";
inline constexpr const char* CaptureProcessStatusInProgress = "InProgress";
inline constexpr const char* CaptureProcessStatusOnHold = "OnHold";
inline constexpr const char* CaptureProcessStatusCompleted = "Completed";
inline constexpr const char* CaptureProcessStatusCancelled = "Cancelled";
inline constexpr const char* CaptureProcessStatusError = "Error";

using ConfigurationStatus = std::string;  // configurationStatus
inline constexpr const char* ConfigurationStatusAccepted = "Accepted";
inline constexpr const char* ConfigurationStatusRejected = "Rejected";
inline constexpr const char* ConfigurationStatusRebootRequired = "RebootRequired";
inline constexpr const char* ConfigurationStatusNotSupported = "NotSupported";

using ClearCacheStatus = std::string;  // cacheStatus16
// The same two texts as the reset status, but under a rule name of its own, so either list can
// grow without the other.
inline constexpr const char* ClearCacheStatusAccepted = "Accepted";
inline constexpr const char* ClearCacheStatusRejected = "Rejected";

using DataTransferStatus = std::string;  // dataTransferStatus16
inline constexpr const char* DataTransferStatusAccepted = "Accepted";
inline constexpr const char* DataTransferStatusRejected = "Rejected";
inline constexpr const char* DataTransferStatusUnknownMessageId = "UnknownMessageId";
inline constexpr const char* DataTransferStatusUnknownVendorId = "UnknownVendorId";

using ResetType = std::string;  // resetType16
inline constexpr const char* ResetTypeHard = "Hard";
inline constexpr const char* ResetTypeSoft = "Soft";

using ResetStatus = std::string;  // resetStatus16
inline constexpr const char* ResetStatusAccepted = "Accepted";
inline constexpr const char* ResetStatusRejected = "Rejected";

using QelvoGatewayStatus = std::string;  // qelvoGatewayStatus
inline constexpr const char* QelvoGatewayStatusAvailable = "Available";
inline constexpr const char* QelvoGatewayStatusPreparing = "Preparing";
inline constexpr const char* QelvoGatewayStatusFinishing = "Finishing";
inline constexpr const char* QelvoGatewayStatusFaulted = "Faulted";

using QelvoGatewayErrorCode = std::string;  // qelvoGatewayErrorCode
// StatusNotificationRequest requires an error code, so a report without an error still has to
// carry this text.
inline constexpr const char* QelvoGatewayErrorCodeNoError = "NoError";
inline constexpr const char* QelvoGatewayErrorCodeServiceConnectionFailure = "ServiceConnectionFailure";

// Registers the rules above on the shared validator, once.
void RegisterValidations();

}  // namespace pakto10::core
