/*
 * Answers KNX search requests seen on the local network with the SEARCH_RESPONSE frames that
 * bindings have cached from their homes. Start opens a UDP socket on the KNX port, joins the
 * multicast group on every multicast-capable interface, builds an interface-name map and runs
 * Listen on its own thread. Listen polls the socket and an eventfd, reads each datagram along with
 * its arrival interface, and hands it to Process. Process asks SearchAdmission, under mu, whether
 * to answer; if so, SendCachedResponses replays every binding's cache to the requester. Stop
 * raises shutdown, signals the eventfd, joins the thread and closes both descriptors, and a
 * stopped component is not started again.
 */
#include "controller/bridging/knx_discovery_server_component.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "common/time_text.h"
#include "controller/base/binding.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bridging/search_admission.h"
#include "knx_discovery/discovery/send_response.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReceiveBufferSize = 1024;
// This is the poll timeout in milliseconds, so the loop rechecks shutdown at least this often even
// without a wake-up.
constexpr int kReadDeadlineMs = 1000;
constexpr auto kRepeatWindow = 1s;
// Searches answered per repeat window in all; a tool searches a few times a minute.
constexpr std::size_t kSearchesAnsweredPerWindow = 20;
// These service type values are compared against bytes 2 and 3 of a received packet, read high
// byte first.
constexpr std::uint16_t kSearchRequest = 0x0201;
constexpr std::uint16_t kSearchResponse = 0x0202;

// Formats errno at call time, so callers build the error before close or any other call that may
// change errno.
common::Error SystemError(std::string_view what) {
  return common::Errorf("{}: {}", what, std::strerror(errno));
}

in_addr GroupAddress() {
  in_addr group{};
  ::inet_pton(AF_INET, kKNXMulticastGroup, &group);
  return group;
}

// A UDP socket on 0.0.0.0:port; with reuse and a membership of the group on the system's
// default multicast interface when multicast is asked for.
common::Result<int> OpenSocket(std::uint16_t port, bool multicast) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(SystemError("socket"));
  const int on = 1;
  // Address reuse is set only for the multicast socket, and before bind, so other listeners can
  // share the port.
  if (multicast && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    const auto err = SystemError("setsockopt SO_REUSEADDR");
    ::close(fd);
    return common::Fail(err);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const auto err = SystemError(fmt::format("listen udp 0.0.0.0:{}", port));
    ::close(fd);
    return common::Fail(err);
  }
  if (multicast) {
    // imr_ifindex stays 0, so the kernel picks the interface; JoinEveryInterface adds the others
    // later.
    ip_mreqn request{};
    request.imr_multiaddr = GroupAddress();
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
      const auto err = SystemError(fmt::format("join group {}", kKNXMulticastGroup));
      ::close(fd);
      return common::Fail(err);
    }
  }
  return fd;
}

// Index 0 means no IP_PKTINFO arrived. An index missing from the map built at Start, such as 7 for
// an interface added later, shows as "ifidx:7".
std::string InterfaceName(const std::map<int, std::string>& names, int index) {
  if (index == 0) return "unknown";
  if (const auto it = names.find(index); it != names.end()) return it->second;
  return fmt::format("ifidx:{}", index);
}

}  // namespace

// This is the state shared by the component and its listen thread. The thread holds its own
// shared_ptr, so Impl lives until both have let go.
struct KNXDiscoveryServerComponent::Impl {
  std::weak_ptr<BridgingHost> host;
  std::uint16_t port = kKNXnetIPPort;
  std::string id;
  std::atomic<bool> started{false};
  std::atomic<bool> shutdown{false};
  // conn is the UDP socket, and wake is an eventfd that Stop writes to so that poll returns at
  // once. Both are -1 while not started.
  int conn = -1;
  int wake = -1;
  std::thread loop;
  // Start fills this before the thread runs, and afterwards it is only read, so it is used without
  // a lock.
  std::map<int, std::string> interfaceNames;
  SearchAdmission admission{HostIPv4Addresses, kRepeatWindow,
                            kSearchesAnsweredPerWindow};  // guarded by mu
  std::shared_mutex mu;
  std::mutex lifecycle;  // serialises Start and Stop

