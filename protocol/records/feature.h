#pragma once
// Requests, confirmations, features (actions) and the profiles that group them.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/error.h"
#include "records/record.h"

namespace pakto {

// Payload of a call.
class Request : public Record {
 public:
  virtual std::string_view GetFeatureName() const = 0;
};

// Payload of a call result.
class Response : public Record {
 public:
  virtual std::string_view GetFeatureName() const = 0;
};

// One action: its name and the declarations of its request and confirmation records.
class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string_view GetFeatureName() const = 0;
  virtual const RecordType& GetRequestType() const = 0;
  virtual const RecordType& GetResponseType() const = 0;
};

template <class Req, class Conf>
class FeatureOf : public Feature {
 public:
  const RecordType& GetRequestType() const override { return Req::Descriptor(); }
  const RecordType& GetResponseType() const override { return Conf::Descriptor(); }
};

// Fills a new record of the given type from raw JSON.
using RecordParser = std::function<Result<std::shared_ptr<Record>>(const nlohmann::json& raw, const RecordType& type)>;

class Profile {
 public:
  std::string Name;
  std::map<std::string, std::shared_ptr<const Feature>, std::less<>> Features;

  bool SupportsFeature(std::string_view name) const { return Features.find(name) != Features.end(); }
  const Feature* GetFeature(std::string_view name) const;

  // "Feature <name> not found" when the profile does not hold the action.
  Result<std::shared_ptr<const Request>> ParseRequest(std::string_view featureName, const nlohmann::json& raw,
                                                      const RecordParser& parser) const;
  Result<std::shared_ptr<const Response>> ParseResponse(std::string_view featureName, const nlohmann::json& raw,
                                                        const RecordParser& parser) const;
};

// A later feature with the same name replaces an earlier one.
Profile NewProfile(std::string name, std::vector<std::shared_ptr<const Feature>> features);

// The protocol dialect of an endpoint; 1 is protocol version 1.0.
using Dialect = int;
inline constexpr Dialect DialectUnknown = 0;
inline constexpr Dialect DialectV10 = 1;

}  // namespace pakto
