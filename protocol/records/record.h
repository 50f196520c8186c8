#pragma once
// Records are declared once: each field with its C++ name, JSON name, when it is
// written and its rule words. The generic encoder, decoder and validator below walk
// those declarations; no message has JSON code of its own.
//
//   const pakto::RecordType& CaptureProcessRequest::Descriptor() {
//     static const auto t = pakto::DeclareRecord<CaptureProcessRequest>("CaptureProcessRequest",
//         PAKTO_FIELD(CaptureProcessRequest, ServiceId, "serviceId", pakto::Always, "required,max=36"),
//         PAKTO_FIELD(CaptureProcessRequest, DatapointIds, "datapointIds", pakto::IfSet, ""));
//     return t;
//   }
#include <algorithm>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "records/error.h"
#include "records/json_writer.h"
#include "records/validation.h"

namespace pakto {

class RecordType;

// Base of the polymorphic records (requests and confirmations).
class Record {
 public:
  virtual ~Record() = default;
  virtual const RecordType& GetRecordType() const = 0;
};

// Implements GetRecordType through the record's static Descriptor().
template <class Self, class Base>
class RecordOf : public Base {
 public:
  const RecordType& GetRecordType() const override { return Self::Descriptor(); }
};

enum class Written { Always, IfSet };
inline constexpr Written Always = Written::Always;
inline constexpr Written IfSet = Written::IfSet;

// Where and why decoding failed; the path grows outwards while the failure returns.
struct DecodeError {
  std::string path;     // .meterValue[0].timestamp
  std::string message;  // expected string, got number
};

bool DecodeMismatch(const nlohmann::json& j, std::string_view expected, DecodeError& err);

// Value codecs: one per field type. Each gives OmitEmpty (for if-set members), View
// (for the rules), Encode and Decode; record-like values also give Nested.
template <class T, class = void>
struct Codec;

template <class T>
concept HasDescriptor = requires {
  { T::Descriptor() } -> std::same_as<const RecordType&>;
};

template <class T>
concept HasNested = requires(const T& v, ValidationContext& ctx) { Codec<T>::Nested(v, ctx); };

template <>
struct Codec<std::string> {
  static bool OmitEmpty(const std::string& v) { return v.empty(); }
  static ValueView View(const std::string& v) {
    ValueView x;
    x.kind = ValueKind::Text;
    x.empty = v.empty();
    x.text = v;
    return x;
  }
  static bool Encode(const std::string& v, JsonWriter& w) {
    w.String(v);
    return true;
  }
  static bool Decode(std::string& v, const nlohmann::json& j, DecodeError& err) {
    if (!j.is_string()) return DecodeMismatch(j, "string", err);
    v = j.get_ref<const std::string&>();
    return true;
  }
};

// Integers are signed 32-bit; numbers arrive as doubles, so a fraction fails.
template <>
struct Codec<int> {
  static bool OmitEmpty(int v) { return v == 0; }
  static ValueView View(int v) {
    ValueView x;
    x.kind = ValueKind::Number;
    x.empty = v == 0;
    x.number = v;
    return x;
  }
  static bool Encode(int v, JsonWriter& w) {
    w.Int(v);
    return true;
  }
  static bool Decode(int& v, const nlohmann::json& j, DecodeError& err);
};

template <>
struct Codec<bool> {
  static bool OmitEmpty(bool v) { return !v; }
  static ValueView View(bool v) {
    ValueView x;
    x.kind = ValueKind::Bool;
    x.empty = !v;
    return x;
  }
  static bool Encode(bool v, JsonWriter& w) {
    w.Bool(v);
    return true;
  }
  static bool Decode(bool& v, const nlohmann::json& j, DecodeError& err) {
    if (!j.is_boolean()) return DecodeMismatch(j, "boolean", err);
    v = j.get<bool>();
    return true;
  }
};

// "any": an arbitrary JSON value; null means absent.
template <>
struct Codec<nlohmann::json> {
  static bool OmitEmpty(const nlohmann::json& v) { return v.is_null(); }
  static ValueView View(const nlohmann::json& v) {
    ValueView x;
    x.empty = v.is_null();
    return x;
  }
  static bool Encode(const nlohmann::json& v, JsonWriter& w) { return w.Any(v); }
  static bool Decode(nlohmann::json& v, const nlohmann::json& j, DecodeError&) {
    v = j;
    return true;
  }
};

// Optional numbers, texts and timestamps: present values count as set even when 0 or "".
template <class T>
struct Codec<std::optional<T>> {
  static bool OmitEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static ValueView View(const std::optional<T>& v) {
    if (!v) {
      ValueView x = Codec<T>::View(T{});
      x.empty = true;
      return x;
    }
    ValueView x = Codec<T>::View(*v);
    x.empty = false;
    return x;
  }
  static bool Encode(const std::optional<T>& v, JsonWriter& w) {
    if (!v) {
      w.Null();
      return true;
    }
    return Codec<T>::Encode(*v, w);
  }
  static bool Decode(std::optional<T>& v, const nlohmann::json& j, DecodeError& err) {
    T t{};
    if (!Codec<T>::Decode(t, j, err)) return false;
    v = std::move(t);
    return true;
  }
  static void Nested(const std::optional<T>& v, ValidationContext& ctx)
    requires HasNested<T>
  {
    if (v) Codec<T>::Nested(*v, ctx);
  }
};

// Lists. A plain vector is an if-set list (empty and absent are the same); an
// optional vector tells an absent list (null) from a present, empty one.
template <class E>
struct Codec<std::vector<E>> {
  static bool OmitEmpty(const std::vector<E>& v) { return v.empty(); }
  static ValueView View(const std::vector<E>& v) {
    ValueView x;
    x.kind = ValueKind::List;
    x.empty = v.empty();
    x.size = v.size();
    return x;
  }
  static bool Encode(const std::vector<E>& v, JsonWriter& w) {
    w.Raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w.Raw(',');
      if (!Codec<E>::Encode(v[i], w)) return false;
    }
    w.Raw(']');
    return true;
  }
  static bool Decode(std::vector<E>& v, const nlohmann::json& j, DecodeError& err) {
    if (!j.is_array()) return DecodeMismatch(j, "array", err);
    const auto& arr = j.get_ref<const nlohmann::json::array_t&>();
    v.clear();
    v.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      E e{};
      // a null element leaves the element empty
      if (!arr[i].is_null() && !Codec<E>::Decode(e, arr[i], err)) {
        err.path.insert(0, "[" + std::to_string(i) + "]");
        return false;
      }
      v.push_back(std::move(e));
    }
    return true;
  }
};

