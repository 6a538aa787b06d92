// The buffer budget's arithmetic (see budget.h).
#include "service/http/budget.h"

#include <algorithm>

namespace service::http {

void BufferBudget::changePeer(const std::string& peer, std::size_t heldBefore, std::size_t heldNow,
                              std::size_t reservedBefore, std::size_t reservedNow) {
  if (heldBefore == heldNow && reservedBefore == reservedNow) return;
  const auto entry = byPeer_.try_emplace(peer).first;
  entry->second.held = entry->second.held - heldBefore + heldNow;
  entry->second.reserved = entry->second.reserved - reservedBefore + reservedNow;
  if (entry->second.held == 0 && entry->second.reserved == 0) byPeer_.erase(entry);
}

void BufferBudget::recount(const std::string& peer, Holding before, Holding now) {
  held_ = held_ - before.bytes + now.bytes;
  answers_ = answers_ - before.answer + now.answer;
  if (before.bytes == 0 && now.bytes > 0) ++holders_;
  if (before.bytes > 0 && now.bytes == 0) --holders_;
  changePeer(peer, before.bytes, now.bytes, 0, 0);
}

std::size_t BufferBudget::heldBy(const std::string& peer) const {
  const auto entry = byPeer_.find(peer);
  return entry == byPeer_.end() ? 0 : entry->second.held;
}

std::size_t BufferBudget::readAllowance(const std::string& peer, std::size_t held, std::uint64_t declaredBody) const {
  if (held_ + kReadBufferBytes <= budget_ && heldBy(peer) + kReadBufferBytes <= budget_ / 2) return kReadBufferBytes;
  // The holder's part of the reserve: a small request comes whole in one read from it.
  const std::size_t share = std::max(kReserveBytes / (holders_ + 1), kSmallestShareBytes);
  const bool staysSmall = held < kSmallHoldingBytes && declaredBody < kSmallHoldingBytes;
  if (staysSmall && held < std::min(kSmallHoldingBytes, share) &&
      held_ + kSmallestShareBytes <= budget_ + kReserveBytes) {
    return kSmallestShareBytes;
  }
  return 0;
}

bool BufferBudget::allowsHandling(const std::string& peer) const {
  const std::size_t next = answerEstimate_;
  if (held_ + reserved_ + next <= budget_) {
    const auto entry = byPeer_.find(peer);
    const std::size_t ofPeer = entry == byPeer_.end() ? 0 : entry->second.held + entry->second.reserved;
    if (ofPeer + next <= budget_ / 2) return true;
  }
  return inFlight_ == 0 && answers_ <= budget_;
}

std::size_t BufferBudget::handing(const std::string& peer) {
  ++inFlight_;
  reserved_ += answerEstimate_;
  changePeer(peer, 0, 0, 0, answerEstimate_);
  return answerEstimate_;
}

void BufferBudget::answered(const std::string& peer, std::size_t reserved, std::size_t bytes) {
  --inFlight_;
  reserved_ -= reserved;
  changePeer(peer, 0, 0, reserved, 0);
  const std::size_t lowered = answerEstimate_ - answerEstimate_ / 16;
  answerEstimate_ = std::max({kAnswerEstimateBytes, lowered, bytes});
}

}  // namespace service::http
