/*
 * Finds features by name in a profile and turns raw JSON into typed requests or responses. Both
 * parse methods go through one template, which takes the record type from the feature, runs the
 * supplied parser and checks the kind of its result.
 */
#include "records/feature.h"

#include <fmt/format.h>

namespace pakto {

namespace {

template <class Out>
Result<std::shared_ptr<const Out>> parseRecord(const Profile& p, std::string_view featureName,
                                               const nlohmann::json& raw, const RecordParser& parser,
                                               bool request) {
  const Feature* f = p.GetFeature(featureName);
  if (f == nullptr) return Fail(Failure(fmt::format("Feature {} not found", featureName)));
  auto rec = parser(raw, request ? f->GetRequestType() : f->GetResponseType());
  if (!rec) return Fail(std::move(rec.error()));
  // The parser yields a general Record; the cast gives null, not an exception, when that is no
  // Out.
  auto typed = std::dynamic_pointer_cast<const Out>(std::shared_ptr<const Record>(std::move(*rec)));
  if (!typed) {
    return Fail(Failure(fmt::format("Feature {}: parser returned a record of the wrong kind", featureName)));
  }
  return typed;
}

}  // namespace

// The profile keeps ownership: the pointer is good only while something still holds the feature.
const Feature* Profile::GetFeature(std::string_view name) const {
  auto it = Features.find(name);
  return it == Features.end() ? nullptr : it->second.get();
}

Result<std::shared_ptr<const Request>> Profile::ParseRequest(std::string_view featureName, const nlohmann::json& raw,
                                                             const RecordParser& parser) const {
  return parseRecord<Request>(*this, featureName, raw, parser, true);
}

Result<std::shared_ptr<const Response>> Profile::ParseResponse(std::string_view featureName,
                                                               const nlohmann::json& raw,
                                                               const RecordParser& parser) const {
  return parseRecord<Response>(*this, featureName, raw, parser, false);
}

Profile NewProfile(std::string name, std::vector<std::shared_ptr<const Feature>> features) {
  Profile p;
  p.Name = std::move(name);
  for (auto& f : features) {
    // A null entry has no name to be filed under.
    if (!f) continue;
    // Of two features with the same name, the later one replaces the earlier.
    p.Features.insert_or_assign(std::string(f->GetFeatureName()), std::move(f));
  }
  return p;
}

}  // namespace pakto
