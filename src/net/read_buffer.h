// Read-ahead for the game connection once the login is over.
//
// A server in a burst (a chat flood) writes one packet at a time, slower than
// the game loop reads them; reading each as it comes costs a system call and
// a thread wake-up per packet, most of the loop's time. So while the stream
// trickles (the last read came back at once, with less than a buffer full),
// the next refill first lets kGather pass and then takes everything that
// arrived meanwhile in one read. A quiet stream (the last read had to wait)
// and a full one (the last read filled the buffer) are read at once, so
// single packets are never held back; a burst's packets at most kGather.
// Before each read from below, when everything read so far has been taken,
// the owner may do what must not wait while the reader might (beforeRead).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "net/packet/frame.h"

namespace net {

class ReadBuffer final : public packet::Source {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGather{1};
  static constexpr size_t kSize = 64 * 1024;

  struct Hooks {
    // Called before each read from below; may be empty.
    std::function<void()> beforeRead;
    // The clock and the pause; the real ones when empty.
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> pause;
  };

  explicit ReadBuffer(packet::Source* in, Hooks hooks = {});

  packet::IOResult Read(std::span<uint8_t> dst) override;
  base::Error ReadByte(uint8_t& b) override;

 private:
  base::Error fill();

  packet::Source* in_;
  Hooks hooks_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  bool trickling_ = false;
};

}  // namespace net