template <class T>
struct ListOps {
  static constexpr bool kIsList = false;
};
template <class E>
struct ListOps<std::vector<E>> {
  static constexpr bool kIsList = true;
  using Elem = E;
  static const std::vector<E>* Get(const std::vector<E>& v) { return &v; }
};
template <class E>
struct ListOps<std::optional<std::vector<E>>> {
  static constexpr bool kIsList = true;
  using Elem = E;
  static const std::vector<E>* Get(const std::optional<std::vector<E>>& v) { return v ? &*v : nullptr; }
};

// Element records (MeterValue, SampledValue, ...): plain structs with a Descriptor().
template <class T>
  requires(HasDescriptor<T> && !std::is_base_of_v<Record, T>)
struct Codec<T, void> {
  static bool OmitEmpty(const T&) { return false; }
  static ValueView View(const T&) {
    ValueView x;
    x.empty = false;
    return x;
  }
  static bool Encode(const T& v, JsonWriter& w);
  static bool Decode(T& v, const nlohmann::json& j, DecodeError& err);
  static void Nested(const T& v, ValidationContext& ctx);
};

// A polymorphic payload (request or confirmation) held by a frame.
template <class T>
  requires std::is_base_of_v<Record, T>
struct Codec<std::shared_ptr<const T>, void> {
  static bool OmitEmpty(const std::shared_ptr<const T>& v) { return !v; }
  static ValueView View(const std::shared_ptr<const T>& v) {
    ValueView x;
    x.empty = !v;
    return x;
  }
  static bool Encode(const std::shared_ptr<const T>& v, JsonWriter& w);
  static bool Decode(std::shared_ptr<const T>&, const nlohmann::json&, DecodeError& err) {
    err.message = "cannot decode into an abstract payload";
    return false;
  }
  static void Nested(const std::shared_ptr<const T>& v, ValidationContext& ctx);
};

// One declared field, type-erased.
class FieldBase {
 public:
  FieldBase(std::string name, std::string jsonName, Written written, std::string_view rules);
  virtual ~FieldBase() = default;

  const std::string& Name() const { return name_; }
  const std::string& JsonName() const { return jsonName_; }
  Written WrittenWhen() const { return written_; }
  const std::vector<Rule>& Rules() const { return rules_; }

  // Writes `"json":value` (with a leading comma unless first) unless an if-set member is empty.
  virtual bool Encode(const void* rec, JsonWriter& w, bool& first) const = 0;
  virtual bool Decode(void* rec, const nlohmann::json& j, DecodeError& err) const = 0;
  virtual void Validate(const void* rec, ValidationContext& ctx) const = 0;

  // Parses the rule words; done when the record is declared, after the declaring
  // namespace has registered its named rules.
  void ResolveRules();

