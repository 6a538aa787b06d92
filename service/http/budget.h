// The buffer budget's arithmetic: what all connections, one peer address and the answers still to come may hold.
//
// The bytes that connections hold, requests and answers alike, are counted against one budget:
// when it is spent, connections stop being read, and complete requests wait before their
// handler runs, until memory is given back; one peer address may hold at most half of it, for
// its requests and its answers alike. An answer still to come is reserved at an estimate.
// Connections that hold little may read into a reserve beyond the budget, a little at a time, so
// that small requests get through whatever large ones hold. Nothing here knows of sockets or
// connections: a holder is a peer address and a count of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace service::http {

/// What a connection reads at once within the budget, and the size of the I/O thread's one read
/// buffer.
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;
/// Connections holding less than this (and less than their part of the reserve) may read into
/// the reserve beyond the budget, so that small requests still get through while large bodies,
/// or many connections, have spent it.
inline constexpr std::size_t kSmallHoldingBytes = 64 * 1024;
/// The reserve beyond the budget.
inline constexpr std::size_t kReserveBytes = 16 * 1024 * 1024;
/// What one read from the reserve takes; a connection holding less than this may always read
/// into the reserve: a request of that size comes whole in one read.
inline constexpr std::size_t kSmallestShareBytes = 8 * 1024;
/// What a handler's answer is taken to hold before it is known: at least this, and more once
/// large answers have been seen (see BufferBudget::answered).
inline constexpr std::size_t kAnswerEstimateBytes = 1024 * 1024;

/// What one holder holds: all its bytes, and how many of them are an answer (being written, or
/// made in parts as its client takes them).
struct Holding {
  std::size_t bytes = 0;
  std::size_t answer = 0;  // of `bytes`
};

/// The counts of one server's budget. Used from the I/O thread only.
class BufferBudget {
 public:
  explicit BufferBudget(std::size_t budgetBytes) : budget_(budgetBytes) {}

  /// A holder of `peer` (one connection) that held `before` now holds `now`; nothing for `now`
  /// when it is gone.
  void recount(const std::string& peer, Holding before, Holding now);
  void recount(const std::string& peer, std::size_t before, std::size_t now) { recount(peer, {before, 0}, {now, 0}); }

  /// How many bytes a holder of `peer` that holds `held` may read now: a whole read buffer
  /// within the budget (and its peer's half of it); beyond the budget, a small read from the
  /// reserve for a holder that holds less than its part of the reserve, so that many cannot take
  /// all of it from a new one, and whose declared body (`declaredBody`, 0 when none) is small
  /// too, so that half-sent large bodies cannot take it from small requests; else 0: it waits.
  std::size_t readAllowance(const std::string& peer, std::size_t held, std::uint64_t declaredBody) const;

  /// Whether another request of `peer` may go to a handler now: what is held and the answers
  /// still to come, each reserved at the estimate, must leave room for one more within the
  /// budget, and within half of it for what `peer` holds and has coming. When none is in
  /// flight one is let through all the same, so that the server never stands still, unless
  /// answers alone hold more than the budget: then it waits until the pressure sweep (or the
  /// clients) free them.
  bool allowsHandling(const std::string& peer) const;
  /// A request of `peer` went to its handler: its answer, still to come, is reserved at the
  /// estimate. Returns what was reserved, which `answered` gives back.
  std::size_t handing(const std::string& peer);
  /// The answer of a request of `peer` that reserved `reserved` came back, `bytes` long (made in
  /// parts: its first part). The estimate follows the answers: a large one raises it at once,
  /// small ones lower it slowly.
  void answered(const std::string& peer, std::size_t reserved, std::size_t bytes);

  /// Whether the reserve has no read left for anyone: no waiting holder could be resumed.
  bool reserveSpent() const { return held_ + kSmallestShareBytes > budget_ + kReserveBytes; }
  /// Whether holders hold more than the budget.
  bool exceeded() const { return held_ > budget_; }
  /// Whether answers alone hold more than the budget.
  bool answersExceed() const { return answers_ > budget_; }

  /// Bytes all holders hold.
  std::size_t held() const { return held_; }
  /// Bytes of answers among them.
  std::size_t answers() const { return answers_; }
  /// Bytes the holders of `peer` hold.
  std::size_t heldBy(const std::string& peer) const;
  /// Holders that hold any bytes.
  std::size_t holders() const { return holders_; }
  /// Bytes reserved for the answers still to come.
  std::size_t reserved() const { return reserved_; }
  /// What one answer still to come is taken to hold.
  std::size_t answerEstimate() const { return answerEstimate_; }

 private:
  struct PeerCounts {
    std::size_t held = 0;
    std::size_t reserved = 0;
  };
  void changePeer(const std::string& peer, std::size_t heldBefore, std::size_t heldNow, std::size_t reservedBefore,
                  std::size_t reservedNow);

  std::size_t budget_;
  std::size_t held_ = 0;
  std::size_t answers_ = 0;
  std::size_t holders_ = 0;
  std::unordered_map<std::string, PeerCounts> byPeer_;
  std::size_t inFlight_ = 0;  // requests handed to a handler whose answer has not come back
  std::size_t reserved_ = 0;  // what their answers are reserved at
  std::size_t answerEstimate_ = kAnswerEstimateBytes;
};

}  // namespace service::http
