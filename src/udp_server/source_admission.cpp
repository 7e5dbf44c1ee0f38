/*
 * Tracks, for each UDP source, whether its socket's owner is this user, and holds the source's
 * datagrams while a look-up runs. Check runs for every datagram and answers admit, refuse, hold,
 * look up or drop. After a look-up answer, the caller must call Resolve for that source, which
 * returns the verdict together with the held datagrams in arrival order. Verdicts expire after a
 * set lifetime, and their number is bounded.
 */
#include "udp_server/source_admission.h"

#include <iterator>

namespace udp_server {

using platform::Ownership;

SourceAdmission::Decision SourceAdmission::Check(const Source& source, common::ByteView data,
                                                 bool fresh, Clock::time_point now) {
  // Behind a look-up under way, so that the source's datagrams stay in order.
  if (const auto it = waiting_.find(source); it != waiting_.end()) {
    // Once HeldPerSource datagrams wait for a source, later ones are dropped rather than held.
    if (it->second.size() >= limits_.HeldPerSource) return {Step::kDrop, {}};
    it->second.emplace_back(data.begin(), data.end());
    return {Step::kHold, {}};
  }
  if (const auto it = verdicts_.find(source); it != verdicts_.end()) {
    Verdict& verdict = it->second;
    // An expired verdict is discarded, and the datagram falls through to a new look-up.
    if (now >= verdict.Expires) {
      verdicts_.erase(it);
    } else if (verdict.Owner.Kind != Ownership::kCurrentUser) {
      const bool first = !verdict.Reported;
      verdict.Reported = true;
      return {Step::kRefuse, verdict.Owner, first};
    } else if (fresh) {
      verdicts_.erase(it);
    } else {
      return {Step::kAdmit, verdict.Owner};
    }
  }
  // The datagram that starts a look-up is held too, first in its source's line.
  if (waiting_.size() >= limits_.PendingSources) return {Step::kDrop, {}};
  waiting_[source].emplace_back(data.begin(), data.end());
  return {Step::kLookUp, {}};
}

SourceAdmission::Resolution SourceAdmission::Resolve(const Source& source,
                                                     platform::SocketOwner owner,
                                                     Clock::time_point now) {
  Resolution resolution;
  if (const auto it = waiting_.find(source); it != waiting_.end()) {
    resolution.Held = std::move(it->second);
    waiting_.erase(it);
  }
  resolution.Allowed = owner.Kind == Ownership::kCurrentUser;
  // An unknown owner also erases any older verdict, so the next datagram from that source is
  // looked up again.
  if (owner.Kind == Ownership::kUnknown) {
    verdicts_.erase(source);
  } else {
    // The refusal that Resolve's caller reports counts as this verdict's first.
    Remember(source, Verdict{owner, now + limits_.VerdictLifetime, !resolution.Allowed}, now);
  }
  resolution.Owner = std::move(owner);
  return resolution;
}

void SourceAdmission::Remember(const Source& source, Verdict verdict, Clock::time_point now) {
  // When the map is full, expired verdicts are purged first; if it is still full after that, every
  // verdict is cleared.
  if (verdicts_.size() >= limits_.RememberedSources) {
    std::erase_if(verdicts_, [now](const auto& entry) { return now >= entry.second.Expires; });
  }
  if (verdicts_.size() >= limits_.RememberedSources) verdicts_.clear();
  verdicts_.insert_or_assign(source, std::move(verdict));
}

}  // namespace udp_server
