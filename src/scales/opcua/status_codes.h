#pragma once
// Names of OPC UA status codes, and the error value that carries one.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace scales::opcua {

inline constexpr uint32_t kGood = 0x00000000;
inline constexpr uint32_t kBad = 0x80000000;  // generic Bad, no further reason
inline constexpr uint32_t kBadUnexpectedError = 0x80010000;
inline constexpr uint32_t kBadInternalError = 0x80020000;
inline constexpr uint32_t kBadCommunicationError = 0x80050000;
inline constexpr uint32_t kBadEncodingError = 0x80060000;
inline constexpr uint32_t kBadDecodingError = 0x80070000;
inline constexpr uint32_t kBadEncodingLimitsExceeded = 0x80080000;
inline constexpr uint32_t kBadTimeout = 0x800A0000;
inline constexpr uint32_t kBadServiceUnsupported = 0x800B0000;
inline constexpr uint32_t kBadSecurityChecksFailed = 0x80130000;
inline constexpr uint32_t kBadUserAccessDenied = 0x801F0000;
inline constexpr uint32_t kBadIdentityTokenInvalid = 0x80200000;
inline constexpr uint32_t kBadIdentityTokenRejected = 0x80210000;
inline constexpr uint32_t kBadNodeIdInvalid = 0x80330000;
inline constexpr uint32_t kBadNodeIdUnknown = 0x80340000;
inline constexpr uint32_t kBadNotWritable = 0x803B0000;
inline constexpr uint32_t kBadNonceInvalid = 0x80240000;
inline constexpr uint32_t kBadSecureChannelIdInvalid = 0x80220000;
inline constexpr uint32_t kBadTypeMismatch = 0x80740000;
inline constexpr uint32_t kBadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr uint32_t kBadTcpMessageTooLarge = 0x80800000;
inline constexpr uint32_t kBadSecureChannelClosed = 0x80860000;
inline constexpr uint32_t kBadSecureChannelTokenUnknown = 0x80870000;
inline constexpr uint32_t kBadSequenceNumberInvalid = 0x80880000;
inline constexpr uint32_t kBadConnectionClosed = 0x80AE0000;

// "BadNodeIdUnknown", or "" for a code this table does not know. Only the upper 16 bits
// (severity and sub-code) select the name; the info bits are ignored.
std::string_view StatusCodeName(uint32_t code);

// "BadNodeIdUnknown (0x80340000)"; "StatusCode (0x80AB0001)" for unknown codes.
std::string StatusCodeText(uint32_t code);

// Attached to errors that stand for an OPC UA status code.
struct StatusCodeDetail : common::ErrorDetail {
  explicit StatusCodeDetail(uint32_t c) : code(c) {}
  uint32_t code;
};

// An error whose text is StatusCodeText(code), optionally after a prefix ("prefix: text").
common::Error StatusError(uint32_t code, std::string_view prefix = {});

}  // namespace scales::opcua
