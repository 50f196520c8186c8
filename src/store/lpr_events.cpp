/*
 * Keeps licence-plate events in one SQLite table, named by the object. Every method resolves the
 * handle, holds one session lock for its whole length, and returns at the first failure. The table
 * must exist before the other methods can prepare their SQL, and CreateIfNotExists makes it.
 * Events enter through InsertIfAbsent, are read back by service and time range, and leave through
 * PruneUnassignedBefore.
 */
#include "store/lpr_events.h"

#include <fmt/format.h>

#include "store/db_time.h"
#include "store/init.h"

namespace store {

common::Status LPREvents::CreateIfNotExists() const {
  auto h = ResolveDB(db);
  if (!h) return common::Fail(h.error());
  auto s = (*h)->Lock();
  if (auto r = s.Exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (EventKey TEXT PRIMARY KEY, ServiceID TEXT NOT NULL, "
                                  "CameraKey TEXT NOT NULL, EventTimestamp DATETIME NOT NULL, LicensePlate TEXT NOT NULL, "
                                  "NormalizedLicensePlate TEXT NOT NULL, FirstSeenAt DATETIME NOT NULL)",
                                  TableName));
      !r) {
    return r;
  }
  // ServiceID leads because ListBetween fixes it with an equality and then ranges over
  // EventTimestamp, so one stretch of the index answers it. The table name is part of the index
  // name, so a second table gets its own index.
  return s.Exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_service_timestamp ON {0}(ServiceID, EventTimestamp)",
                            TableName));
}

common::Status LPREvents::InsertIfAbsent(const LPREvent& event) const {
  if (event.EventKey.empty()) return common::Fail("event key is required");
  // The event is const, so a substituted time reaches the row but not the caller's object.
  common::SysTime firstSeen = IsZeroTime(event.FirstSeenAt) ? common::Now() : event.FirstSeenAt;
  auto h = ResolveDB(db);
  if (!h) return common::Fail(h.error());
  // Declared before the statement so that it is destroyed after it: the statement's destructor
  // still touches the connection and needs the lock.
  auto s = (*h)->Lock();
  auto st = s.Prepare(fmt::format(
      "INSERT INTO {} (EventKey, ServiceID, CameraKey, EventTimestamp, LicensePlate, NormalizedLicensePlate, "
      "FirstSeenAt) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(EventKey) DO NOTHING",
      TableName));
  if (!st) return common::Fail(st.error());
  // The order must match the column list above. The last value is firstSeen, not
  // event.FirstSeenAt, which may be zero.
  if (auto r = st->BindAll(event.EventKey, event.ServiceID, event.CameraKey, event.EventTimestamp, event.LicensePlate,
                           event.NormalizedLicensePlate, firstSeen);
      !r) {
    return r;
  }
  return st->Exec();
}

common::Result<std::vector<LPREvent>> LPREvents::ListBetween(std::string_view serviceID, common::SysTime from,
                                                             common::SysTime to) const {
  auto h = ResolveDB(db);
  if (!h) return common::Fail(h.error());
  auto s = (*h)->Lock();
  auto st = s.Prepare(fmt::format(
      "SELECT EventKey, ServiceID, CameraKey, EventTimestamp, LicensePlate, NormalizedLicensePlate, FirstSeenAt "
      "FROM {} WHERE ServiceID = ? AND EventTimestamp >= ? AND EventTimestamp <= ? ORDER BY EventTimestamp, EventKey",
      TableName));
  if (!st) return common::Fail(st.error());
  // The bounds get the same text form as InsertIfAbsent gave the stored times, so the comparison
  // is like with like.
  if (auto r = st->BindAll(serviceID, from, to); !r) return common::Fail(r.error());
  std::vector<LPREvent> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return common::Fail(row.error());
    if (!*row) return out;
    LPREvent e;
    e.EventKey = st->Text(0);
    e.ServiceID = st->Text(1);
    e.CameraKey = st->Text(2);
    auto ts = st->Time(3);
    if (!ts) return common::Fail(ts.error());
    e.EventTimestamp = ts->value_or(common::SysTime{});
    e.LicensePlate = st->Text(4);
    e.NormalizedLicensePlate = st->Text(5);
    auto seen = st->Time(6);
    if (!seen) return common::Fail(seen.error());
    e.FirstSeenAt = seen->value_or(common::SysTime{});
    out.push_back(std::move(e));
  }
}

common::Status LPREvents::PruneUnassignedBefore(common::SysTime cutoff, std::string_view weighingsTable) const {
  auto h = ResolveDB(db);
  if (!h) return common::Fail(h.error());
  auto s = (*h)->Lock();
  // The subquery must leave out NULL: in SQL, NOT IN over a list holding a NULL is never true, so
  // a single weighing without a plate event would stop every deletion.
  auto st = s.Prepare(fmt::format(
      "DELETE FROM {} WHERE EventTimestamp < ? AND EventKey NOT IN (SELECT LicensePlateEventKey FROM {} "
      "WHERE LicensePlateEventKey IS NOT NULL AND LicensePlateEventKey != '')",
      TableName, weighingsTable));
  if (!st) return common::Fail(st.error());
  if (auto r = st->BindAll(cutoff); !r) return r;
  return st->Exec();
}

}  // namespace store
