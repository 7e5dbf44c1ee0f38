/*
 * Decodes a KNXnet/IP frame into the Body variant. Decode checks the six-byte header and requires
 * the total length to equal the frame size; DecodeBody then picks a routine by service type. Each
 * routine reads its fields in order through one Reader. Because the Reader's first error sticks, a
 * routine can read every field without checking each one, and Finish then returns either the body
 * or that error. Trailing blocks such as DIBs, CRI, CRD and cEMI are taken whole by Rest and
 * checked by separate functions.
 */
#include <algorithm>
#include <optional>
#include <utility>

#include "knx_discovery/utils/errors.h"
#include "knx_discovery/utils/knx_codec.h"
#include "knx_discovery/utils/structures.h"

namespace knx_discovery::utils {
namespace {

using common::ByteView;
using common::Result;

// A cursor over a frame body. The first problem sticks: later reads give zeros and touch no
// byte, and Finish reports that problem instead of the body.
class Reader {
 public:
  explicit Reader(ByteView body) : body_(body) {}

  std::size_t Remaining() const { return body_.size() - pos_; }

  std::uint8_t U8() {
    if (!Need(1)) return 0;
    return body_[pos_++];
  }

  HPAI ReadHPAI() {
    HPAI hpai;
    // Reads the length byte, the protocol, four address bytes and a big-endian port. A wrong
    // length byte records an error and leaves the cursor where it was, and the sticky error makes
    // every later read fail as well.
    if (!Need(kHPAILength)) return hpai;
    const ByteView s = body_.subspan(pos_, kHPAILength);
    if (s[0] != kHPAILength) {
      Check(common::Fail(
          common::Wrapf(ErrInvalid, "HPAI length byte {} is not {}", s[0], kHPAILength)));
      return hpai;
    }
    hpai.HostProtocol = s[1];
    std::copy_n(s.begin() + 2, 4, hpai.Address.begin());
    hpai.Port = static_cast<std::uint16_t>(s[6] << 8 | s[7]);
    pos_ += kHPAILength;
    return hpai;
  }

  ConnectionHeader ReadConnectionHeader() {
    // The structure's own first byte must be 4; on any failure an empty header is returned.
    if (!Need(4)) return {};
    const ByteView s = body_.subspan(pos_, 4);
    if (s[0] != 4) {
      Check(common::Fail(
          common::Wrapf(ErrInvalid, "connection header length byte {} is not 4", s[0])));
      return {};
    }
    pos_ += 4;
    return {s[1], s[2], s[3]};
  }

  common::Bytes Rest() {
    // Takes everything left and moves the cursor to the end, so a following ExpectEnd passes;
    // after an error it returns nothing.
    if (error_) return {};
    common::Bytes rest(body_.begin() + static_cast<std::ptrdiff_t>(pos_), body_.end());
    pos_ = body_.size();
    return rest;
  }

  void ExpectEnd() {
    if (!error_ && Remaining() != 0) {
      Check(common::Fail(
          common::Wrapf(ErrInvalid, "{} unexpected bytes after the body", Remaining())));
    }
  }

  // Only the first failure is kept, so the final message points at the earliest bad field.
  void Check(common::Status status) {
    if (!status && !error_) error_ = std::move(status.error());
  }

  Result<Body> Finish(Body body) {
    if (error_) return common::Fail(*error_);
    return body;
  }

 private:
  bool Need(std::size_t n) {
    if (error_) return false;
    if (Remaining() >= n) return true;
    // For example, with 3 bytes left and an HPAI needing 8, the message reports pos_ bytes read
    // and 5 more needed.
    Check(common::Fail(common::Wrapf(ErrInvalid, "body ends after {} bytes, {} more needed", pos_,
                                     n - Remaining())));
    return false;
  }

