// Resource packs the server asks for: the bot takes every one, as a player
// whose client downloads and applies it, and downloads nothing. Servers and
// their plugins kick a player who declines a pack, fails it, or leaves the
// request unanswered, and some also one who reports a pack loaded that it
// never accepted, or accepts one twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "bot/client.h"
#include "net/packet/packet.h"

namespace bot::pack {

// The answers of the resource pack status packet (1.20.1).
enum class Status : int32_t {
  SuccessfullyLoaded = 0,
  Declined = 1,
  FailedDownload = 2,
  Accepted = 3,
};

// How long the bot takes to "load" a pack: as long as a player's client
// takes for a small one, so that the server sees an ordinary player.
inline constexpr std::chrono::milliseconds kMinLoadTime{1000};
inline constexpr std::chrono::milliseconds kMaxLoadTime{3000};

// Runs task `delay` from now on the owner's timers, never on the game loop.
using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

class Acceptor {
 public:
  // Registers the request handler (priority 0). The client outlives the
  // acceptor; `later` runs the delayed answers.
  Acceptor(bot::Client& c, Later later);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  // Game loop: ACCEPTED at once, SUCCESSFULLY_LOADED once the load time has
  // passed, for every request (a server sends one again after a reload or
  // a switch of backend), forced or not.
  base::Error handleRequest(const net::packet::Packet& p);
  std::chrono::milliseconds loadTime();

  bot::Client& c_;
  Later later_;
  uint64_t seed_;
};

std::unique_ptr<Acceptor> New(bot::Client& c, Later later);

// "bot/pack: " + the cause, keeping the cause reachable.
base::Error Error(base::Error cause);

}  // namespace bot::pack
