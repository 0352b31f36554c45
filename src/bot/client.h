// The game client: its identity, the handler registry every service hangs
// off, the login and the game loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "bot/auth.h"
#include "bot/conn.h"
#include "bot/events.h"
#include "chat/message.h"
#include "net/dial.h"
#include "net/packet/packet.h"

namespace bot {

inline constexpr int32_t kProtocolVersion = 763;
inline constexpr uint16_t kDefaultPort = 25565;

// A login failure: "bot: <Stage> error: <cause>". The Error carries it as a
// detail (as<LoginErr>()) and keeps the cause reachable.
struct LoginErr {
  std::string Stage;
  base::Error Err;
};
inline constexpr base::Kind kLoginErr{"login error"};

// The server refused the login: "disconnect because: <reason rendered>".
struct DisconnectErr {
  chat::Message Reason;
};

// The server asked for encryption while JoinOptions::RefuseEncryption was set.
inline constexpr base::Kind kEncryptionRefused{"encryption refused"};

// Answers a login plugin request on one channel: response bytes or an error.
using LoginPluginHandler = std::function<base::Result<std::vector<uint8_t>>(std::span<const uint8_t>)>;

// Progress of a login, for tools that report it.
enum class LoginStep {
  Connected,    // dialled; value 0
  Compression,  // set compression handled; value: the threshold
  Encryption,   // encryption switched on; value 0
};

// A game server candidate that has not accepted the TCP connection after
// this long is given up (the next candidate is tried).
inline constexpr std::chrono::seconds kConnectTimeout{30};
// No byte at all from the server for this long, in the login or the game:
// the connection ends with "timed out" (the vanilla client's limit).
inline constexpr std::chrono::seconds kReadTimeout{30};

class Client;

struct JoinOptions {
  // Null: a TCP dialer that gives each candidate kConnectTimeout.
  const net::MCDialer* MCDialer = nullptr;
  // Zero: reads wait as long as it takes.
  std::chrono::nanoseconds ReadTimeout = kReadTimeout;
  net::Context Context = net::Context::Background();
  bool NoPublicKey = false;  // accepted, no effect
  const void* KeyPair = nullptr;  // accepted, no effect
  // Base address of the session service asked when the server wants encryption.
  std::string SessionServer = std::string(kDefaultSessionServer);
  // How that request reaches it (proxy options); empty: libcurl's defaults.
  ConfigureHTTP SessionHTTP;
  // Called on the login's own thread as the login advances; may be empty.
  std::function<void(LoginStep, int32_t)> OnStep;
  // Called on the login's own thread once the login succeeded (Conn and Name
  // are set); may be empty.
  std::function<void(const Client&)> OnLogin;
  // An encryption request ends the login (kEncryptionRefused) instead of
  // asking the session service: for checks that must not leave the machine.
  bool RefuseEncryption = false;
};

class Client {
 public:
  std::shared_ptr<bot::Conn> Conn;  // set when the login succeeds
  bot::Auth Auth;
  std::string Name;  // as confirmed by login success
  net::packet::UUID UUID{};
  bot::Events Events;
  std::map<std::string, LoginPluginHandler, std::less<>> LoginPlugin;
  // Set when the login asked on a channel of Forge's handshake ("fml:..."):
  // the server wants Forge clients.
  bool ForgeHandshake = false;
  // Called on the game loop before each read from the server, when every
  // packet received so far has been handled: the loop may wait there. Set
  // it before the login; may be empty.
  std::function<void()> BeforeRead;
  // The language the server's texts are rendered in for errors (null: the
  // built-in English). Set before the login; must outlive the client.
  const data::lang::Language* Lang = nullptr;
  // Since when (steady clock, nanoseconds) the game loop has been running the
  // handlers of one packet; 0 while it waits for the next packet. A watchdog
  // reads it to tell a held-up game loop from a quiet one.
  std::atomic<int64_t> BusySince{0};

  // Logs in with the default options (time-outs as above, the public session
  // service); an empty error on success.
  base::Error JoinServer(std::string_view addr);
  base::Error join(std::string_view addr, const JoinOptions& options);

  // Dispatches received packets until reading or a handler fails; returns
  // only with an error.
  base::Error HandleGame();

 private:
  base::Error login(std::unique_ptr<net::Conn> conn, std::string_view host, uint16_t port,
                    const JoinOptions& options);
  base::Error handleEncryptionRequest(net::Conn& conn, const net::packet::Packet& p, const JoinOptions& options);
};

// A client named "Steve" with an empty handler table of 111 slots.
std::shared_ptr<Client> NewClient();

// Parses a UUID given as 32 hexadecimal digits, with or without the dashes of
// the 8-4-4-4-12 grouping, optionally in braces or after "urn:uuid:".
base::Result<net::packet::UUID> parseUUID(std::string_view s);

// Reads a port number with an optional base prefix (0x, 0o, 0b, or a leading
// 0 for octal) and underscores between digits; see text::ParsePrefixedUnsigned.
base::Result<uint16_t> parsePort(std::string_view s);

}  // namespace bot
