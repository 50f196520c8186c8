/*
 * Describes each Core record as a table of fields: the member, its JSON name, when it is written
 * and the rules its value must meet. Each Descriptor() builds its table on the first call and
 * returns a reference to the same one afterwards. They all go through declare(), which registers
 * the rule names before the field rules that use them. HeartbeatConfirmation alone adds a check in
 * code on top of its rules.
 */
#include "messages/core/records.h"

namespace pakto10::core {

using pakto::Always;
using pakto::IfSet;

// Every declaration registers the namespace's rules first, so rule names resolve.
template <class R, class... F>
pakto::RecordType declare(std::string name, F... fields) {
  // Reached once for each record type; after the first time the once flag turns this call into a
  // no-op.
  RegisterValidations();
  types::RegisterValidations();
  return pakto::DeclareRecord<R>(std::move(name), std::move(fields)...);
}

const pakto::RecordType& BootNotificationRequest::Descriptor() {
  using R = BootNotificationRequest;
  // Neither field is demanded, only capped: a firmware version of 10 letters passes and one of 11
  // fails.
  static const auto t = declare<R>("BootNotificationRequest",
                                   PAKTO_FIELD(R, QelvoGatewayModel, "qelvoGatewayModel", IfSet, "max=64"),
                                   PAKTO_FIELD(R, FirmwareVersion, "firmwareVersion", IfSet, "max=10"));
  return t;
}

const pakto::RecordType& BootNotificationConfirmation::Descriptor() {
  using R = BootNotificationConfirmation;
  // Interval has a lower bound but no "required", so 0 passes and -1 fails. Status has to meet
  // both of its rules: be present and be one of the three registration texts.
  static const auto t = declare<R>("BootNotificationConfirmation",
                                   PAKTO_FIELD(R, CurrentTime, "currentTime", Always, "required"),
                                   PAKTO_FIELD(R, Interval, "interval", Always, "gte=0"),
                                   PAKTO_FIELD(R, Status, "status", Always, "required,registrationStatus16"));
  return t;
}

const pakto::RecordType& HeartbeatRequest::Descriptor() {
  static const auto t = declare<HeartbeatRequest>("HeartbeatRequest");
  return t;
}

const pakto::RecordType& HeartbeatConfirmation::Descriptor() {
  using R = HeartbeatConfirmation;
  // Built in a lambda called on the spot, because SetRecordRule has to change the record type
  // while the static is const; the inner t is the one being changed.
  static const auto t = [] {
    auto t = declare<R>("HeartbeatConfirmation", PAKTO_FIELD(R, CurrentTime, "currentTime", Always, "required"));
    // The rule gets an untyped pointer, so it may only be run on a HeartbeatConfirmation, the type
    // the cast assumes.
    t.SetRecordRule([](const void* rec, pakto::ValidationContext& ctx) {
      const auto& c = *static_cast<const R*>(rec);
      // A missing time is left to the field's own "required" rule, so it is not reported twice;
      // this test is for a time that is present but zero.
      if (c.CurrentTime && c.CurrentTime->IsZero()) {
        pakto::ValueView v;
        // The optional does hold a value, so the view is marked as not empty, while the rule name
        // "required" makes the failure read like that of a missing time.
        v.empty = false;
        ctx.Report("CurrentTime", -1, "required", "", v);
      }
    });
    return t;
  }();
  return t;
}

const pakto::RecordType& StatusNotificationRequest::Descriptor() {
  using R = StatusNotificationRequest;
  // ServiceId has no rule, so validation lets an empty one through, unlike in
  // CaptureProcessRequest. ErrorCode and Status are demanded and limited to their lists.
  static const auto t = declare<R>(
      "StatusNotificationRequest", PAKTO_FIELD(R, ServiceId, "serviceId", Always, ""),
      PAKTO_FIELD(R, ErrorCode, "errorCode", Always, "required,qelvoGatewayErrorCode"),
      PAKTO_FIELD(R, Info, "info", IfSet, "max=50"),
      PAKTO_FIELD(R, Status, "status", Always, "required,qelvoGatewayStatus"),
      PAKTO_FIELD(R, Timestamp, "timestamp", IfSet, "omitempty"),
      PAKTO_FIELD(R, VendorId, "vendorId", IfSet, "max=255"),
      PAKTO_FIELD(R, VendorErrorCode, "vendorErrorCode", IfSet, "max=50"));
  return t;
}

const pakto::RecordType& StatusNotificationConfirmation::Descriptor() {
  static const auto t = declare<StatusNotificationConfirmation>("StatusNotificationConfirmation");
  return t;
}

const pakto::RecordType& MeterValuesRequest::Descriptor() {
  using R = MeterValuesRequest;
  // An absent MeterValue list and an empty one both fail, and "dive" carries the check on into
  // each element. ConnectorId may be 0 but not negative.
  static const auto t = declare<R>("MeterValuesRequest", PAKTO_FIELD(R, ConnectorId, "connectorId", Always, "gte=0"),
                                   PAKTO_FIELD(R, TransactionId, "transactionId", IfSet, ""),
                                   PAKTO_FIELD(R, MeterValue, "meterValue", Always, "required,min=1,dive"));
  return t;
}

const pakto::RecordType& MeterValuesConfirmation::Descriptor() {
  static const auto t = declare<MeterValuesConfirmation>("MeterValuesConfirmation");
  return t;
}

const pakto::RecordType& DataTransferRequest::Descriptor() {
  using R = DataTransferRequest;
  static const auto t = declare<R>("DataTransferRequest",
                                   PAKTO_FIELD(R, VendorId, "vendorId", Always, "required,max=255"),
                                   PAKTO_FIELD(R, MessageId, "messageId", IfSet, "max=50"),
                                   PAKTO_FIELD(R, Data, "data", IfSet, ""));
  return t;
}

const pakto::RecordType& DataTransferConfirmation::Descriptor() {
  using R = DataTransferConfirmation;
  // Data has an empty rule string because it may be any JSON value; only Status is checked.
  static const auto t = declare<R>("DataTransferConfirmation",
                                   PAKTO_FIELD(R, Status, "status", Always, "required,dataTransferStatus16"),
                                   PAKTO_FIELD(R, Data, "data", IfSet, ""));
  return t;
}

const pakto::RecordType& CaptureProcessRequest::Descriptor() {
  using R = CaptureProcessRequest;
  static const auto t = declare<R>("CaptureProcessRequest",
                                   PAKTO_FIELD(R, ServiceId, "serviceId", Always, "required,max=36"),
                                   PAKTO_FIELD(R, DatapointIds, "datapointIds", IfSet, ""));
  return t;
}

const pakto::RecordType& CaptureProcessConfirmation::Descriptor() {
  using R = CaptureProcessConfirmation;
  // ProcessValue has neither "required" nor "dive", which is why an absent list passes and the
  // elements go unchecked.
  static const auto t = declare<R>("CaptureProcessConfirmation",
                                   PAKTO_FIELD(R, Status, "status", Always, "required,captureProcessStatus"),
                                   PAKTO_FIELD(R, ProcessValue, "processValue", Always, ""));
  return t;
}

const pakto::RecordType& GetConfigurationRequest::Descriptor() {
  using R = GetConfigurationRequest;
  // Order matters in the rule string: what stands before "dive" is about the list, what follows it
  // is about each key. A list with "A" twice fails "unique", and a key of 51 letters fails
  // "max=50".
  static const auto t =
      declare<R>("GetConfigurationRequest", PAKTO_FIELD(R, Key, "key", IfSet, "omitempty,unique,dive,max=50"));
  return t;
}

const pakto::RecordType& ConfigurationKey::Descriptor() {
  using R = ConfigurationKey;
  // Value is capped at 2000 here but at 500 in ChangeConfigurationRequest, so a value of 600
  // letters can be reported and yet not be set by a request.
  static const auto t = declare<R>("ConfigurationKey", PAKTO_FIELD(R, Key, "key", Always, "required,max=50"),
                                   PAKTO_FIELD(R, Readonly, "readonly", Always, ""),
                                   PAKTO_FIELD(R, Value, "value", IfSet, "omitempty,max=2000"));
  return t;
}

const pakto::RecordType& GetConfigurationConfirmation::Descriptor() {
  using R = GetConfigurationConfirmation;
  static const auto t = declare<R>("GetConfigurationConfirmation",
                                   PAKTO_FIELD(R, ConfigurationKey, "configurationKey", IfSet, "omitempty,dive"),
                                   PAKTO_FIELD(R, UnknownKey, "unknownKey", IfSet, "omitempty,dive,max=50"));
  return t;
}

const pakto::RecordType& ChangeConfigurationRequest::Descriptor() {
  using R = ChangeConfigurationRequest;
  // The limit of 50 on a key is repeated in the configuration records above, so a change here has
  // to be made there too.
  static const auto t = declare<R>("ChangeConfigurationRequest", PAKTO_FIELD(R, Key, "key", Always, "required,max=50"),
                                   PAKTO_FIELD(R, Value, "value", Always, "required,max=500"));
  return t;
}

const pakto::RecordType& ChangeConfigurationConfirmation::Descriptor() {
  using R = ChangeConfigurationConfirmation;
  static const auto t = declare<R>("ChangeConfigurationConfirmation",
                                   PAKTO_FIELD(R, Status, "status", Always, "required,configurationStatus"));
  return t;
}

const pakto::RecordType& ClearCacheRequest::Descriptor() {
  static const auto t = declare<ClearCacheRequest>("ClearCacheRequest");
  return t;
}

const pakto::RecordType& ClearCacheConfirmation::Descriptor() {
  using R = ClearCacheConfirmation;
  // The rule is called cacheStatus16, not after the ClearCacheStatus alias, so take the name from
  // enums.h rather than from the type.
  static const auto t =
      declare<R>("ClearCacheConfirmation", PAKTO_FIELD(R, Status, "status", Always, "required,cacheStatus16"));
  return t;
}

const pakto::RecordType& ResetRequest::Descriptor() {
  using R = ResetRequest;
  static const auto t = declare<R>("ResetRequest", PAKTO_FIELD(R, Type, "type", Always, "required,resetType16"));
  return t;
}

const pakto::RecordType& ResetConfirmation::Descriptor() {
  using R = ResetConfirmation;
  // Type and status have separate rules, so a reset type such as "Hard" fails here although both
  // members are plain strings.
  static const auto t =
      declare<R>("ResetConfirmation", PAKTO_FIELD(R, Status, "status", Always, "required,resetStatus16"));
  return t;
}

}  // namespace pakto10::core
