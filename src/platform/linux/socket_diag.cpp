/*
 * Queries the Linux kernel's socket tables over a NETLINK_SOCK_DIAG socket and turns each
 * inet_diag answer into a SocketRow. Ask opens a fresh netlink socket for each request and sends
 * one nlmsghdr followed by an inet_diag_req_v2. It then reads answers until NLMSG_DONE, an error
 * message, or the first socket of a single lookup. ToRow decodes the addresses, state, uid and
 * inode, then walks the trailing attributes for the IPv6-only flag. ListUDPSockets dumps both
 * address families, while FindTCPSocket asks for one exact four-tuple and drops whatever answer is
 * not that connection.
 */
#include "platform/linux/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform::linux_diag {
namespace {

namespace ip = boost::asio::ip;

// Every failure reads "socket diagnostics: <step>: <strerror text>", for example with the step
// "send" or "query".
common::Error SystemError(std::string_view what, int code) {
  return common::Errorf("socket diagnostics: {}: {}", what, std::strerror(code));
}

// Owns one netlink descriptor for a single request and closes it once, on destruction. fd() is
// negative when socket() failed, so callers must check it before use.
class NetlinkSocket {
 public:
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The kernel's four words of an address: one for IPv4, all four for IPv6, network order.
void PutAddress(const ip::address& address, __be32 (&words)[4]) {
  // Zeroing first leaves words 1 to 3 at zero for IPv4, where only 4 of the 16 bytes are copied.
  std::memset(words, 0, sizeof words);
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  }
}

// The family decides the width: AF_INET reads the 4 bytes of words[0], and any other family reads
// all 16 as IPv6.
ip::address TakeAddress(std::uint8_t family, const __be32 (&words)[4]) {
  if (family == AF_INET) {
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return ip::address_v4(bytes);
  }
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), words, bytes.size());
  const ip::address_v6 v6(bytes);
  // A dual-stack socket talking IPv4 shows its addresses mapped (::ffff:a.b.c.d).
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  return v6;
}

// The kernel's NLMSG_* and RTA_* macros cast in C's way; these walk the same layout.
constexpr std::size_t kHeaderLength = NLMSG_ALIGN(sizeof(nlmsghdr));
// The offset of the attribute area from the message start. A message shorter than this lacks a
// whole inet_diag_msg, which is why Ask skips such messages before ToRow reads one.
constexpr std::size_t kMessageLength = kHeaderLength + NLMSG_ALIGN(sizeof(inet_diag_msg));
constexpr std::size_t kAttributeHeader = RTA_ALIGN(sizeof(rtattr));

template <class T>
const T* Payload(const nlmsghdr* header) {
  // The caller must already know that nlmsg_len covers a whole T, since nothing here checks it.
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(header) + kHeaderLength);
}

// The attribute at offset of a message's attribute area, or none past its end.
const rtattr* AttributeAt(const char* area, std::size_t size, std::size_t offset) {
  // Both the fixed rtattr header and the attribute's declared length must fit in size. For
  // example, with size 8 and offset 4 the header fits, but an rta_len of 8 gives 4+8>8 and yields
  // nullptr.
  if (offset + sizeof(rtattr) > size) return nullptr;
  const auto* attribute = reinterpret_cast<const rtattr*>(area + offset);
  // An rta_len below the header size would make the loop's RTA_ALIGN step zero, so such an
  // attribute ends the walk instead.
  if (attribute->rta_len < sizeof(rtattr) || offset + attribute->rta_len > size) return nullptr;
  return attribute;
}

// Requires nlmsg_len >= kMessageLength, which Ask checks first; otherwise the size subtraction
// below would wrap around.
SocketRow ToRow(const nlmsghdr& header) {
  const auto* message = Payload<inet_diag_msg>(&header);
  SocketRow row;
  row.Local = {TakeAddress(message->idiag_family, message->id.idiag_src),
               ntohs(message->id.idiag_sport)};
  row.Remote = {TakeAddress(message->idiag_family, message->id.idiag_dst),
                ntohs(message->id.idiag_dport)};
  row.TimeWait = message->idiag_state == TCP_TIME_WAIT;
  row.Uid = message->idiag_uid;
  row.Inode = message->idiag_inode;
  // Attributes start right after the aligned inet_diag_msg, so they lie kMessageLength bytes from
  // the header; that offset is the one subtracted for size.
  const char* area = reinterpret_cast<const char*>(message) + NLMSG_ALIGN(sizeof *message);
  const std::size_t size = header.nlmsg_len - kMessageLength;
  for (std::size_t offset = 0; const rtattr* attribute = AttributeAt(area, size, offset);
       offset += RTA_ALIGN(attribute->rta_len)) {
    // INET_DIAG_SKV6ONLY carries one byte after its header, and the length check proves that byte
    // is present. A row without this attribute keeps V6Only false.
    if (attribute->rta_type == INET_DIAG_SKV6ONLY && attribute->rta_len > kAttributeHeader) {
      row.V6Only = reinterpret_cast<const std::uint8_t*>(attribute)[kAttributeHeader] != 0;
    }
  }
  return row;
}

