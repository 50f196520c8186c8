/*
 * Builds the Core profile from one instance of each feature class and hands out the same object on
 * each call.
 */
#include "messages/core/profile.h"

#include <memory>

namespace pakto10::core {

const pakto::Profile& Profile() {
  // A local static is built on the first call, and only once even with several threads. A feature
  // left out of this list is not part of the profile, even if its class and records exist.
  static const pakto::Profile p = pakto::NewProfile(
      ProfileName, {
                       std::make_shared<BootNotificationFeature>(),
                       std::make_shared<ChangeConfigurationFeature>(),
                       std::make_shared<ClearCacheFeature>(),
                       std::make_shared<DataTransferFeature>(),
                       std::make_shared<GetConfigurationFeature>(),
                       std::make_shared<HeartbeatFeature>(),
                       std::make_shared<MeterValuesFeature>(),
                       std::make_shared<CaptureProcessFeature>(),
                       std::make_shared<StatusNotificationFeature>(),
                       std::make_shared<ResetFeature>(),
                   });
  return p;
}

}  // namespace pakto10::core
