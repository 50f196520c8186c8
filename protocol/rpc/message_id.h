#pragma once
// Unique ids of outgoing calls: the decimal text of a pseudo-random 32-bit number.
#include <functional>
#include <string>

namespace paktoj {

std::string NewMessageId();

// Replaces the generator (tests use fixed ids); nullptr restores the default.
void SetMessageIdGenerator(std::function<std::string()> generator);

}  // namespace paktoj
