#pragma once
// Rule words attached to record fields, the shared registry of named rules
// (error codes, enumerations) and the failures a validation collects.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pakto {

// What kind of value a failure was about; decides what errorFromValidation prints.
enum class ValueKind { Other, Number, Text, Bool, List };

// One failed rule of one field.
struct FieldError {
  std::string Namespace;  // Call.Payload.MeterValue[0].SampledValue[0].Value
  std::string Field;      // Value, or Key[1] for an element
  std::string Tag;        // the rule word: required, max, registrationStatus16, ...
  std::string Param;      // the rule's N, empty when it has none
  ValueKind Kind = ValueKind::Other;
  long long Number = 0;   // the value of a number field
  std::string Text;       // the value of a text field

  // "Key: '<namespace>' Error:Field validation for '<field>' failed on the '<tag>' tag"
  std::string Line() const;
};

// All failures of one validation, in field order.
struct ValidationErrors {
  std::vector<FieldError> Failures;

  bool Empty() const { return Failures.empty(); }
  // The failure lines joined by line breaks, without a trailing one.
  std::string Text() const;
};

enum class RuleKind { Required, OmitEmpty, Max, Min, Gte, Gt, Lte, Lt, Eq, Uri, Unique, Dive, Named };

// A named rule registered on the shared validator; checks a text value.
struct NamedRule {
  std::string name;
  std::function<bool(std::string_view)> check;
};

struct Rule {
  RuleKind kind;
  std::string tag;
  std::string param;
  double number = 0;                 // param as a number for the bound rules
  const NamedRule* named = nullptr;  // for RuleKind::Named
};

// Parses "required,max=36" into rules, resolving named rules against the registry.
// An unknown rule word is a programming error and stops the process.
std::vector<Rule> ParseRules(std::string_view text);

// The one registry of named rules. Namespaces register their enumerations before
// the records that use them are declared; registration happens at start-up only.
void RegisterValidation(std::string name, std::function<bool(std::string_view)> check);
void RegisterEnumeration(std::string name, std::vector<std::string> values);
const NamedRule* FindValidation(std::string_view name);

// Characters as the length rules count them: UTF-8 sequences, an invalid byte counts as one.
std::size_t RuneCount(std::string_view s);

// The uri rule: cut at the first '#', not empty, an absolute URI with a scheme or an absolute path.
bool IsURI(std::string_view s);

// A view of one field value, enough to apply the generic rules.
struct ValueView {
  ValueKind kind = ValueKind::Other;
  bool empty = true;        // absent, "", 0, false, or an empty if-set list
  std::string_view text;    // Text
  double number = 0;        // Number
  std::size_t size = 0;     // List
};

// Applies one rule (not omitempty, dive or unique) to a value.
bool CheckRule(const Rule& rule, const ValueView& v);

// Collects failures while the validator walks records; builds paths only for failures.
class ValidationContext {
 public:
  explicit ValidationContext(ValidationErrors& out) : out_(out) {}

  void Push(std::string_view name, long index = -1) { path_.push_back({name, index}); }
  void Pop() { path_.pop_back(); }

  // Records a failure of field `name` (element `index` when >= 0) at the current path.
  void Report(std::string_view name, long index, std::string_view tag, std::string_view param,
              const ValueView& value);

 private:
  struct Segment {
    std::string_view name;
    long index;
  };
  ValidationErrors& out_;
  std::vector<Segment> path_;
};

}  // namespace pakto
