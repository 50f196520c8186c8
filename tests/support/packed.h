#pragma once
// The packed service-list form a peer sends (gzip, then standard base64), written
// independently of the code under test.
#include <string>

namespace testsupport {

std::string GzipOf(const std::string& s);
std::string Base64Of(const std::string& bytes);
inline std::string PackText(const std::string& jsonText) { return Base64Of(GzipOf(jsonText)); }

}  // namespace testsupport
