/*
 * Describes the TriggerMessage request and confirmation as JSON records with their field checks.
 * Each Descriptor() registers the two enumeration rules before it declares its record, because the
 * field rules refer to them by name. Profile() wraps the feature for the profile list given to the
 * gateway's client.
 */
#include "messages/remotetrigger/remotetrigger.h"

#include <memory>
#include <mutex>

namespace pakto10::remotetrigger {

void RegisterValidations() {
  static std::once_flag once;
  // Both descriptors come through here, possibly from different threads; call_once lets one run
  // the lambda while the others wait for it to finish.
  std::call_once(once, [] {
    pakto::RegisterEnumeration(
        "messageTrigger16",
        {MessageTriggerBootNotification, MessageTriggerDiagnosticsStatusNotification,
         MessageTriggerFirmwareStatusNotification, MessageTriggerHeartbeat, MessageTriggerMeterValues,
         MessageTriggerStatusNotification});
    pakto::RegisterEnumeration("triggerMessageStatus16", {TriggerMessageStatusAccepted, TriggerMessageStatusRejected,
                                                          TriggerMessageStatusNotImplemented});
  });
}

const pakto::RecordType& TriggerMessageRequest::Descriptor() {
  using R = TriggerMessageRequest;
  static const auto t = [] {
    RegisterValidations();
    return pakto::DeclareRecord<R>(
        "TriggerMessageRequest",
        PAKTO_FIELD(R, RequestedMessage, "requestedMessage", pakto::Always, "required,messageTrigger16"),
        PAKTO_FIELD(R, ConnectorId, "connectorId", pakto::IfSet, "omitempty,gte=0"));
  }();
  return t;
}

const pakto::RecordType& TriggerMessageConfirmation::Descriptor() {
  using R = TriggerMessageConfirmation;
  static const auto t = [] {
    RegisterValidations();
    return pakto::DeclareRecord<R>("TriggerMessageConfirmation",
                                   PAKTO_FIELD(R, Status, "status", pakto::Always, "required,triggerMessageStatus16"));
  }();
  return t;
}

const pakto::Profile& Profile() {
  // A function-local static is built on first use, thread-safely, and the returned reference stays
  // valid afterwards.
  static const pakto::Profile p = pakto::NewProfile(ProfileName, {std::make_shared<TriggerMessageFeature>()});
  return p;
}

}  // namespace pakto10::remotetrigger
