/*
 * Walks declared record types to write, fill and check records through untyped pointers. A record
 * type resolves the rules of its fields when it is constructed, and encoding, decoding and
 * validation then loop over those fields in declaration order or by JSON key. The pointer passed
 * in must be the address the field accessors expect, because nothing here can check its type.
 */
#include "records/record.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pakto {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool DecodeMismatch(const nlohmann::json& j, std::string_view expected, DecodeError& err) {
  err.message = fmt::format("expected {}, got {}", expected, j.type_name());
  return false;
}

bool Codec<int>::Decode(int& v, const nlohmann::json& j, DecodeError& err) {
  if (!j.is_number()) return DecodeMismatch(j, "integer", err);
  // Every number passes through a double on its way in.
  double d = j.get<double>();
  // The range is tested before the cast below, since converting an out-of-range double to int is
  // undefined. 3.0 is accepted as 3, while 2.5 and 2147483648 are refused.
  if (std::trunc(d) != d || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
    std::string text;
    JsonWriter w(text);
    w.Double(d);
    err.message = fmt::format("number {} is not a 32-bit integer", text);
    return false;
  }
  v = static_cast<int>(d);
  return true;
}

FieldBase::FieldBase(std::string name, std::string jsonName, Written written, std::string_view rules)
    : rulesText_(rules), name_(std::move(name)), jsonName_(std::move(jsonName)), written_(written) {
  // The key is put between quotes unescaped, so a declared JSON name must not need escaping.
  quotedKey_ = '"' + jsonName_ + "\":";
}

void FieldBase::ResolveRules() {
  rules_ = ParseRules(rulesText_);
  // Without a dive rule all rules apply to the field itself. For "required,dive,max=36" the index
  // is 1: required checks the list, max each element.
  diveAt_ = rules_.size();
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (rules_[i].kind == RuleKind::Dive) {
      diveAt_ = i;
      break;
    }
  }
}

RecordType::RecordType(std::string name, std::vector<std::unique_ptr<FieldBase>> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {
  // An unknown rule name aborts the program here, so named rules must be registered before the
  // type is built.
  for (auto& f : fields_) f->ResolveRules();
}

// The exact pass covers all fields first, so a field that differs only in case can't take
// another's key.
const FieldBase* RecordType::FindField(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f->JsonName() == key) return f.get();
  }
  for (const auto& f : fields_) {
    if (equalFoldASCII(f->JsonName(), key)) return f.get();
  }
  return nullptr;
}

bool RecordType::Encode(const void* rec, JsonWriter& w) const {
  w.Raw('{');
  bool first = true;
  for (const auto& f : fields_) {
    if (!f->Encode(rec, w, first)) return false;
  }
  w.Raw('}');
  return true;
}

bool RecordType::Decode(void* rec, const nlohmann::json& j, DecodeError& err) const {
  // Null counts as success and leaves the record as it was.
  if (j.is_null()) return true;
  if (!j.is_object()) return DecodeMismatch(j, "object", err);
  // Members in key order; when two keys reach the same field, the later one wins.
  for (const auto& [key, value] : j.get_ref<const nlohmann::json::object_t&>()) {
    // Uppercase sorts before lowercase, so with both "ServiceId" and "serviceId" present the
    // second one is kept.
    const FieldBase* f = FindField(key);
    if (f == nullptr || value.is_null()) continue;
    if (!f->Decode(rec, value, err)) {
      // Each level puts its part in front as the failure returns, using the declared name and not
      // the key received. Fields decoded earlier keep their new values.
      err.path.insert(0, "." + f->JsonName());
      return false;
    }
  }
  return true;
}

void RecordType::ValidateFields(const void* rec, ValidationContext& ctx) const {
  for (const auto& f : fields_) f->Validate(rec, ctx);
  // Runs even when field rules have failed, so it must cope with invalid field values.
  if (recordRule_) recordRule_(rec, ctx);
}

ValidationErrors ValidateRecord(const RecordType& t, const void* rec) {
  ValidationErrors errs;
  ValidationContext ctx(errs);
  ctx.Push(t.Name());
  t.ValidateFields(rec, ctx);
  return errs;
}

Result<std::string> EncodeRecord(const RecordType& t, const void* rec) {
  std::string out;
  JsonWriter w(out);
  if (!t.Encode(rec, w)) return Fail(Failure(fmt::format("encode {}: {}", t.Name(), w.Error())));
  return out;
}

tl::expected<void, std::string> DecodeRecord(const RecordType& t, void* rec, const nlohmann::json& j) {
  DecodeError err;
  if (!t.Decode(rec, j, err)) {
    // The path starts with a dot and so follows the name directly, as in
    // "CaptureProcessRequest.serviceId: expected string, got number".
    return tl::unexpected(fmt::format("cannot decode {}{}: {}", t.Name(), err.path, err.message));
  }
  return {};
}

}  // namespace pakto
