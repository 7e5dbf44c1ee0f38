#pragma once

// Listing and rewriting the HPAIs of KNXnet/IP frames, and naming frames. Stateless; inputs are
// never changed.

#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "knx_discovery/utils/knx_frame.h"

namespace knx_discovery::utils {

// The HPAIs of the seven HPAI-bearing services (SEARCH_REQUEST, SEARCH_RESPONSE,
// DESCRIPTION_REQUEST, CONNECT_REQUEST, CONNECT_RESPONSE, CONNECTIONSTATE_REQUEST,
// DISCONNECT_REQUEST), in frame order; an empty list for every other service. A
// device-management CONNECT_REQUEST is read at fixed offsets without the codec, both HPAIs
// with host protocol IPV4_UDP.
common::Result<std::vector<HPAI>> GetHPAIsFromMessage(common::ByteView frame);

// The frame with every HPAI replaced by hpai, encoded anew; any other decodable frame comes
// back unchanged.
common::Result<common::Bytes> ParseAndRewriteHpai(common::ByteView frame, const HPAI& hpai);

// The service name of the decoded frame (ServiceName), or the decoding error.
common::Result<std::string> GetMessageTypeString(common::ByteView frame);

// The HPAIs a body carries, in frame order.
std::vector<HPAI> HPAIsOf(const Body& body);

// Sets every HPAI of body to hpai; true when it carries any.
bool SetHPAIs(Body& body, const HPAI& hpai);

}  // namespace knx_discovery::utils
