/*
 * Holds the measurement records and the fixed texts for their enumerated fields. A MeterValue or
 * ProcessValue pairs one timestamp with a list of SampledValue readings, and each record's
 * Descriptor() supplies the JSON names and rules. The enumeration types are aliases of
 * std::string, so a wrong text compiles and is left to the registered rules.
 */
#pragma once
// Shared value records of the catalogue and their enumerations.
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"
#include "messages/types/datetime.h"

namespace pakto10::types {

using ReadingContext = std::string;  // rule readingContext
inline constexpr const char* ReadingContextSampleClock = "Sample.Clock";
inline constexpr const char* ReadingContextSamplePeriodic = "Sample.Periodic";
inline constexpr const char* ReadingContextTrigger = "Trigger";
inline constexpr const char* ReadingContextOther = "Other";

using ValueFormat = std::string;  // rule valueFormat
inline constexpr const char* ValueFormatRaw = "Raw";
inline constexpr const char* ValueFormatSignedData = "SignedData";

using UnitOfMeasure = std::string;  // rule unitOfMeasure
// A new unit must also go into the unitOfMeasure list in RegisterValidations(), or the rule does
// not know it.
inline constexpr const char* UnitOfMeasureWh = "Wh";
inline constexpr const char* UnitOfMeasureKWh = "kWh";
inline constexpr const char* UnitOfMeasureVarh = "varh";
inline constexpr const char* UnitOfMeasureKvarh = "kvarh";
inline constexpr const char* UnitOfMeasureW = "W";
inline constexpr const char* UnitOfMeasureKW = "kW";
inline constexpr const char* UnitOfMeasureVA = "VA";
inline constexpr const char* UnitOfMeasureKVA = "kVA";
inline constexpr const char* UnitOfMeasureVar = "var";
inline constexpr const char* UnitOfMeasureKvar = "kvar";
inline constexpr const char* UnitOfMeasureA = "A";
inline constexpr const char* UnitOfMeasureV = "V";
inline constexpr const char* UnitOfMeasureK = "K";
inline constexpr const char* UnitOfMeasureCelsius = "Celsius";
inline constexpr const char* UnitOfMeasureFahrenheit = "Fahrenheit";
inline constexpr const char* UnitOfMeasurePercent = "Percent";

struct SampledValue {
  std::string Value{};
  ReadingContext Context{};
  ValueFormat Format{};
  std::string Measurand{};
  UnitOfMeasure Unit{};

  static const pakto::RecordType& Descriptor();
};

struct MeterValue {
  // The Codec reports even the zero DateTime as non-empty, so the optional is what marks a missing
  // timestamp.
  std::optional<DateTime> Timestamp{};
  // The member has the same name as its element type, hence the types:: prefix to reach the type.
  std::optional<std::vector<types::SampledValue>> SampledValue{};

  static const pakto::RecordType& Descriptor();
};

struct ProcessValue {
  std::optional<DateTime> Timestamp{};
  std::optional<std::vector<types::SampledValue>> SampledValue{};

  static const pakto::RecordType& Descriptor();
};

// Registers the enumeration rules of this namespace on the shared validator (once).
void RegisterValidations();

}  // namespace pakto10::types