  ByteView body_;
  std::size_t pos_ = 0;
  std::optional<common::Error> error_;
};

template <typename T>
Result<Body> EndpointOnly(Reader& r) {
  T body{r.ReadHPAI()};
  r.ExpectEnd();
  return r.Finish(std::move(body));
}

template <typename T>
Result<Body> ChannelAndEndpoint(Reader& r) {
  T body;
  body.ChannelID = r.U8();
  body.Reserved = r.U8();
  body.ControlEndpoint = r.ReadHPAI();
  r.ExpectEnd();
  return r.Finish(std::move(body));
}

template <typename T>
Result<Body> ChannelAndStatus(Reader& r) {
  T body;
  body.ChannelID = r.U8();
  body.Status = r.U8();
  r.ExpectEnd();
  return r.Finish(std::move(body));
}

template <typename T>
Result<Body> WithCEMI(Reader& r) {
  T body{r.ReadConnectionHeader(), {}};
  body.CEMI = r.Rest();
  // The cEMI check also runs after an earlier error, but Check ignores it then because the first
  // error is already kept.
  r.Check(CheckCEMI(body.CEMI));
  return r.Finish(std::move(body));
}

template <typename T>
Result<Body> HeaderOnly(Reader& r) {
  T body{r.ReadConnectionHeader()};
  r.ExpectEnd();
  return r.Finish(std::move(body));
}

Result<Body> DecodeSearchResponse(Reader& r) {
  SearchResponse body;
  body.ControlEndpoint = r.ReadHPAI();
  // The DIBs run to the end of the frame, so no ExpectEnd is needed here.
  body.DIBs = r.Rest();
  r.Check(CheckDIBs(body.DIBs));
  return r.Finish(std::move(body));
}

Result<Body> DecodeDescriptionResponse(Reader& r) {
  DescriptionResponse body{r.Rest()};
  r.Check(CheckDIBs(body.DIBs));
  return r.Finish(std::move(body));
}

Result<Body> DecodeConnectRequest(Reader& r) {
  ConnectRequest body;
  body.ControlEndpoint = r.ReadHPAI();
  body.DataEndpoint = r.ReadHPAI();
  body.CRI = r.Rest();
  r.Check(CheckStructure(body.CRI, "CRI"));
  return r.Finish(std::move(body));
}

// A response that reports an error may end after the status byte.
Result<Body> DecodeConnectResponse(Reader& r) {
  ConnectResponse body;
  body.ChannelID = r.U8();
  body.Status = r.U8();
  // A 2-byte body of channel and status decodes with no data endpoint and an empty CRD. When more
  // bytes follow, an HPAI is required and anything after it is the CRD, which is checked only when
  // it is nonempty.
  if (r.Remaining() > 0) {
    body.DataEndpoint = r.ReadHPAI();
    body.CRD = r.Rest();
    if (!body.CRD.empty()) r.Check(CheckStructure(body.CRD, "CRD"));
  }
  return r.Finish(std::move(body));
}

Result<Body> DecodeBody(std::uint16_t service_type, Reader& r) {
  switch (service_type) {
    case service::kSearchRequest:
      return EndpointOnly<SearchRequest>(r);
    case service::kSearchResponse:
      return DecodeSearchResponse(r);
    case service::kDescriptionRequest:
      return EndpointOnly<DescriptionRequest>(r);
    case service::kDescriptionResponse:
      return DecodeDescriptionResponse(r);
    case service::kConnectRequest:
      return DecodeConnectRequest(r);
    case service::kConnectResponse:
      return DecodeConnectResponse(r);
    case service::kConnectionStateRequest:
      return ChannelAndEndpoint<ConnectionStateRequest>(r);
    case service::kConnectionStateResponse:
      return ChannelAndStatus<ConnectionStateResponse>(r);
    case service::kDisconnectRequest:
      return ChannelAndEndpoint<DisconnectRequest>(r);
    case service::kDisconnectResponse:
      return ChannelAndStatus<DisconnectResponse>(r);
    case service::kTunnellingRequest:
      return WithCEMI<TunnellingRequest>(r);
    case service::kTunnellingAck:
      return HeaderOnly<TunnellingAck>(r);
    case service::kDeviceConfigurationRequest:
      return WithCEMI<DeviceConfigurationRequest>(r);
    case service::kDeviceConfigurationAck:
      return HeaderOnly<DeviceConfigurationAck>(r);
    default:
      // An unknown service type is not an error: its body is kept as raw bytes together with the
      // type.
      return OtherService{service_type, r.Rest()};
  }
}

}  // namespace

Result<Body> Decode(ByteView frame) {
  if (frame.size() < kHeaderLength) {
    return common::Fail(common::Wrapf(
        ErrInvalid, "KNXnet/IP frame of {} bytes is shorter than its header", frame.size()));
  }
  if (frame[0] != kHeaderLength) {
    return common::Fail(
        common::Wrapf(ErrInvalid, "KNXnet/IP header length 0x{:02x} is not 0x06", frame[0]));
  }
  if (frame[1] != kProtocolVersion) {
    return common::Fail(
        common::Wrapf(ErrInvalid, "KNXnet/IP protocol version 0x{:02x} is not 0x10", frame[1]));
  }
  const auto service_type = static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
  // Big-endian total: bytes 0x00 0x0E give 14. This must equal the frame size exactly, so trailing
  // bytes are rejected.
  const auto total = static_cast<std::size_t>(frame[4] << 8 | frame[5]);
  if (total != frame.size()) {
    return common::Fail(common::Wrapf(
        ErrInvalid, "KNXnet/IP total length {} does not match the {} bytes", total, frame.size()));
  }
  Reader reader(frame.subspan(kHeaderLength));
  auto body = DecodeBody(service_type, reader);
  // Body errors get the service name as context; the header errors above do not.
  if (!body) return common::Fail(common::Wrap(body.error(), "decode " + ServiceName(service_type)));
  return body;
}

}  // namespace knx_discovery::utils
