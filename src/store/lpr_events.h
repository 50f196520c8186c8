#pragma once
// The licence-plate events seen by the cameras, each stored once under its key.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "store/sqlite.h"

namespace store {

struct LPREvent {
  std::string EventKey;
  std::string ServiceID;
  std::string CameraKey;
  common::SysTime EventTimestamp{};
  std::string LicensePlate;
  std::string NormalizedLicensePlate;
  common::SysTime FirstSeenAt{};  // zero: now, when inserted
};

struct LPREvents {
  LPREvents() = default;
  LPREvents(std::string table, std::shared_ptr<Database> handle = nullptr)
      : TableName(std::move(table)), db(std::move(handle)) {}

  std::string TableName;
  // Null: the process handle opened by InitStore.
  std::shared_ptr<Database> db;

  common::Status CreateIfNotExists() const;
  // Stores the event unless its key is already stored (the first copy is kept).
  common::Status InsertIfAbsent(const LPREvent& event) const;
  // Events of a service with from <= EventTimestamp <= to, oldest first, ties by key.
  common::Result<std::vector<LPREvent>> ListBetween(std::string_view serviceID, common::SysTime from,
                                                    common::SysTime to) const;
  // Deletes events older than cutoff that no row of weighingsTable has taken.
  common::Status PruneUnassignedBefore(common::SysTime cutoff, std::string_view weighingsTable) const;
};

}  // namespace store
