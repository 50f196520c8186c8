#pragma once
// Errors are values. The type is the protocol library's, shared by every layer, so a
// protocol failure wraps into an application error without losing its cause.
#include "errors/error.h"

namespace common {

using errors::Error;
using errors::ErrorDetail;
using errors::Errorf;
using errors::Fail;
using errors::Ok;
using errors::Result;
using errors::Status;

}  // namespace common
