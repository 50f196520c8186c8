/*
 * Copies the core, firmware and remote trigger profiles into a new vector per call.
 */
#include "messages/profiles.h"

#include "messages/core/profile.h"
#include "messages/firmware/firmware.h"
#include "messages/remotetrigger/remotetrigger.h"

namespace pakto10 {

std::vector<pakto::Profile> Profiles() { return {core::Profile(), firmware::Profile(), remotetrigger::Profile()}; }

}  // namespace pakto10
