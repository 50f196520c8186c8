#pragma once
// The three frame forms: call, call result, call error.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "records/error.h"
#include "records/feature.h"
#include "records/record.h"

namespace paktoj {

using MessageType = int;
inline constexpr MessageType CALL = 2;
inline constexpr MessageType CALL_RESULT = 3;
inline constexpr MessageType CALL_ERROR = 4;

class Message {
 public:
  virtual ~Message() = default;
  virtual MessageType GetMessageTypeId() const = 0;
  virtual const std::string& GetUniqueId() const = 0;
  // The frame as one compact JSON array, without a trailing line break.
  virtual pakto::Result<std::string> MarshalJSON() const = 0;
};

// [2, uniqueId, action, payload]
class Call final : public Message {
 public:
  MessageType MessageTypeId = CALL;
  std::string UniqueId;
  std::string Action;
  std::shared_ptr<const pakto::Request> Payload;

  MessageType GetMessageTypeId() const override { return MessageTypeId; }
  const std::string& GetUniqueId() const override { return UniqueId; }
  pakto::Result<std::string> MarshalJSON() const override;

  static const pakto::RecordType& Descriptor();
};

// [3, uniqueId, payload]
class CallResult final : public Message {
 public:
  MessageType MessageTypeId = CALL_RESULT;
  std::string UniqueId;
  std::shared_ptr<const pakto::Response> Payload;

  MessageType GetMessageTypeId() const override { return MessageTypeId; }
  const std::string& GetUniqueId() const override { return UniqueId; }
  pakto::Result<std::string> MarshalJSON() const override;

  static const pakto::RecordType& Descriptor();
};

// [4, uniqueId, errorCode, errorDescription, errorDetails or {}]
class CallError final : public Message {
 public:
  MessageType MessageTypeId = CALL_ERROR;
  std::string UniqueId;
  pakto::ErrorCode ErrorCode;
  std::string ErrorDescription;
  nlohmann::json ErrorDetails;  // null when absent

  MessageType GetMessageTypeId() const override { return MessageTypeId; }
  const std::string& GetUniqueId() const override { return UniqueId; }
  pakto::Result<std::string> MarshalJSON() const override;

  static const pakto::RecordType& Descriptor();
};

// The errorCode rule: one of the eleven protocol error codes.
bool IsErrorCodeValid(std::string_view code);

}  // namespace paktoj
