/*
 * Turns a Body variant back into a KNXnet/IP frame, the reverse of Decode. Encode writes the
 * six-byte header with a zero total length, and BodyWriter appends the fields of the held
 * alternative through Writer. Only after that is the total patched into bytes 4 and 5. Opaque
 * trailing blocks are appended even when their check fails. The first failure is remembered and
 * makes the whole encode fail, so no partly valid frame is returned.
 */
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "knx_discovery/utils/errors.h"
#include "knx_discovery/utils/knx_codec.h"
#include "knx_discovery/utils/structures.h"

namespace knx_discovery::utils {
namespace {

using common::Bytes;

// Appends a body's fields and keeps the first structure that would not decode again.
class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }

  void WriteHPAI(const HPAI& hpai) {
    // The length byte written is kHPAILength, the value ReadHPAI requires. It is followed by the
    // protocol, four address bytes and the port high byte first.
    out_.push_back(kHPAILength);
    out_.push_back(hpai.HostProtocol);
    out_.insert(out_.end(), hpai.Address.begin(), hpai.Address.end());
    out_.push_back(static_cast<std::uint8_t>(hpai.Port >> 8));
    out_.push_back(static_cast<std::uint8_t>(hpai.Port & 0xff));
  }

  void WriteConnectionHeader(const ConnectionHeader& h) {
    // The leading 4 is the structure's own length, which ReadConnectionHeader requires.
    out_.insert(out_.end(), {4, h.ChannelID, h.SequenceCounter, h.Status});
  }

  void Raw(common::ByteView bytes, common::Status check) {
    if (!check && !error_) error_ = std::move(check.error());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  std::optional<common::Error>& Problem() { return error_; }
  Bytes& Out() { return out_; }

 private:
  Bytes out_;
  std::optional<common::Error> error_;
};

struct BodyWriter {
  Writer& w;

  void operator()(const SearchRequest& b) { w.WriteHPAI(b.DiscoveryEndpoint); }
  void operator()(const SearchResponse& b) {
    w.WriteHPAI(b.ControlEndpoint);
    w.Raw(b.DIBs, CheckDIBs(b.DIBs));
  }
  void operator()(const DescriptionRequest& b) { w.WriteHPAI(b.ControlEndpoint); }
  void operator()(const DescriptionResponse& b) { w.Raw(b.DIBs, CheckDIBs(b.DIBs)); }
  void operator()(const ConnectRequest& b) {
    w.WriteHPAI(b.ControlEndpoint);
    w.WriteHPAI(b.DataEndpoint);
    w.Raw(b.CRI, CheckStructure(b.CRI, "CRI"));
  }
  void operator()(const ConnectResponse& b) {
    w.U8(b.ChannelID);
    w.U8(b.Status);
    // Mirrors the short form Decode accepts: without a data endpoint only channel and status are
    // written. A CRD in that case is an error, because Decode would have nowhere to put it.
    if (b.DataEndpoint) {
      w.WriteHPAI(*b.DataEndpoint);
      w.Raw(b.CRD, b.CRD.empty() ? common::Ok() : CheckStructure(b.CRD, "CRD"));
    } else if (!b.CRD.empty()) {
      w.Raw(b.CRD, common::Fail(common::Wrap(ErrInvalid, "CRD without a data endpoint")));
    }
  }
  void operator()(const ConnectionStateRequest& b) { ChannelAndEndpoint(b); }
  void operator()(const DisconnectRequest& b) { ChannelAndEndpoint(b); }
  void operator()(const ConnectionStateResponse& b) { ChannelAndStatus(b); }
  void operator()(const DisconnectResponse& b) { ChannelAndStatus(b); }
  void operator()(const TunnellingRequest& b) { WithCEMI(b); }
  void operator()(const DeviceConfigurationRequest& b) { WithCEMI(b); }
  void operator()(const TunnellingAck& b) { w.WriteConnectionHeader(b.Header); }
  void operator()(const DeviceConfigurationAck& b) { w.WriteConnectionHeader(b.Header); }
  // Unknown services are written back as their raw body, with no check.
  void operator()(const OtherService& b) { w.Raw(b.Body, common::Ok()); }

  template <typename T>
  void ChannelAndEndpoint(const T& b) {
    w.U8(b.ChannelID);
    w.U8(b.Reserved);
    w.WriteHPAI(b.ControlEndpoint);
  }
  template <typename T>
  void ChannelAndStatus(const T& b) {
    w.U8(b.ChannelID);
    w.U8(b.Status);
  }
  template <typename T>
  void WithCEMI(const T& b) {
    w.WriteConnectionHeader(b.Header);
    w.Raw(b.CEMI, CheckCEMI(b.CEMI));
  }
};

}  // namespace

common::Result<Bytes> Encode(const Body& body) {
  const std::uint16_t service_type = ServiceTypeOf(body);
  Writer w;
  w.Out() = {kHeaderLength,
             kProtocolVersion,
             static_cast<std::uint8_t>(service_type >> 8),
             static_cast<std::uint8_t>(service_type & 0xff),
             0,
             0};
  // The total-length bytes stay 0 until the body size is known.
  std::visit(BodyWriter{w}, body);
  if (w.Problem()) {
    return common::Fail(common::Wrap(*w.Problem(), "encode " + ServiceName(service_type)));
  }
  Bytes& out = w.Out();
  // The total-length field has 16 bits, so a frame over 65535 bytes cannot be described.
  if (out.size() > std::numeric_limits<std::uint16_t>::max()) {
    return common::Fail(common::Wrapf(ErrInvalid, "encode {}: frame of {} bytes is too long",
                                      ServiceName(service_type), out.size()));
  }
  // For example, a 14-byte frame stores 0x00 0x0E.
  out[4] = static_cast<std::uint8_t>(out.size() >> 8);
  out[5] = static_cast<std::uint8_t>(out.size() & 0xff);
  return std::move(out);
}

}  // namespace knx_discovery::utils
