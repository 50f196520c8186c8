#pragma once
// The .env file: KEY=VALUE lines.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Parses .env text: blank lines and # comments are skipped, an optional "export " prefix is
// allowed, "KEY=VALUE" or "KEY: VALUE". Values may be 'single-quoted' (taken literally),
// "double-quoted" (escapes \n \r \t \" \\ \$ and $VAR / ${VAR} expansion) or bare (trailing
// " # comment" dropped, expansion applied). Expansion looks at the environment first, then
// at the keys defined earlier in the file.
Result<EnvPairs> ParseDotenv(std::string_view text);

}  // namespace common
