#pragma once
// The drivers read terminal texts with the common decimal parser and ASCII trimming.
#include "common/ascii.h"
#include "common/numbers.h"

namespace scales {

using common::ParseFloat;
using common::ParseInt;
using common::TrimSpace;

}  // namespace scales
