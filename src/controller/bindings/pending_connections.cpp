/*
 * Keeps connections that wait for the user's answer in a map ordered by arrival, guarded by one
 * mutex. Add decodes the token, refuses it when it has expired or when the limit is reached, and
 * stores a display summary beside the token. List, Take and DropExpired first forget entries whose
 * token has expired, as Add does before its limit check. Each change is reported through the
 * onChange callback, which runs after the lock is released.
 */
#include "controller/bindings/pending_connections.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/uuid.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/base/token_claims.h"

namespace controller {

// Any value other than Link reads as "handover".
std::string_view PendingSourceName(PendingSource source) {
  return source == PendingSource::Link ? "link" : "handover";
}

nlohmann::json PendingJSON(const std::vector<PendingConnection>& pending) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : pending) {
    list.push_back({{"id", p.ID},
                    {"source", PendingSourceName(p.Source)},
                    {"project", p.Project},
                    {"device", p.Device},
                    {"relay", p.Relay},
                    {"expiresAt", common::UnixSeconds(p.ExpiresAt)}});
  }
  return list;
}

PendingConnections::PendingConnections(Now now, std::size_t limit)
    : now_(std::move(now)), limit_(limit) {}

void PendingConnections::SetOnChange(std::function<void()> onChange) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(onChange);
}

common::Result<std::string> PendingConnections::Add(PendingSource source,
                                                    const std::string& token) {
  auto claims = ExtractTokenClaims(token);
  if (!claims) return common::Fail(common::Wrap(claims.error(), "hold connection"));
  // Checked against now_, the same clock that later drops expired entries.
  if (IsExpired(*claims, now_())) {
    return common::Fail(common::Wrap(ErrExpired, "hold connection: the token"));
  }
  PendingConnection entry{
      .ID = common::NewUUIDv4(),
      .Source = source,
      .Project = claims->ProjectName,
      .Device = claims->DeviceInfo.SerialNumber.empty() ? claims->DeviceUUID
                                                        : claims->DeviceInfo.SerialNumber,
      .Relay = claims->RelayName.empty() ? claims->RelayAPI : claims->RelayName,
      .ExpiresAt = claims->Expiration,
      .Token = token,
  };
  const std::string id = entry.ID;
  {
    std::lock_guard lock(mu_);
    // Expired entries are dropped before counting, so they never hold a slot: with the default
    // limit of 16 and 16 waiting, the seventeenth is refused only if none of them has expired.
    dropExpiredLocked();
    if (waiting_.size() >= limit_) {
      return common::Fail(common::Errorf(
          "hold connection: {} connections already wait for an answer", waiting_.size()));
    }
    // added_ only grows, so the map's key order is arrival order, and List returns the oldest
    // first.
    waiting_.emplace(++added_, std::move(entry));
  }
  Log().Info().Msgf("A connection from a {} waits for the user's answer",
                    PendingSourceName(source));
  // Called after the lock is released, since changed takes mu_ itself and std::mutex is not
  // recursive.
  changed();
  return id;
}

std::vector<PendingConnection> PendingConnections::List() {
  std::vector<PendingConnection> list;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    dropped = dropExpiredLocked();
    for (const auto& [order, entry] : waiting_) list.push_back(entry);
  }
  if (dropped) changed();
  return list;
}

common::Result<PendingConnection> PendingConnections::Take(const std::string& id) {
  std::optional<PendingConnection> taken;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    dropped = dropExpiredLocked();
    // A linear search by ID; an entry that was just dropped as expired is reported as not found.
    const auto it =
        std::ranges::find_if(waiting_, [&](const auto& e) { return e.second.ID == id; });
    if (it != waiting_.end()) {
      taken = std::move(it->second);
      waiting_.erase(it);
    }
  }
  // The callback runs when anything expired or was taken, even if the lookup failed.
  if (dropped || taken) changed();
  if (!taken) {
    return common::Fail(common::Wrapf(
        ErrNotFound, "no connection {} waits for an answer (answered, expired or unknown)", id));
  }
  return std::move(*taken);
}

void PendingConnections::DropExpired() {
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    dropped = dropExpiredLocked();
  }
  if (dropped) changed();
}

bool PendingConnections::dropExpiredLocked() {
  const auto now = now_();
  // Strictly later: an entry whose ExpiresAt equals now is kept.
  return std::erase_if(waiting_, [&](const auto& e) { return now > e.second.ExpiresAt; }) > 0;
}

void PendingConnections::changed() const {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it, so the callback may call List or Take without
    // deadlocking.
    notify = onChange_;
  }
  if (notify) notify();
}

}  // namespace controller
