// The server list ping: what a game server tells anyone who asks before
// logging in (its version, its players and its description), without a login.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "chat/message.h"
#include "net/dial.h"

namespace bot {

struct ServerStatus {
  std::string VersionName;  // "1.20.1", "Paper 1.20.1", ...
  int32_t Protocol = 0;
  int64_t Online = 0;
  int64_t Max = 0;
  std::vector<std::string> Sample;  // names of some online players (at most kMaxSample)
  chat::Message Description;
  // The response carries "forgeData" or "modinfo": a Forge server, which
  // refuses vanilla clients.
  bool Forge = false;
};

// What the service and the check say of a Forge server.
inline constexpr std::string_view kForgeOnly = "this server needs Forge clients; craftgram speaks vanilla 1.20.1 only";

// The response text may hold at most this many bytes (32767 UTF-16 units).
inline constexpr size_t kMaxStatusBytes = 32767 * 3;
// Sample names kept; a server may list more.
inline constexpr size_t kMaxSample = 100;

// Decodes the JSON of a status response. Missing members leave their zero
// value; members of the wrong type, nesting deeper than chat components may
// go, or text that is not one JSON object are errors "bot/status: ...".
base::Result<ServerStatus> DecodeStatus(std::string_view json);

struct PingOptions {
  const net::MCDialer* Dialer = nullptr;  // null: TCP with the time limit below
  // The whole exchange (connecting included) must end within this.
  std::chrono::milliseconds Limit{5000};
};

// Connects to addr (as a login would: "host:port", or a bare host with SRV
// records or the default port), asks for the status and decodes it.
base::Result<ServerStatus> Ping(std::string_view addr, const PingOptions& options = {});

}  // namespace bot
