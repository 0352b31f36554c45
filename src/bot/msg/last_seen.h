// What the bot has seen of the signed chat the server sent it, kept the way
// the game's own client keeps it, so that every acknowledgement the bot sends
// passes the server's last-seen check.
//
// The server numbers every signed message it sends the player and keeps, past
// what the player has acknowledged, a window of the last 20. A chat line or a
// command carries an offset (messages seen since the last report) and one bit
// per window slot; a message acknowledgement carries only the offset. The
// server refuses an offset beyond what it sent, a bit for an empty slot, and a
// slot once acknowledged and then left out; it disconnects a player with more
// than 4,096 messages it has not acknowledged.
//
// The window always holds the last min(seen, 20) messages, and acknowledging
// all of them is what the game's client does and can never take an
// acknowledgement back. A bot that signs signs over their signatures.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "chat/sign/signature.h"

namespace bot::msg {

class LastSeenTracker {
 public:
  // Slots of the last-seen window that a chat packet acknowledges.
  static constexpr int kWindow = 20;
  // More unacknowledged messages than this send a message acknowledgement.
  static constexpr int kAcknowledgeAbove = 64;

  // What one outgoing packet reports: the messages seen since the last
  // report and, bit i for window slot i (oldest first), the slots held.
  struct Update {
    uint64_t seen = 0;  // the count this update reports up to
    int32_t Offset = 0;
    uint32_t Acknowledged = 0;  // bits 0..19
  };

  // Game loop: a received player message that carries this signature. False
  // when it repeats the signature counted last, which the server does not
  // count again either.
  bool Add(const chat::sign::Signature& signature);
  // Game loop: messages counted and not yet reported.
  int32_t Unacknowledged() const;

  // Senders, one at a time (the owner serializes them), in the order their
  // packets are queued: what the next packet reports, and, once it is queued,
  // that it was reported.
  Update Pending() const;
  void Reported(const Update& u);

  uint64_t Seen() const { return seen_.load(std::memory_order_acquire); }

  // A bot that signs its chat signs over the signatures of the window it
  // acknowledges. Pending() together with the signatures of the slots it acknowledges,
  // oldest first (LastSeenMessagesTracker.generateAndApplyUpdate's order).
  Update PendingWithWindow(std::vector<chat::sign::Signature>& window) const;

 private:
  // Written by the game loop only; read by senders.
  std::atomic<uint64_t> seen_{0};
  // Written by senders under the owner's lock; the game loop only reads it.
  std::atomic<uint64_t> reported_{0};
  // Game loop only.
  chat::sign::Signature last_{};
  bool hasLast_ = false;
  // The last kWindow signatures by message number modulo kWindow; ringMu_
  // orders them with seen_ for PendingWithWindow (uncontended but for a
  // signed line being sent).
  mutable std::mutex ringMu_;
  std::array<chat::sign::Signature, kWindow> ring_{};
};

}  // namespace bot::msg
