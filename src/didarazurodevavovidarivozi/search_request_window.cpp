/*
 * Search answers are limited per requester with a map of last-answer times. With a 10 s window, a
 * key answered at 0 s is refused at 9 s and admitted at 10 s. Admitting it also prunes every entry
 * aged 10 s or more; a refused request neither refreshes nor prunes.
 */
#include "didarazurodevavovidarivozi/search_request_window.h"

#include <chrono>

namespace didarazurodevavovidarivozi {

bool AdmitSearchRequest(std::map<std::string, common::Time>& answered, const std::string& key,
                        common::Time now, common::Duration window) {
  const auto span = std::chrono::duration_cast<common::Clock::duration>(window);
  if (const auto it = answered.find(key); it != answered.end() && now - it->second < span) {
    return false;
  }
  std::erase_if(answered, [&](const auto& entry) { return now - entry.second >= span; });
  answered[key] = now;
  return true;
}

}  // namespace didarazurodevavovidarivozi