  void JoinEveryInterface() const;
  void Listen();
  void Process(common::ByteView data, const udp_server::UDPEndpoint& source,
               const std::string& ifname);
  void SendCachedResponses(const udp_server::UDPEndpoint& source, const std::string& ifname);
};

void KNXDiscoveryServerComponent::Impl::JoinEveryInterface() const {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    Log().Warn().Err(SystemError("getifaddrs")).Msg("Failed to get network interfaces");
    return;
  }
  std::set<std::string> seen;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    const unsigned flags = it->ifa_flags;
    // getifaddrs lists an interface once per address, so names already handled are skipped. A name
    // is recorded before the flag checks, so a down interface is not retried either.
    if (it->ifa_name == nullptr || !seen.insert(it->ifa_name).second) continue;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_MULTICAST)) continue;
    ip_mreqn request{};
    request.imr_multiaddr = GroupAddress();
    request.imr_ifindex = static_cast<int>(::if_nametoindex(it->ifa_name));
    const bool joined =
        ::setsockopt(conn, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
    if (!joined && errno == EADDRINUSE) {
      // The socket joined on the system's default multicast interface when it was opened.
      Log().Debug().Msgf("KNX multicast group {} already joined on interface {}",
                         kKNXMulticastGroup, it->ifa_name);
    } else if (!joined) {
      Log()
          .Warn()
          .Err(SystemError("join group"))
          .Msgf("Failed to join multicast group on interface {}", it->ifa_name);
    } else {
      Log().Debug().Msgf("Joined KNX multicast group {} on interface {}", kKNXMulticastGroup,
                         it->ifa_name);
    }
  }
  ::freeifaddrs(list);
}

void KNXDiscoveryServerComponent::Impl::Listen() {
  Log().Debug().Msg("KNX Discovery Server listening for KNX packets...");
  std::array<std::uint8_t, kReceiveBufferSize> buffer{};
  // The buffer is sized and aligned for one in_pktinfo control message, which carries the arrival
  // interface index.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  while (!shutdown.load()) {
    std::array<pollfd, 2> fds{{{conn, POLLIN, 0}, {wake, POLLIN, 0}}};
    // Waits on both descriptors for up to a second. A write from Stop returns early, and the
    // shutdown check then ends the loop.
    const int ready = ::poll(fds.data(), fds.size(), kReadDeadlineMs);
    if (ready == 0 || shutdown.load()) continue;
    if (ready < 0) {
      if (errno != EINTR)
        Log().Error().Err(SystemError("poll")).Msg("Error reading KNX discovery packet");
      continue;
    }
    // Readiness on wake alone goes straight back to the loop test.
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // MSG_DONTWAIT keeps a spurious readiness from blocking the loop. A datagram longer than 1024
    // bytes is cut to the buffer size.
    const ssize_t n = ::recvmsg(conn, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        Log().Error().Err(SystemError("recvmsg")).Msg("Error reading KNX discovery packet");
      }
      continue;
    }
    if (from.sin_family != AF_INET) {
      Log().Error().Msg("Source is not a UDP address");
      continue;
    }
    int index = 0;
    // Walks every control message, so the last IP_PKTINFO wins and index stays 0 when there is
    // none.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = info.ipi_ifindex;
      }
    }
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &from.sin_addr, octets.size());
    const udp_server::UDPEndpoint source{
        udp_server::IPAddress::FromV4(octets), ntohs(from.sin_port), {}};
    Process(common::ByteView(buffer.data(), static_cast<std::size_t>(n)), source,
            InterfaceName(interfaceNames, index));
  }
}

