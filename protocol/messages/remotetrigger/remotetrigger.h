/*
 * Declares the request and confirmation of TriggerMessage and the feature that ties the two types
 * together. Enumerated values are plain strings, checked at run time by the rules that
 * RegisterValidations() installs. Request, confirmation and feature return the same feature name,
 * and the gateway looks up a request's profile by that name before sending it.
 */
#pragma once
// The RemoteTrigger profile: enumerations, records, feature.
#include <optional>
#include <string>
#include <string_view>

#include "records/feature.h"
#include "records/record.h"

namespace pakto10::remotetrigger {

inline constexpr const char* ProfileName = "RemoteTrigger";

inline constexpr const char* TriggerMessageFeatureName = "TriggerMessage";

using MessageTrigger = std::string;  // messageTrigger16
// A value added here must also go into the messageTrigger16 list in RegisterValidations(); the
// type is an alias of std::string, so the compiler does not notice a value the rule lacks.
inline constexpr const char* MessageTriggerBootNotification = "BootNotification";
inline constexpr const char* MessageTriggerDiagnosticsStatusNotification = "DiagnosticsStatusNotification";
inline constexpr const char* MessageTriggerFirmwareStatusNotification = "FirmwareStatusNotification";
inline constexpr const char* MessageTriggerHeartbeat = "Heartbeat";
inline constexpr const char* MessageTriggerMeterValues = "MeterValues";
inline constexpr const char* MessageTriggerStatusNotification = "StatusNotification";

using TriggerMessageStatus = std::string;  // triggerMessageStatus16
inline constexpr const char* TriggerMessageStatusAccepted = "Accepted";
inline constexpr const char* TriggerMessageStatusRejected = "Rejected";
inline constexpr const char* TriggerMessageStatusNotImplemented = "NotImplemented";

// Registers the rules above on the shared validator, once.
void RegisterValidations();

struct TriggerMessageRequest final : pakto::RecordOf<TriggerMessageRequest, pakto::Request> {
  MessageTrigger RequestedMessage;
  // Optional so that an absent connector differs from connector 0, which the rule gte=0 accepts.
  std::optional<int> ConnectorId;

  std::string_view GetFeatureName() const override { return TriggerMessageFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct TriggerMessageConfirmation final : pakto::RecordOf<TriggerMessageConfirmation, pakto::Response> {
  TriggerMessageStatus Status;

  std::string_view GetFeatureName() const override { return TriggerMessageFeatureName; }
  static const pakto::RecordType& Descriptor();
};

class TriggerMessageFeature final : public pakto::FeatureOf<TriggerMessageRequest, TriggerMessageConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return TriggerMessageFeatureName; }
};

// Built once: TriggerMessage.
const pakto::Profile& Profile();

}  // namespace pakto10::remotetrigger
