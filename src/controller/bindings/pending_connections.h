#pragma once

// Connections that wait for the user's word: a PIN that came from a link or from a second copy
// of the program names a home chosen by whoever made the link, so it is exchanged for its token
// and shown, and connects only once the user agrees.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"

namespace controller {

enum class PendingSource { Link, Handover };

std::string_view PendingSourceName(PendingSource source);

struct PendingConnection {
  std::string ID;
  PendingSource Source = PendingSource::Link;
  std::string Project;                         // the project's name
  std::string Device;                          // the home's serial number, else its device UUID
  std::string Relay;                           // the relay's name, else its address
  common::Time ExpiresAt = common::kZeroTime;  // the token's expiry
  std::string Token;
};

// {"id", "source", "project", "device", "relay", "expiresAt"} for each, the token left out;
// expiresAt in Unix seconds.
nlohmann::json PendingJSON(const std::vector<PendingConnection>& pending);

inline constexpr std::size_t kMaxPendingConnections = 16;

// The waiting connections, each until it is answered or its token expires. Any thread may call
// it; onChange runs after each change, outside the lock, on the thread that made it.
class PendingConnections {
 public:
  using Now = std::function<common::Time()>;

  explicit PendingConnections(
      Now now = [] { return common::Clock::now(); }, std::size_t limit = kMaxPendingConnections);

  void SetOnChange(std::function<void()> onChange);

  // Holds token and returns its ID. A token that cannot be read or has expired is refused; so is
  // one more while limit wait.
  common::Result<std::string> Add(PendingSource source, const std::string& token);
  // The waiting ones, oldest first.
  std::vector<PendingConnection> List();
  // Takes one out for its answer; an unknown ID, or one whose token has expired, is an error.
  common::Result<PendingConnection> Take(const std::string& id);
  // Forgets those whose token has expired.
  void DropExpired();

 private:
  // Under mu_; true when any was dropped.
  bool dropExpiredLocked();
  void changed() const;

  const Now now_;
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::uint64_t added_ = 0;
  std::map<std::uint64_t, PendingConnection> waiting_;  // by arrival
  std::function<void()> onChange_;
};

}  // namespace controller
