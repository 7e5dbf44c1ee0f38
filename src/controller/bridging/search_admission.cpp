/*
 * Decides for each search requester whether the responder answers, and lists this host's IPv4
 * addresses. Admit checks in order that the address belongs to this host, that it was not answered
 * within the window, and that the window's shared budget has room. Only an answer uses up budget
 * and records the address. The cached host list is refreshed lazily from fromThisHost.
 */
#include "controller/bridging/search_admission.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace controller {

SearchAdmission::SearchAdmission(AddressLister hostAddresses, common::Duration window,
                                 std::size_t budget)
    : list_(std::move(hostAddresses)),
      window_(std::chrono::duration_cast<common::Clock::duration>(window)),
      budget_(budget) {}

SearchAdmission::Verdict SearchAdmission::Admit(const udp_server::IPAddress& from,
                                                common::Time now) {
  if (!fromThisHost(from, now)) return Verdict::kNotThisHost;
  const std::string key = from.String();
  // Keyed by the address text alone, so a different port of an answered address still counts as
  // repeated.
  if (const auto it = answered_.find(key); it != answered_.end() && now - it->second < window_) {
    return Verdict::kRepeated;
  }
  // The budget window is fixed, not sliding; it restarts at the first search after it ends. With a
  // 1 s window and budget 2: answers at 0.0 and 0.1, over budget at 0.5, and a new count at 1.0.
  if (now - budgetStart_ >= window_) {
    budgetStart_ = now;
    answeredInWindow_ = 0;
  }
  if (answeredInWindow_ >= budget_) return Verdict::kOverBudget;
  ++answeredInWindow_;
  std::erase_if(answered_, [&](const auto& entry) { return now - entry.second >= window_; });
  answered_[key] = now;
  return Verdict::kAnswer;
}

bool SearchAdmission::fromThisHost(const udp_server::IPAddress& from, common::Time now) {
  // All of 127.0.0.0/8 is this host's.
  if (const auto v4 = from.To4(); v4 && (*v4)[0] == 127) return true;
  if (std::ranges::find(host_, from) != host_.end()) return true;
  // A listing younger than the window is trusted, so a stream of unknown addresses cannot make
  // every search list the interfaces again.
  if (listedAt_ && now - *listedAt_ < window_) return false;
  host_ = list_();
  listedAt_ = now;
  return std::ranges::find(host_, from) != host_.end();
}

std::vector<udp_server::IPAddress> HostIPv4Addresses() {
  std::vector<udp_server::IPAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address{};
    // The family was checked to be AF_INET, so the entry holds a sockaddr_in to copy from.
    std::memcpy(&address, it->ifa_addr, sizeof address);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &address.sin_addr, octets.size());
    out.push_back(udp_server::IPAddress::FromV4(octets));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace controller
