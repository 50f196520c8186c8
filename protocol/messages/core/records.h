/*
 * Defines the messages of the Core profile as structs with public members, in pairs: a request and
 * the confirmation that answers it return the same feature name. Which members are demanded, how
 * long they may be and when they are written is set in the Descriptor() tables in records.cpp, not
 * here. Filling a struct checks nothing, so a wrong value shows up only when the record is
 * validated. A member added here needs an entry in its table as well.
 */
#pragma once
// Request and confirmation records of the Core profile.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/feature.h"
#include "records/record.h"
#include "messages/core/enums.h"
#include "messages/types/datetime.h"
#include "messages/types/types.h"

namespace pakto10::core {

// One constant per pair, shared by the feature class and both records, so that a name is changed
// in one place.
inline constexpr const char* BootNotificationFeatureName = "BootNotification";
inline constexpr const char* ChangeConfigurationFeatureName = "ChangeConfiguration";
inline constexpr const char* ClearCacheFeatureName = "ClearCache";
inline constexpr const char* DataTransferFeatureName = "DataTransfer";
inline constexpr const char* GetConfigurationFeatureName = "GetConfiguration";
inline constexpr const char* HeartbeatFeatureName = "Heartbeat";
inline constexpr const char* MeterValuesFeatureName = "MeterValues";
inline constexpr const char* CaptureProcessFeatureName = "CaptureProcess";
inline constexpr const char* StatusNotificationFeatureName = "StatusNotification";
inline constexpr const char* ResetFeatureName = "Reset";

// The record passes itself as Self, so the shared base knows the concrete type; the second
// argument marks it as a request.
template <class Self>
using RequestRecord = pakto::RecordOf<Self, pakto::Request>;
// The same scheme for answers, which are a pakto::Response, the type that queued callbacks
// receive.
template <class Self>
using ConfirmationRecord = pakto::RecordOf<Self, pakto::Response>;

struct BootNotificationRequest final : RequestRecord<BootNotificationRequest> {
  // In a plain string a missing text and an empty one look the same to code that reads the record;
  // an optional member keeps them apart.
  std::string QelvoGatewayModel;
  std::string FirmwareVersion;