 protected:
  std::string rulesText_;
  std::string name_;
  std::string jsonName_;
  std::string quotedKey_;  // "json":
  Written written_;
  std::vector<Rule> rules_;
  std::size_t diveAt_ = 0;  // index of the dive rule, or rules_.size()
};

template <class T>
void ValidateValue(const T& v, std::string_view name, const std::vector<Rule>& rules, std::size_t diveAt,
                   ValidationContext& ctx);

template <class R, class T>
class FieldImpl final : public FieldBase {
 public:
  FieldImpl(T R::*member, std::string name, std::string jsonName, Written written, std::string_view rules)
      : FieldBase(std::move(name), std::move(jsonName), written, rules), member_(member) {}

  bool Encode(const void* rec, JsonWriter& w, bool& first) const override {
    const T& v = static_cast<const R*>(rec)->*member_;
    if (written_ == Written::IfSet && Codec<T>::OmitEmpty(v)) return true;
    if (!first) w.Raw(',');
    first = false;
    w.Raw(quotedKey_);
    return Codec<T>::Encode(v, w);
  }
  bool Decode(void* rec, const nlohmann::json& j, DecodeError& err) const override {
    return Codec<T>::Decode(static_cast<R*>(rec)->*member_, j, err);
  }
  void Validate(const void* rec, ValidationContext& ctx) const override {
    ValidateValue(static_cast<const R*>(rec)->*member_, name_, rules_, diveAt_, ctx);
  }

 private:
  T R::*member_;
};

// The declaration of one record type.
class RecordType {
 public:
  using RecordRule = std::function<void(const void* rec, ValidationContext& ctx)>;

  RecordType(std::string name, std::vector<std::unique_ptr<FieldBase>> fields);
  RecordType(RecordType&&) = default;

  const std::string& Name() const { return name_; }
  const std::vector<std::unique_ptr<FieldBase>>& Fields() const { return fields_; }
  // The field a JSON member belongs to: exact name first, then ignoring ASCII letter case.
  const FieldBase* FindField(std::string_view key) const;

  bool Encode(const void* rec, JsonWriter& w) const;
  // Lenient: unknown members are ignored, null leaves a field unset, a wrong kind fails.
  bool Decode(void* rec, const nlohmann::json& j, DecodeError& err) const;
  // Field rules in order, then the record-level rule; paths continue the context's.
  void ValidateFields(const void* rec, ValidationContext& ctx) const;

  // A new empty record, for request and confirmation types; nullptr for element records.
  std::shared_ptr<Record> New() const { return factory_ ? factory_() : nullptr; }
  // The address the field accessors work on, for a record of this type.
  const void* Self(const Record& r) const { return self_(&r); }
  void* Self(Record& r) const { return const_cast<void*>(self_(&r)); }

  void SetRecordRule(RecordRule rule) { recordRule_ = std::move(rule); }

  template <class R, class... F>
  friend RecordType DeclareRecord(std::string name, F... fields);

 private:
  std::string name_;
  std::vector<std::unique_ptr<FieldBase>> fields_;
  RecordRule recordRule_;
  std::shared_ptr<Record> (*factory_)() = nullptr;
  const void* (*self_)(const Record*) = nullptr;
};

template <class R, class T>
std::unique_ptr<FieldBase> Field(T R::*member, std::string name, std::string jsonName, Written written,
                                 std::string_view rules) {
  return std::make_unique<FieldImpl<R, T>>(member, std::move(name), std::move(jsonName), written, rules);
}

#define PAKTO_FIELD(R, member, json, written, rules) ::pakto::Field(&R::member, #member, json, written, rules)

template <class R, class... F>
RecordType DeclareRecord(std::string name, F... fields) {
  std::vector<std::unique_ptr<FieldBase>> v;
  (v.push_back(std::move(fields)), ...);
  RecordType t(std::move(name), std::move(v));
  if constexpr (std::is_base_of_v<Record, R>) {
    t.factory_ = []() -> std::shared_ptr<Record> { return std::make_shared<R>(); };
    t.self_ = [](const Record* r) -> const void* { return static_cast<const R*>(r); };
  }
  return t;
}

// --- the generic walkers -------------------------------------------------------

template <class T>
bool uniqueElements(const T& v) {
  if constexpr (ListOps<T>::kIsList) {
    if constexpr (std::is_same_v<typename ListOps<T>::Elem, std::string>) {
      const auto* list = ListOps<T>::Get(v);
      if (list == nullptr || list->size() < 2) return true;
      // sorted, so a peer's long list cannot make this quadratic
      std::vector<std::string_view> sorted(list->begin(), list->end());
      std::sort(sorted.begin(), sorted.end());
      return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }
  }
  return true;
}

