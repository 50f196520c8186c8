/*
 * Collects the three profiles that NewQelvoGateway gives to a client it creates itself.
 */
#include "pakto10/profiles.h"

#include "pakto10/core/profile.h"
#include "pakto10/firmware/firmware.h"
#include "pakto10/remotetrigger/remotetrigger.h"

namespace pakto10 {

std::vector<pakto::Profile> Profiles() { return {core::Profile(), firmware::Profile(), remotetrigger::Profile()}; }

}  // namespace pakto10
