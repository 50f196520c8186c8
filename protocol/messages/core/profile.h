/*
 * Joins each request record to its confirmation record under one feature name. A feature class
 * adds nothing but the name: the pair of record types goes to the FeatureOf base as template
 * arguments, and Profile() gathers one instance of each class. A new message therefore needs its
 * records, a class here and an entry in the list inside Profile().
 */
#pragma once
// The features of the Core profile and the profile itself.
#include "records/feature.h"
#include "messages/core/records.h"

namespace pakto10::core {

inline constexpr const char* ProfileName = "Core";

// The order of the template arguments matters: the request comes first, the confirmation second.
class BootNotificationFeature final : public pakto::FeatureOf<BootNotificationRequest, BootNotificationConfirmation> {
 public:
  // Both records of the pair return the same constant, so feature and messages agree on the name.
  std::string_view GetFeatureName() const override { return BootNotificationFeatureName; }
};

class ChangeConfigurationFeature final : public pakto::FeatureOf<ChangeConfigurationRequest, ChangeConfigurationConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return ChangeConfigurationFeatureName; }
};

class ClearCacheFeature final : public pakto::FeatureOf<ClearCacheRequest, ClearCacheConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return ClearCacheFeatureName; }
};

class DataTransferFeature final : public pakto::FeatureOf<DataTransferRequest, DataTransferConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return DataTransferFeatureName; }
};

class GetConfigurationFeature final : public pakto::FeatureOf<GetConfigurationRequest, GetConfigurationConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return GetConfigurationFeatureName; }
};

class HeartbeatFeature final : public pakto::FeatureOf<HeartbeatRequest, HeartbeatConfirmation> {
 public:
  // The view points at a string literal, so it stays valid even after the feature object is gone.
  std::string_view GetFeatureName() const override { return HeartbeatFeatureName; }
};

class MeterValuesFeature final : public pakto::FeatureOf<MeterValuesRequest, MeterValuesConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return MeterValuesFeatureName; }
};

class CaptureProcessFeature final : public pakto::FeatureOf<CaptureProcessRequest, CaptureProcessConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return CaptureProcessFeatureName; }
};

// The confirmation of this pair has no fields of its own, as with MeterValues; it only
// acknowledges the request.
class StatusNotificationFeature final : public pakto::FeatureOf<StatusNotificationRequest, StatusNotificationConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return StatusNotificationFeatureName; }
};

class ResetFeature final : public pakto::FeatureOf<ResetRequest, ResetConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return ResetFeatureName; }
};

// Built once: BootNotification, ChangeConfiguration, ClearCache, DataTransfer,
// GetConfiguration, Heartbeat, MeterValues, CaptureProcess, StatusNotification, Reset.
const pakto::Profile& Profile();

}  // namespace pakto10::core