// Rules of one element of a dived list.
template <class E>
void validateElement(const E& e, std::string_view name, long index, const std::vector<Rule>& rules,
                     std::size_t from, ValidationContext& ctx) {
  ValueView view = Codec<E>::View(e);
  for (std::size_t i = from; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (r.kind == RuleKind::OmitEmpty) {
      if (view.empty) return;
      continue;
    }
    if (!CheckRule(r, view)) {
      ctx.Report(name, index, r.tag, r.param, view);
      return;
    }
  }
  if constexpr (HasNested<E>) {
    ctx.Push(name, index);
    Codec<E>::Nested(e, ctx);
    ctx.Pop();
  }
}

// One field: its rules up to dive (stopping at the first failure, as one failure per
// field is reported), then each element for dive, or the nested record.
template <class T>
void ValidateValue(const T& v, std::string_view name, const std::vector<Rule>& rules, std::size_t diveAt,
                   ValidationContext& ctx) {
  ValueView view = Codec<T>::View(v);
  for (std::size_t i = 0; i < diveAt; ++i) {
    const Rule& r = rules[i];
    if (r.kind == RuleKind::OmitEmpty) {
      if (view.empty) return;
      continue;
    }
    bool ok = r.kind == RuleKind::Unique ? uniqueElements(v) : CheckRule(r, view);
    if (!ok) {
      ctx.Report(name, -1, r.tag, r.param, view);
      return;
    }
  }
  if constexpr (ListOps<T>::kIsList) {
    if (diveAt < rules.size()) {
      if (const auto* list = ListOps<T>::Get(v)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
          validateElement((*list)[i], name, static_cast<long>(i), rules, diveAt + 1, ctx);
        }
      }
    }
  } else if constexpr (HasNested<T>) {
    if (!view.empty) {
      ctx.Push(name);
      Codec<T>::Nested(v, ctx);
      ctx.Pop();
    }
  }
}

template <class T>
  requires(HasDescriptor<T> && !std::is_base_of_v<Record, T>)
bool Codec<T, void>::Encode(const T& v, JsonWriter& w) {
  return T::Descriptor().Encode(&v, w);
}
template <class T>
  requires(HasDescriptor<T> && !std::is_base_of_v<Record, T>)
bool Codec<T, void>::Decode(T& v, const nlohmann::json& j, DecodeError& err) {
  return T::Descriptor().Decode(&v, j, err);
}
template <class T>
  requires(HasDescriptor<T> && !std::is_base_of_v<Record, T>)
void Codec<T, void>::Nested(const T& v, ValidationContext& ctx) {
  T::Descriptor().ValidateFields(&v, ctx);
}

template <class T>
  requires std::is_base_of_v<Record, T>
bool Codec<std::shared_ptr<const T>, void>::Encode(const std::shared_ptr<const T>& v, JsonWriter& w) {
  if (!v) {
    w.Null();
    return true;
  }
  const RecordType& t = v->GetRecordType();
  return t.Encode(t.Self(*v), w);
}
template <class T>
  requires std::is_base_of_v<Record, T>
void Codec<std::shared_ptr<const T>, void>::Nested(const std::shared_ptr<const T>& v, ValidationContext& ctx) {
  const RecordType& t = v->GetRecordType();
  t.ValidateFields(t.Self(*v), ctx);
}

// --- entry points --------------------------------------------------------------

// Validates a record; paths start with the record's own name.
ValidationErrors ValidateRecord(const RecordType& t, const void* rec);

template <class R>
ValidationErrors Validate(const R& r) {
  if constexpr (std::is_base_of_v<Record, R>) {
    const RecordType& t = r.GetRecordType();
    return ValidateRecord(t, t.Self(r));
  } else {
    return ValidateRecord(R::Descriptor(), &r);
  }
}

// The record as a JSON object text.
Result<std::string> EncodeRecord(const RecordType& t, const void* rec);

template <class R>
Result<std::string> Encode(const R& r) {
  if constexpr (std::is_base_of_v<Record, R>) {
    const RecordType& t = r.GetRecordType();
    return EncodeRecord(t, t.Self(r));
  } else {
    return EncodeRecord(R::Descriptor(), &r);
  }
}

// Fills a record from a JSON value; the error text names the record and the member path.
tl::expected<void, std::string> DecodeRecord(const RecordType& t, void* rec, const nlohmann::json& j);

template <class R>
tl::expected<void, std::string> Decode(R& r, const nlohmann::json& j) {
  if constexpr (std::is_base_of_v<Record, R>) {
    const RecordType& t = r.GetRecordType();
    return DecodeRecord(t, t.Self(r), j);
  } else {
    return DecodeRecord(R::Descriptor(), &r, j);
  }
}

}  // namespace pakto
