#pragma once

#include <map>
#include <string>

#include "common/time_text.h"

namespace didarazurodevavovidarivozi {

// Whether a search from requester key is answered at now: not when the same key was answered
// less than window ago. An answered key is stored with now, and keys older than the window are
// dropped then, so a flood of searches from changing ports cannot grow the map without bound.
bool AdmitSearchRequest(std::map<std::string, common::Time>& answered, const std::string& key,
                        common::Time now, common::Duration window);

}  // namespace didarazurodevavovidarivozi