void KNXDiscoveryServerComponent::Impl::Process(common::ByteView data,
                                                const udp_server::UDPEndpoint& source,
                                                const std::string& ifname) {
  Log().Debug().Msgf("Received KNX packet ({} bytes) from {} on interface {}", data.size(), source,
                     ifname);
  if (data.size() < 6) {
    Log().Warn().Msg("Packet too short for KNX header");
    return;
  }
  // Bytes 2 and 3, high byte first, give the service type.
  const std::uint16_t service = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  if (service == kSearchResponse) {
    Log().Debug().Msgf("KNX SEARCH_RESPONSE received from {} on interface {}", source, ifname);
    return;
  }
  // Any service other than a search request or response is dropped without a log line.
  if (service != kSearchRequest) return;
  Log().Debug().Msgf("KNX SEARCH_REQUEST received from {} on interface {}", source, ifname);
  SearchAdmission::Verdict verdict = SearchAdmission::Verdict::kAnswer;
  {
    // Admission keeps per-source state, so it is updated under the exclusive lock, and responses
    // go out only after the lock is released.
    std::unique_lock lock(mu);
    verdict = admission.Admit(source.Address, common::Clock::now());
  }
  switch (verdict) {
    case SearchAdmission::Verdict::kAnswer:
      SendCachedResponses(source, ifname);
      return;
    case SearchAdmission::Verdict::kNotThisHost:
      Log().Debug().Msgf("Not answering KNX SEARCH_REQUEST from {}: not an address of this host",
                         source);
      return;
    case SearchAdmission::Verdict::kRepeated:
      // Repeats inside the window are dropped silently, unlike the other refusals.
      return;
    case SearchAdmission::Verdict::kOverBudget:
      Log().Debug().Msgf("Not answering KNX SEARCH_REQUEST from {}: {} searches answered already",
                         source, kSearchesAnsweredPerWindow);
      return;
  }
}

void KNXDiscoveryServerComponent::Impl::SendCachedResponses(const udp_server::UDPEndpoint& source,
                                                            const std::string& ifname) {
  const auto bindingHost = host.lock();
  // When the host is gone, nothing is sent.
  if (!bindingHost) return;
  const std::vector<BindingPtr> bindings = bindingHost->SnapshotBindings();
  std::vector<std::string> ids;
  for (const auto& binding : bindings) ids.push_back(binding->ID);
  Log().Debug().Msgf("sendCachedResponses - Found {} bindings: {}", bindings.size(),
                     common::FormatList(ids));
  // count also includes entries skipped for empty data and sends that failed, so the final log
  // reports entries seen.
  int count = 0;
  for (const auto& binding : bindings) {
    // Sent from a copy: no lock is held while sending.
    std::map<std::string, KNXDiscoveryInfo> cache;
    {
      std::shared_lock lock(binding->DiscoveryCacheMutex);
      cache = binding->DiscoveryCache;
    }
    Log().Debug().Msgf("sendCachedResponses - Binding {} has {} cache entries", binding->ID,
                       cache.size());
    for (const auto& [key, entry] : cache) {
      ++count;
      if (entry.Data.empty()) {
        Log().Debug().Msgf("sendCachedResponses - Skipping empty data for cache key {}", key);
        continue;
      }
      // From 127.0.0.1, the address the response names: some tools take the interface's
      // address from the sender instead of the response's HPAI.
      if (auto sent = knx_discovery::discovery::SendResponse(
              entry.Data, source, udp_server::IPAddress::V4(127, 0, 0, 1));
          !sent) {
        Log().Error().Err(sent.error()).Msg("Failed to send cached KNX response");
      } else {
        Log().Debug().Msgf(
            "Sent cached KNX SEARCH_RESPONSE ({} bytes) to {} from interface {} (cache key: {})",
            entry.Data.size(), source, ifname, key);
      }
    }
  }
  Log().Debug().Msgf("Sent {} cached KNX discovery responses to {}", count, source);
}

std::shared_ptr<KNXDiscoveryServerComponent>
KNXDiscoveryServerComponent::NewKNXDiscoveryServerComponent(std::weak_ptr<BridgingHost> host,
                                                            std::uint16_t port) {
  auto impl = std::make_shared<Impl>();
  impl->host = std::move(host);
  impl->port = port;
  // The id is the creation time in nanoseconds since the epoch.
  impl->id = fmt::format(
      "knx-discovery-server-{}",
      std::chrono::duration_cast<std::chrono::nanoseconds>(common::Clock::now().time_since_epoch())
          .count());
  return std::shared_ptr<KNXDiscoveryServerComponent>(
      new KNXDiscoveryServerComponent(std::move(impl)));
}

