/*
 * Declares how SampledValue, MeterValue and ProcessValue map to JSON fields and which rules those
 * fields carry. SampledValue's descriptor registers the enumeration rules ahead of the declaration
 * that names them. Each descriptor is a function-local static, built once and returned by
 * reference.
 */
#include "messages/types/types.h"

#include <mutex>

namespace pakto10::types {

void RegisterValidations() {
  static std::once_flag once;
  std::call_once(once, [] {
    pakto::RegisterEnumeration("readingContext", {ReadingContextSampleClock, ReadingContextSamplePeriodic,
                                                  ReadingContextTrigger, ReadingContextOther});
    pakto::RegisterEnumeration("valueFormat", {ValueFormatRaw, ValueFormatSignedData});
    pakto::RegisterEnumeration(
        "unitOfMeasure",
        {UnitOfMeasureWh, UnitOfMeasureKWh, UnitOfMeasureVarh, UnitOfMeasureKvarh, UnitOfMeasureW, UnitOfMeasureKW,
         UnitOfMeasureVA, UnitOfMeasureKVA, UnitOfMeasureVar, UnitOfMeasureKvar, UnitOfMeasureA, UnitOfMeasureV,
         UnitOfMeasureK, UnitOfMeasureCelsius, UnitOfMeasureFahrenheit, UnitOfMeasurePercent});
  });
}

const pakto::RecordType& SampledValue::Descriptor() {
  using R = SampledValue;
  static const auto t = [] {
    RegisterValidations();
    // Only value is required. Measurand carries no rule, so its text is not restricted here, while
    // context, format and unit name their enumerations.
    return pakto::DeclareRecord<R>(
        "SampledValue", PAKTO_FIELD(R, Value, "value", pakto::Always, "required"),
        PAKTO_FIELD(R, Context, "context", pakto::IfSet, "omitempty,readingContext"),
        PAKTO_FIELD(R, Format, "format", pakto::IfSet, "omitempty,valueFormat"),
        PAKTO_FIELD(R, Measurand, "measurand", pakto::IfSet, ""),
        PAKTO_FIELD(R, Unit, "unit", pakto::IfSet, "omitempty,unitOfMeasure"));
  }();
  return t;
}

const pakto::RecordType& MeterValue::Descriptor() {
  using R = MeterValue;
  // Neither field names an enumeration rule, so nothing is registered first.
  static const auto t = pakto::DeclareRecord<R>(
      "MeterValue", PAKTO_FIELD(R, Timestamp, "timestamp", pakto::Always, "required"),
      PAKTO_FIELD(R, SampledValue, "sampledValue", pakto::Always, "required,min=1,dive"));
  return t;
}

const pakto::RecordType& ProcessValue::Descriptor() {
  using R = ProcessValue;
  // Same fields and rules as MeterValue, but a record type of its own with its own name.
  static const auto t = pakto::DeclareRecord<R>(
      "ProcessValue", PAKTO_FIELD(R, Timestamp, "timestamp", pakto::Always, "required"),
      PAKTO_FIELD(R, SampledValue, "sampledValue", pakto::Always, "required,min=1,dive"));
  return t;
}

}  // namespace pakto10::types
