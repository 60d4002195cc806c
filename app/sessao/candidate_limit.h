// The remote ICE candidates one session takes: at most `kMaxRemoteCandidates` distinct ones.
//
// Candidates come from the partner through the service, so their number is the partner's choice;
// a sound peer sends a handful (a few per address and relay). Each one taken costs the peer
// connection work (pairs to check), so past the bound further candidates are dropped and the
// session goes on with those it has. A repeated candidate (same text, same media line) adds
// nothing and is dropped too.
#pragma once

#include "core/signaling/messages.h"

#include <cstddef>
#include <set>
#include <string>
#include <tuple>

namespace ondix::app::sessao {

inline constexpr std::size_t kMaxRemoteCandidates = 64;

class CandidateLimit {
 public:
  enum class Verdict {
    Taken,
    Duplicate,
    FirstExcess,  // the first one over the bound: the caller logs it once
    Excess,
  };

  Verdict take(const signaling::IceCandidate& c) {
    auto key = std::make_tuple(c.candidate, c.sdp_mid.value_or(std::string{}),
                               c.sdp_mline_index ? int{*c.sdp_mline_index} : -1);
    if (seen_.count(key)) return Verdict::Duplicate;
    if (seen_.size() >= kMaxRemoteCandidates) {
      ++excess_;
      return excess_ == 1 ? Verdict::FirstExcess : Verdict::Excess;
    }
    seen_.insert(std::move(key));
    return Verdict::Taken;
  }
  std::size_t taken() const { return seen_.size(); }
  std::size_t excess() const { return excess_; }

 private:
  std::set<std::tuple<std::string, std::string, int>> seen_;
  std::size_t excess_ = 0;
};

}  // namespace ondix::app::sessao