  std::string_view GetFeatureName() const override { return BootNotificationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct BootNotificationConfirmation final : ConfirmationRecord<BootNotificationConfirmation> {
  // Optional, so that an answer without a time can be held and then fail the "required" rule
  // instead of passing with a default time.
  std::optional<types::DateTime> CurrentTime;
  int Interval = 0;  // seconds
  RegistrationStatus Status;

  std::string_view GetFeatureName() const override { return BootNotificationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

// Carries no data; the type itself is the message.
struct HeartbeatRequest final : RequestRecord<HeartbeatRequest> {
  std::string_view GetFeatureName() const override { return HeartbeatFeatureName; }
  static const pakto::RecordType& Descriptor();
};

// A present CurrentTime equal to the zero time fails as if it were missing.
struct HeartbeatConfirmation final : ConfirmationRecord<HeartbeatConfirmation> {
  std::optional<types::DateTime> CurrentTime;

  std::string_view GetFeatureName() const override { return HeartbeatFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct StatusNotificationRequest final : RequestRecord<StatusNotificationRequest> {
  std::string ServiceId;
  QelvoGatewayErrorCode ErrorCode;
  std::string Info;
  QelvoGatewayStatus Status;
  // The only optional member here: a report may leave out its time, and the table sets no rule
  // that demands one.
  std::optional<types::DateTime> Timestamp;
  std::string VendorId;
  std::string VendorErrorCode;

  std::string_view GetFeatureName() const override { return StatusNotificationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct StatusNotificationConfirmation final : ConfirmationRecord<StatusNotificationConfirmation> {
  std::string_view GetFeatureName() const override { return StatusNotificationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct MeterValuesRequest final : RequestRecord<MeterValuesRequest> {
  int ConnectorId = 0;
  // Optional because 0 is a value like any other for an int: no transaction and transaction 0 stay
  // distinct.
  std::optional<int> TransactionId;
  // The optional keeps an absent list apart from an empty one, though validation refuses both. The
  // element type is written with types:: because the member has the same name.
  std::optional<std::vector<types::MeterValue>> MeterValue;

  std::string_view GetFeatureName() const override { return MeterValuesFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct MeterValuesConfirmation final : ConfirmationRecord<MeterValuesConfirmation> {
  std::string_view GetFeatureName() const override { return MeterValuesFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct DataTransferRequest final : RequestRecord<DataTransferRequest> {
  std::string VendorId;
  std::string MessageId;
  nlohmann::json Data;  // any JSON value; null when absent

  std::string_view GetFeatureName() const override { return DataTransferFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct DataTransferConfirmation final : ConfirmationRecord<DataTransferConfirmation> {
  // Starts out as an empty text, which is none of the four listed values, so whoever builds the
  // answer has to set it.
  DataTransferStatus Status;
  nlohmann::json Data;  // any JSON value; null when absent

  std::string_view GetFeatureName() const override { return DataTransferFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct CaptureProcessRequest final : RequestRecord<CaptureProcessRequest> {
  std::string ServiceId;
  // A plain vector, so a request without a list and one with an empty list look the same here,
  // unlike ProcessValue in the confirmation.
  std::vector<std::string> DatapointIds;

  std::string_view GetFeatureName() const override { return CaptureProcessFeatureName; }
  static const pakto::RecordType& Descriptor();
};

// ProcessValue is written always: absent as null, present as a list. Its elements are
// not validated.
struct CaptureProcessConfirmation final : ConfirmationRecord<CaptureProcessConfirmation> {
  CaptureProcessStatus Status;
  std::optional<std::vector<types::ProcessValue>> ProcessValue;

  std::string_view GetFeatureName() const override { return CaptureProcessFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct GetConfigurationRequest final : RequestRecord<GetConfigurationRequest> {
  std::vector<std::string> Key;

  std::string_view GetFeatureName() const override { return GetConfigurationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

// One key of the gateway's configuration table.
struct ConfigurationKey {
  // An element of GetConfigurationConfirmation rather than a message, so it has no base and no
  // feature name, only a descriptor. Without a base or virtual functions it stays an aggregate and
  // can be written as {"Key", true, "Value"}, which makes the order of its members part of its
  // use.
  std::string Key{};
  bool Readonly = false;
  // A key without a value and a key whose value is an empty text are different states.
  std::optional<std::string> Value{};

  static const pakto::RecordType& Descriptor();
};

struct GetConfigurationConfirmation final : ConfirmationRecord<GetConfigurationConfirmation> {
  // Inside this struct the member takes over the name of the type, hence core::ConfigurationKey
  // for the element.
  std::vector<core::ConfigurationKey> ConfigurationKey;
  std::vector<std::string> UnknownKey;

  std::string_view GetFeatureName() const override { return GetConfigurationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct ChangeConfigurationRequest final : RequestRecord<ChangeConfigurationRequest> {
  std::string Key;
  // Text only, so a number or a flag has to be turned into text before it is stored here.
  std::string Value;

  std::string_view GetFeatureName() const override { return ChangeConfigurationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct ChangeConfigurationConfirmation final : ConfirmationRecord<ChangeConfigurationConfirmation> {
  // The answer may also be RebootRequired or NotSupported, so code that tests only for Accepted
  // treats RebootRequired like a refusal.
  ConfigurationStatus Status;

  std::string_view GetFeatureName() const override { return ChangeConfigurationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct ClearCacheRequest final : RequestRecord<ClearCacheRequest> {
  std::string_view GetFeatureName() const override { return ClearCacheFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct ClearCacheConfirmation final : ConfirmationRecord<ClearCacheConfirmation> {
  ClearCacheStatus Status;

  std::string_view GetFeatureName() const override { return ClearCacheFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct ResetRequest final : RequestRecord<ResetRequest> {
  // Starts out empty, not as Hard or Soft, so the sender has to choose one of the two.
  ResetType Type;

  std::string_view GetFeatureName() const override { return ResetFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct ResetConfirmation final : ConfirmationRecord<ResetConfirmation> {
  ResetStatus Status;

  std::string_view GetFeatureName() const override { return ResetFeatureName; }
  static const pakto::RecordType& Descriptor();
};

}  // namespace pakto10::core