// Sends one request and collects the sockets of the answer: the whole list for a dump, else
// the one socket, none when the kernel has no such socket.
common::Result<std::vector<SocketRow>> Ask(const inet_diag_req_v2& body, bool dump) {
  // A new socket per request means no answer from another request can be read here.
  NetlinkSocket socket;
  if (socket.fd() < 0) return common::Fail(SystemError("open", errno));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  // nlmsg_len counts the header and the request body together.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  request.body = body;
  // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return common::Fail(SystemError("send", errno));
  }
  std::vector<SocketRow> rows;
  // A dump may span many recv calls, and each received datagram is parsed on its own. The
  // alignment makes the nlmsghdr cast at offset 0 valid.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t received = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    // A signal interrupting recv just retries the read.
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return common::Fail(SystemError("receive", errno));
    if (received == 0) return rows;
    const auto size = static_cast<std::size_t>(received);
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
      // A length below a header, or one running past the received bytes, abandons the rest of this
      // datagram; the outer loop then reads the next one.
      if (header->nlmsg_len < sizeof(nlmsghdr) || offset + header->nlmsg_len > size) break;
      // The offset advances before the type checks, so the continue below moves on to the next
      // message.
      offset += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type == NLMSG_DONE) return rows;
      if (header->nlmsg_type == NLMSG_ERROR) {
        // nlmsgerr carries a negated errno, and 0 is a plain acknowledgement. For a single lookup,
        // ENOENT means the kernel has no such socket, which yields the empty list.
        const int code = -Payload<nlmsgerr>(header)->error;
        if (code == 0 || (!dump && code == ENOENT)) return rows;
        return common::Fail(SystemError("query", code));
      }
      // Skips other message types and messages too short to hold an inet_diag_msg.
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < kMessageLength) {
        continue;
      }
      rows.push_back(ToRow(*header));
      // A single lookup wants exactly one socket, so it stops at the first.
      if (!dump) return rows;
    }
  }
}

// TakeAddress already unwraps v4-mapped addresses, so a dual-stack row compares equal to a plain
// IPv4 address.
bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.Port == b.Port && a.Address == b.Address;
}

}  // namespace

// Makes two dumps, AF_INET then AF_INET6; idiag_states of ~0U selects every state. A failure of
// either dump discards everything gathered so far.
common::Result<std::vector<SocketRow>> ListUDPSockets() {
  std::vector<SocketRow> all;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_UDP;
    body.idiag_states = ~0U;
    auto rows = Ask(body, true);
    if (!rows) return common::Fail(std::move(rows.error()));
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

common::Result<std::optional<SocketRow>> FindTCPSocket(const SocketAddress& local,
                                                       const SocketAddress& remote) {
  // Local and remote of different families cannot form one connection, so this answers "none"
  // without asking the kernel.
  if (local.Address.is_v4() != remote.Address.is_v4()) return std::optional<SocketRow>();
  inet_diag_req_v2 body{};
  body.sdiag_family = local.Address.is_v4() ? AF_INET : AF_INET6;
  body.sdiag_protocol = IPPROTO_TCP;
  body.idiag_states = ~0U;
  body.id.idiag_sport = htons(local.Port);
  body.id.idiag_dport = htons(remote.Port);
  PutAddress(local.Address, body.id.idiag_src);
  PutAddress(remote.Address, body.id.idiag_dst);
  // INET_DIAG_NOCOOKIE in both halves makes the kernel match by the four addresses rather than by
  // a socket cookie.
  body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto rows = Ask(body, false);
  if (!rows) return common::Fail(std::move(rows.error()));
  // Without a connection of these four addresses the kernel answers with a listener on local.
  if (rows->empty() || !SameAddress((*rows)[0].Local, local) ||
      !SameAddress((*rows)[0].Remote, remote)) {
    return std::optional<SocketRow>();
  }
  return std::optional<SocketRow>((*rows)[0]);
}

}  // namespace platform::linux_diag
