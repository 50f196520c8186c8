#pragma once
// The names of the files the capture writes into storage_path. Built and recognised here
// only, so that the directory clean-up counts exactly the files the capture makes.
#include <string>
#include <string_view>

#include "common/time_text.h"

namespace upload {

// A part of a file name taken from configuration or a request: path separators, "|" (the
// separator of the stored list), the double quote and control characters become "-", so
// that every name built here is one the uploader sends.
std::string SafeNamePart(std::string_view s);

// "%s_%s_slot%d_%d.jpg": service identifier, position (already lower-cased), slot, base
// time in nanoseconds since the epoch; both texts through SafeNamePart.
std::string BuildImageName(std::string_view serviceId, std::string_view position, int slot, common::SysTime baseTime);

// True for exactly the names BuildImageName can produce (an empty position included).
bool IsImageName(std::string_view name);

// True when name is an image name of this service's weighing at baseTime.
bool ImageNameBelongsTo(std::string_view name, std::string_view serviceId, common::SysTime baseTime);

// The temporary name an image is written under before its rename: ".<name>.<suffix>.tmp".
std::string TempImageName(std::string_view name, std::string_view suffix);
// True for a temporary name of an image name with a 16-digit lower-case hex suffix.
bool IsTempImageName(std::string_view name);

}  // namespace upload
