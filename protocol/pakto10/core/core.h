#pragma once
// The Core profile: enumerations, records, features.
#include "pakto10/core/enums.h"
#include "pakto10/core/profile.h"
#include "pakto10/core/records.h"
