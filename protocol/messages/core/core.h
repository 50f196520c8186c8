#pragma once
// The Core profile: enumerations, records, features.
#include "messages/core/enums.h"
#include "messages/core/profile.h"
#include "messages/core/records.h"
