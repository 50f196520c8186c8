#pragma once
// Run-time tuning and test variables (QELVO_*): time-outs shortened for commissioning and
// tests, the program that sets the clock, the firmware target. They come from the process
// environment only: a .env file in the working directory must not choose a program the
// service runs as root.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace configs {

inline constexpr std::string_view kTuningPrefix = "QELVO_";
bool IsTuningVariable(std::string_view name);

// Loads .env like the settings loader does (variables already set keep their values), but
// skips tuning variables, each with a line on the plain logger.
common::Status LoadDotenvSettings(const std::string& path);

// The variable as whole milliseconds when it is set and not empty; out is left alone
// otherwise. Anything but a whole number of at least `min` milliseconds is an error that
// names the variable.
common::Status TuningMillis(const char* name, std::chrono::nanoseconds& out, std::chrono::milliseconds min);
common::Status TuningMillis(const char* name, std::chrono::milliseconds& out, std::chrono::milliseconds min);
// The variable as an absolute path when it is set and not empty.
common::Status TuningPath(const char* name, std::string& out);

}  // namespace configs
