/*
 * Describes the records of this profile to the pakto library and groups four request and
 * confirmation pairs into one profile. Each Descriptor() goes through declare(), which registers
 * the two status enumerations before it declares the record, so no separate setup call is needed.
 * The descriptors and the profile are function-local statics: they are built on first use under
 * the language's thread-safe initialisation and then shared by reference.
 */
#include "messages/firmware/firmware.h"

#include <memory>
#include <mutex>

namespace pakto10::firmware {

using pakto::Always;
using pakto::IfSet;

// Concurrent first callers wait in call_once until the registration is finished; if the lambda
// throws, the next caller tries again. The lambda must not declare a record, because declare()
// would enter the same once flag and deadlock.
void RegisterValidations() {
  static std::once_flag once;
  std::call_once(once, [] {
    pakto::RegisterEnumeration("diagnosticsStatus", {DiagnosticsStatusIdle, DiagnosticsStatusUploaded,
                                                     DiagnosticsStatusUploadFailed, DiagnosticsStatusUploading});
    // Both enumerations contain "Idle" but are separate lists: "Uploading" belongs only to
    // diagnosticsStatus, "Installing" only to this one. The name given here must match the rule
    // text on the Status field of FirmwareStatusNotificationRequest.
    pakto::RegisterEnumeration("firmwareStatus16",
                               {FirmwareStatusDownloaded, FirmwareStatusDownloadFailed, FirmwareStatusDownloading,
                                FirmwareStatusIdle, FirmwareStatusInstallationFailed, FirmwareStatusInstalling,
                                FirmwareStatusInstalled});
  });
}

namespace {

template <class R, class... F>
pakto::RecordType declare(std::string name, F... fields) {
  // The field arguments are already built when this body runs; the order it guarantees is that the
  // enumerations are registered before DeclareRecord is called.
  RegisterValidations();
  return pakto::DeclareRecord<R>(std::move(name), std::move(fields)...);
}

}  // namespace

const pakto::RecordType& GetDiagnosticsRequest::Descriptor() {
  using R = GetDiagnosticsRequest;
  static const auto t = declare<R>("GetDiagnosticsRequest", PAKTO_FIELD(R, Location, "location", Always, "required,uri"),
                                   PAKTO_FIELD(R, Retries, "retries", IfSet, "omitempty,gte=0"),
                                   PAKTO_FIELD(R, RetryInterval, "retryInterval", IfSet, "omitempty,gte=0"),
                                   PAKTO_FIELD(R, StartTime, "startTime", IfSet, ""),
                                   PAKTO_FIELD(R, StopTime, "stopTime", IfSet, ""));
  return t;
}

const pakto::RecordType& GetDiagnosticsConfirmation::Descriptor() {
  using R = GetDiagnosticsConfirmation;
  static const auto t =
      declare<R>("GetDiagnosticsConfirmation", PAKTO_FIELD(R, FileName, "fileName", IfSet, "max=255"));
  return t;
}

const pakto::RecordType& UpdateFirmwareRequest::Descriptor() {
  using R = UpdateFirmwareRequest;
  // RetrieveDate is a std::optional in the struct, yet it is marked Always and required here,
  // unlike StartTime and StopTime of GetDiagnosticsRequest, which are IfSet with an empty rule.
  static const auto t = declare<R>("UpdateFirmwareRequest", PAKTO_FIELD(R, Location, "location", Always, "required,uri"),
                                   PAKTO_FIELD(R, Retries, "retries", IfSet, "omitempty,gte=0"),
                                   PAKTO_FIELD(R, RetrieveDate, "retrieveDate", Always, "required"),
                                   PAKTO_FIELD(R, RetryInterval, "retryInterval", IfSet, "omitempty,gte=0"));
  return t;
}

const pakto::RecordType& UpdateFirmwareConfirmation::Descriptor() {
  // The field pack is empty here, so DeclareRecord gets only the name.
  static const auto t = declare<UpdateFirmwareConfirmation>("UpdateFirmwareConfirmation");
  return t;
}

const pakto::RecordType& DiagnosticsStatusNotificationRequest::Descriptor() {
  using R = DiagnosticsStatusNotificationRequest;
  static const auto t = declare<R>("DiagnosticsStatusNotificationRequest",
                                   PAKTO_FIELD(R, Status, "status", Always, "required,diagnosticsStatus"));
  return t;
}

const pakto::RecordType& DiagnosticsStatusNotificationConfirmation::Descriptor() {
  static const auto t = declare<DiagnosticsStatusNotificationConfirmation>("DiagnosticsStatusNotificationConfirmation");
  return t;
}

const pakto::RecordType& FirmwareStatusNotificationRequest::Descriptor() {
  using R = FirmwareStatusNotificationRequest;
  static const auto t = declare<R>("FirmwareStatusNotificationRequest",
                                   PAKTO_FIELD(R, Status, "status", Always, "required,firmwareStatus16"));
  return t;
}

const pakto::RecordType& FirmwareStatusNotificationConfirmation::Descriptor() {
  static const auto t = declare<FirmwareStatusNotificationConfirmation>("FirmwareStatusNotificationConfirmation");
  return t;
}

const pakto::Profile& Profile() {
  // The feature objects are created once, with this static; Profiles() then copies the profile
  // from the returned reference.
  static const pakto::Profile p = pakto::NewProfile(ProfileName, {
                                                                     std::make_shared<GetDiagnosticsFeature>(),
                                                                     std::make_shared<DiagnosticsStatusNotificationFeature>(),
                                                                     std::make_shared<FirmwareStatusNotificationFeature>(),
                                                                     std::make_shared<UpdateFirmwareFeature>(),
                                                                 });
  return p;
}

}  // namespace pakto10::firmware
