/*
 * Pairs each request record with its confirmation record through a feature class, with one name
 * constant per pair that all three GetFeatureName() overrides return. The gateway looks up
 * profiles and routes by that name. Each record's static Descriptor() lists its wire names and
 * rules, so a new data member also needs a PAKTO_FIELD entry there. Status values are plain
 * strings, tied to their lists by named rules and not by the compiler.
 */
#pragma once
// The FirmwareManagement profile: enumerations, records, features.
#include <optional>
#include <string>
#include <string_view>

#include "records/feature.h"
#include "records/record.h"
#include "messages/types/datetime.h"

namespace pakto10::firmware {

inline constexpr const char* ProfileName = "FirmwareManagement";

// The name constants point to string literals with static storage, so the string_view from
// GetFeatureName() stays valid even after the record is gone.
inline constexpr const char* GetDiagnosticsFeatureName = "GetDiagnostics";
inline constexpr const char* DiagnosticsStatusNotificationFeatureName = "DiagnosticsStatusNotification";
inline constexpr const char* FirmwareStatusNotificationFeatureName = "FirmwareStatusNotification";
inline constexpr const char* UpdateFirmwareFeatureName = "UpdateFirmware";

using DiagnosticsStatus = std::string;  // diagnosticsStatus
// DiagnosticsStatus and FirmwareStatus are both std::string, so the compiler accepts one for the
// other, or any other text. Only the rule on the Status field ties a value to its list; a new
// constant must therefore also be added in RegisterValidations().
inline constexpr const char* DiagnosticsStatusIdle = "Idle";
inline constexpr const char* DiagnosticsStatusUploaded = "Uploaded";
inline constexpr const char* DiagnosticsStatusUploadFailed = "UploadFailed";
inline constexpr const char* DiagnosticsStatusUploading = "Uploading";

using FirmwareStatus = std::string;  // firmwareStatus16
inline constexpr const char* FirmwareStatusDownloaded = "Downloaded";
inline constexpr const char* FirmwareStatusDownloadFailed = "DownloadFailed";
inline constexpr const char* FirmwareStatusDownloading = "Downloading";
inline constexpr const char* FirmwareStatusIdle = "Idle";
inline constexpr const char* FirmwareStatusInstallationFailed = "InstallationFailed";
inline constexpr const char* FirmwareStatusInstalling = "Installing";
inline constexpr const char* FirmwareStatusInstalled = "Installed";

// Registers the rules above on the shared validator, once.
void RegisterValidations();

// Self is the derived struct itself, so each record gets a base type of its own.
template <class Self>
using RequestRecord = pakto::RecordOf<Self, pakto::Request>;
template <class Self>
using ConfirmationRecord = pakto::RecordOf<Self, pakto::Response>;

struct GetDiagnosticsRequest final : RequestRecord<GetDiagnosticsRequest> {
  std::string Location;
  // The optionals keep "not given" apart from zero: Retries = 0 is a value, an empty Retries is
  // none. Test them before dereferencing.
  std::optional<int> Retries;
  std::optional<int> RetryInterval;
  std::optional<types::DateTime> StartTime;
  std::optional<types::DateTime> StopTime;

  std::string_view GetFeatureName() const override { return GetDiagnosticsFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct GetDiagnosticsConfirmation final : ConfirmationRecord<GetDiagnosticsConfirmation> {
  // A plain string has no separate absent state, unlike the optionals of the request: a handler
  // without a file name leaves it empty. The descriptor limits it with max=255.
  std::string FileName;

  std::string_view GetFeatureName() const override { return GetDiagnosticsFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct UpdateFirmwareRequest final : RequestRecord<UpdateFirmwareRequest> {
  std::string Location;
  std::optional<int> Retries;
  // Can be empty as far as C++ is concerned, but the descriptor marks it required, so a record
  // built in code needs it filled in.
  std::optional<types::DateTime> RetrieveDate;
  std::optional<int> RetryInterval;

  std::string_view GetFeatureName() const override { return UpdateFirmwareFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct UpdateFirmwareConfirmation final : ConfirmationRecord<UpdateFirmwareConfirmation> {
  std::string_view GetFeatureName() const override { return UpdateFirmwareFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct DiagnosticsStatusNotificationRequest final : RequestRecord<DiagnosticsStatusNotificationRequest> {
  DiagnosticsStatus Status;

  std::string_view GetFeatureName() const override { return DiagnosticsStatusNotificationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct DiagnosticsStatusNotificationConfirmation final : ConfirmationRecord<DiagnosticsStatusNotificationConfirmation> {
  std::string_view GetFeatureName() const override { return DiagnosticsStatusNotificationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct FirmwareStatusNotificationRequest final : RequestRecord<FirmwareStatusNotificationRequest> {
  // Expected to be one of the seven FirmwareStatus constants; "Uploaded", for example, compiles
  // here but is not in firmwareStatus16.
  FirmwareStatus Status;

  std::string_view GetFeatureName() const override { return FirmwareStatusNotificationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

struct FirmwareStatusNotificationConfirmation final : ConfirmationRecord<FirmwareStatusNotificationConfirmation> {
  std::string_view GetFeatureName() const override { return FirmwareStatusNotificationFeatureName; }
  static const pakto::RecordType& Descriptor();
};

// FeatureOf ties the request type to its confirmation type. The name returned here must equal the
// one both records return, since sending looks up the profile by the record's name and incoming
// calls are routed by action.
class GetDiagnosticsFeature final : public pakto::FeatureOf<GetDiagnosticsRequest, GetDiagnosticsConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return GetDiagnosticsFeatureName; }
};

class DiagnosticsStatusNotificationFeature final
    : public pakto::FeatureOf<DiagnosticsStatusNotificationRequest, DiagnosticsStatusNotificationConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return DiagnosticsStatusNotificationFeatureName; }
};

class FirmwareStatusNotificationFeature final
    : public pakto::FeatureOf<FirmwareStatusNotificationRequest, FirmwareStatusNotificationConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return FirmwareStatusNotificationFeatureName; }
};

class UpdateFirmwareFeature final : public pakto::FeatureOf<UpdateFirmwareRequest, UpdateFirmwareConfirmation> {
 public:
  std::string_view GetFeatureName() const override { return UpdateFirmwareFeatureName; }
};

// Built once: GetDiagnostics, DiagnosticsStatusNotification, FirmwareStatusNotification, UpdateFirmware.
const pakto::Profile& Profile();

}  // namespace pakto10::firmware
