#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "udp_server/endpoint.h"

namespace controller {

// Which KNXnet/IP searches the discovery responder answers. The answers name 127.0.0.1, so only
// a tool on this host can use them; answering another host would hand it every remote
// interface's name, serial number and MAC address, and a forged source would make the responder
// an amplifier. So: requesters whose address is one of this host's, each address once per
// window (whatever its port), and at most budget searches per window in all.
class SearchAdmission {
 public:
  enum class Verdict { kAnswer, kNotThisHost, kRepeated, kOverBudget };
  using AddressLister = std::function<std::vector<udp_server::IPAddress>()>;

  SearchAdmission(AddressLister hostAddresses, common::Duration window, std::size_t budget);

  Verdict Admit(const udp_server::IPAddress& from, common::Time now);

 private:
  // The host's addresses are listed again when an unknown one asks, at most once per window.
  bool fromThisHost(const udp_server::IPAddress& from, common::Time now);

  AddressLister list_;
  common::Clock::duration window_;
  std::size_t budget_;
  std::vector<udp_server::IPAddress> host_;
  std::optional<common::Time> listedAt_;
  // Answered addresses; entries older than the window go at each answer, so a flood of
  // addresses cannot grow the map without bound.
  std::map<std::string, common::Time> answered_;
  common::Time budgetStart_{};
  std::size_t answeredInWindow_ = 0;
};

// The IPv4 addresses of this host's interfaces.
std::vector<udp_server::IPAddress> HostIPv4Addresses();

}  // namespace controller
