#pragma once
// Shared between the service-list files: YAML <-> value conversion.
#include <string>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "configs/service_config.h"

namespace configs::detail {

// A YAML node as a value: plain scalars resolve like YAML 1.2 (null, booleans, integers,
// floats, otherwise text); quoted scalars stay text.
common::Result<nlohmann::json> YamlToValue(const YAML::Node& node);

// The service list as YAML: one key `services`, keys of every map in alphabetical order.
common::Result<std::string> ServicesToYaml(const ServiceConfig& config);

// Reads a YAML file; errors when it is missing or does not parse.
common::Result<YAML::Node> ReadYamlFile(const std::string& path);

// The value of the top-level key `services` (matched without regard to case) as the list;
// fails when it is not a list of maps. A missing or null key gives an empty list.
common::Result<ServiceConfig> DecodeServicesKey(const YAML::Node& root);

// The text form of a non-text value given for a text field.
std::string ValueText(const nlohmann::json& v);

}  // namespace configs::detail