KNXDiscoveryServerComponent::KNXDiscoveryServerComponent(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

// Stopping from the destructor ends the thread and closes the descriptors if the component is
// still running.
KNXDiscoveryServerComponent::~KNXDiscoveryServerComponent() {
  Stop();
}

std::string KNXDiscoveryServerComponent::ID() const {
  return impl_->id;
}

std::string KNXDiscoveryServerComponent::Name() const {
  return "KNX Discovery Server";
}

bool KNXDiscoveryServerComponent::IsRunning() const {
  return impl_->started.load();
}

common::Status KNXDiscoveryServerComponent::Start() {
  Impl& s = *impl_;
  std::lock_guard guard(s.lifecycle);
  // lifecycle makes Start and Stop exclusive. shutdown is never cleared, so a component that has
  // been stopped refuses to start.
  if (s.started.load()) {
    return common::Fail(common::Wrap(ErrAlreadyStarted, "KNX Discovery server"));
  }
  if (s.shutdown.load()) {
    return common::Fail(common::Wrap(ErrGenericError,
                                     "KNX Discovery server: a stopped responder is not restarted"));
  }
  // The fallback socket has no reuse flag and no group membership at open, yet JoinEveryInterface
  // still tries per-interface joins on it.
  auto fd = OpenSocket(s.port, true);
  if (!fd) {
    Log()
        .Error()
        .Err(fd.error())
        .Msg("Failed to listen on multicast address, falling back to standard UDP");
    Log().Warn().Msg("Falling back to standard UDP listening...");
    fd = OpenSocket(s.port, false);
    if (!fd) return common::Fail(common::Wrap(fd.error(), "start KNX discovery UDP server"));
  }
  s.conn = *fd;
  const int on = 1;
  if (::setsockopt(s.conn, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    Log()
        .Warn()
        .Err(SystemError("IP_PKTINFO"))
        .Msg("Failed to set control message for destination");
  }
  const unsigned char loop = 1;
  // Multicast loopback delivers this socket's own multicast sends to listeners on this host.
  if (::setsockopt(s.conn, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    Log().Warn().Err(SystemError("IP_MULTICAST_LOOP")).Msg("Failed to set multicast loopback");
  }
  s.JoinEveryInterface();
  if (::setsockopt(s.conn, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    Log()
        .Warn()
        .Err(SystemError("IP_PKTINFO"))
        .Msg("Failed to set control message flag for interface");
  }
  // The if_nameindex array ends with a zero entry and is freed once the names are copied.
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (const struct if_nameindex* it = names; it->if_index != 0 && it->if_name != nullptr; ++it) {
      s.interfaceNames[static_cast<int>(it->if_index)] = it->if_name;
    }
    ::if_freenameindex(names);
  }
  // The eventfd is nonblocking. If creating it fails, the socket is closed so Start leaves nothing
  // open.
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) {
    const auto err = SystemError("eventfd");
    ::close(s.conn);
    s.conn = -1;
    return common::Fail(common::Wrap(err, "start KNX discovery UDP server"));
  }
  Log().Debug().Msgf(
      "KNX Discovery Server component started on UDP port {} for multicast address {}", s.port,
      kKNXMulticastGroup);
  // started is set before the thread starts, so a Stop right afterwards finds it and joins.
  s.started.store(true);
  // The thread captures the shared Impl, not the component, so its state stays valid while the
  // loop runs.
  s.loop = std::thread([impl = impl_] { impl->Listen(); });
  return {};
}

common::Status KNXDiscoveryServerComponent::Stop() {
  Impl& s = *impl_;
  std::lock_guard guard(s.lifecycle);
  // Stop on a never-started or already-stopped component does nothing and succeeds.
  if (!s.started.load()) return {};
  s.shutdown.store(true);
  const std::uint64_t one = 1;
  // One write makes the eventfd readable and wakes poll. If the write fails, the loop still sees
  // shutdown within a second.
  if (::write(s.wake, &one, sizeof one) < 0) {
    Log().Debug().Err(SystemError("eventfd write")).Msg("Waking the discovery listen loop");
  }
  // The last owner may let go on the loop's own thread; it cannot wait for itself.
  if (s.loop.get_id() == std::this_thread::get_id()) {
    s.loop.detach();
  } else if (s.loop.joinable()) {
    s.loop.join();
  }
  ::close(s.conn);
  ::close(s.wake);
  // Both descriptors are reset to -1 once closed.
  s.conn = -1;
  s.wake = -1;
  s.started.store(false);
  Log().Debug().Msg("KNX Discovery Server component stopped");
  return {};
}

}  // namespace controller
