#include "bot/client.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "net/cfb8/cfb8.h"
#include "text/integer.h"
#include "text/quote.h"

namespace bot {

namespace pk = net::packet;

namespace {

// Login-state packet identifiers.
enum : int32_t {
  kLoginDisconnect = 0,
  kLoginEncryptionRequest = 1,
  kLoginSuccess = 2,
  kLoginCompression = 3,
  kLoginPluginRequest = 4,
};
enum : int32_t {
  kHandshake = 0,
  kLoginStart = 0,
  kLoginPluginResponse = 2,
};

base::Error loginErr(std::string stage, base::Error cause) {
  base::Error e = base::Error::wrap("bot: " + stage + " error: ", cause, &kLoginErr);
  return e.with(LoginErr{std::move(stage), std::move(cause)});
}

base::Error disconnectErr(chat::Message reason, const data::lang::Language* lang) {
  return base::Error("disconnect because: " + reason.String(lang)).with(DisconnectErr{std::move(reason)});
}

}  // namespace

// The error texts name the unsigned parse and quote the text, as they always
// have: strconv.ParseUint: parsing "0x": invalid syntax.
base::Result<uint16_t> parsePort(std::string_view s) {
  auto v = text::ParsePrefixedUnsigned(s, 0xFFFF);
  if (!v) return base::Error::wrap("strconv.ParseUint: parsing " + text::Quote(s) + ": ", v.error());
  return static_cast<uint16_t>(*v);
}

base::Result<pk::UUID> parseUUID(std::string_view s) {
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  if (s.size() != 36 && s.size() != 32) return base::errorf("invalid UUID length: {}", s.size());
  return pk::UUID::Parse(s);
}

std::shared_ptr<Client> NewClient() {
  auto c = std::make_shared<Client>();
  c->Auth.Name = "Steve";
  return c;
}

namespace {

const net::Dialer& timedDialer() {
  static const net::Dialer d = [] {
    net::Dialer t;
    t.Timeout = kConnectTimeout;
    return t;
  }();
  return d;
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Error Client::JoinServer(std::string_view addr) { return join(addr, JoinOptions{}); }

base::Error Client::join(std::string_view addr, const JoinOptions& options) {
  std::string host;
  uint16_t port = kDefaultPort;
  auto split = net::SplitHostPort(addr);
  if (!split) {
    if (!split.error().is(net::kMissingPort)) {
      return loginErr("split address", split.error());
    }
    host = std::string(addr);
  } else {
    host = std::move(split->Host);
    auto p = parsePort(split->Port);
    if (!p) return loginErr("parse port", p.error());
    port = *p;
  }

  const net::MCDialer* dialer = options.MCDialer ? options.MCDialer : &timedDialer();
  auto conn = dialer->DialMCContext(options.Context, addr);
  if (!conn) return loginErr("connect server", conn.error());
  if (options.ReadTimeout.count() > 0) {
    if (base::Error e = (*conn)->Socket->SetReadTimeout(options.ReadTimeout); !e.ok()) {
      return loginErr("connect server", e);
    }
  }
  if (options.OnStep) options.OnStep(LoginStep::Connected, 0);
  return login(std::move(*conn), host, port, options);
}

base::Error Client::login(std::unique_ptr<net::Conn> conn, std::string_view host, uint16_t port,
                          const JoinOptions& options) {
  if (base::Error e = conn->WritePacket(pk::Marshal(kHandshake, pk::VarInt(kProtocolVersion), pk::String(std::string(host)),
                                                    pk::UnsignedShort(port), pk::VarInt(2)));
      !e.ok()) {
    return loginErr("handshake", e);
  }

  pk::Option<pk::UUID> id;
  if (auto parsed = parseUUID(Auth.UUID)) {
    id.Has = true;
    id.Val = *parsed;
  }
  UUID = id.Val;
  if (base::Error e = conn->WritePacket(pk::Marshal(kLoginStart, pk::String(Auth.Name), id)); !e.ok()) {
    return loginErr("login start", e);
  }

  const char* readStage = "encrypt start";
  for (pk::Packet p;;) {
    if (base::Error e = conn->ReadPacket(p); !e.ok()) return loginErr(readStage, e);
    switch (p.ID) {
      case kLoginDisconnect: {
        chat::Message reason;
        if (base::Error e = p.Scan(reason); !e.ok()) return loginErr("disconnect", e);
        return loginErr("disconnect", disconnectErr(std::move(reason), Lang));
      }
      case kLoginEncryptionRequest:
        if (options.RefuseEncryption) {
          return loginErr("encryption", base::Error("the server asks for encryption (online mode)", &kEncryptionRefused));
        }
        if (base::Error e = handleEncryptionRequest(*conn, p, options); !e.ok()) {
          return loginErr("encryption", e);
        }
        if (options.OnStep) options.OnStep(LoginStep::Encryption, 0);
        readStage = "set compression";
        break;
      case kLoginSuccess: {
        pk::UUID uuid;
        pk::String name;
        if (base::Error e = p.Scan(uuid, name); !e.ok()) return loginErr("login success", e);
        UUID = uuid;
        Name = std::move(name);
        // Threshold and cipher never change again: read ahead from here on.
        conn->BufferReads(BeforeRead);
        Conn = warpConn(std::move(conn));
        if (options.OnLogin) options.OnLogin(*this);
        return {};
      }
      case kLoginCompression: {
        pk::VarInt threshold;
        if (base::Error e = p.Scan(threshold); !e.ok()) return loginErr("compression", e);
        conn->SetThreshold(threshold);
        if (options.OnStep) options.OnStep(LoginStep::Compression, threshold);
        readStage = "login success";
        break;
      }
      case kLoginPluginRequest: {
        pk::VarInt msgid;
        pk::String channel;
        pk::PluginMessageData data;
        if (base::Error e = p.Scan(msgid, channel, data); !e.ok()) return loginErr("Login Plugin", e);
        if (std::string_view(channel).starts_with("fml:")) ForgeHandshake = true;
        pk::Option<pk::PluginMessageData> resp;
        if (auto h = LoginPlugin.find(std::string_view(channel)); h != LoginPlugin.end()) {
          auto r = h->second(data);
          if (!r) return loginErr("Login Plugin", r.error());
          resp.Has = true;
          resp.Val = std::move(*r);
        }
        if (base::Error e = conn->WritePacket(pk::Marshal(kLoginPluginResponse, msgid, resp)); !e.ok()) {
          return loginErr("login Plugin", e);
        }
        break;
      }
      default:
        break;
    }
  }
}

base::Error Client::handleEncryptionRequest(net::Conn& conn, const pk::Packet& p, const JoinOptions& options) {
  uint8_t secret[16];
  if (RAND_bytes(secret, sizeof secret) != 1) pk::Panic("bot: the random source failed");
  auto block = net::cfb8::NewCipher(secret);
  if (!block) pk::Panic("bot: " + block.error().text());

  pk::String serverID;
  pk::ByteArray publicKey, verifyToken;
  if (base::Error e = p.Scan(pk::Tuple(serverID, publicKey, verifyToken)); !e.ok()) return e;

  if (base::Error e = loginAuth(options.SessionServer, Auth, serverID, secret, publicKey, options.SessionHTTP); !e.ok()) {
    return base::Error::wrap("login fail: ", e);
  }
  auto resp = genEncryptionKeyResponse(secret, publicKey, verifyToken);
  if (!resp) return base::Error::wrap("gen encryption key response fail: ", resp.error());
  if (base::Error e = conn.WritePacket(*resp); !e.ok()) return e;
  conn.SetCipher(net::cfb8::NewCFB8Encrypt(*block, secret), net::cfb8::NewCFB8Decrypt(*block, secret));
  return {};
}

namespace {
constexpr size_t kKeptPayloadBytes = 64 * 1024;
}  // namespace

base::Error Client::HandleGame() {
  if (!Conn) return base::Error("bot: not connected");
  pk::Packet p;
  for (;;) {
    base::Error e = Conn->ReadPacket(p);
    if (!e.ok()) return e;
    BusySince.store(std::max<int64_t>(steadyNanos(), 1), std::memory_order_relaxed);
    e = Events.handlePacket(p);
    BusySince.store(0, std::memory_order_relaxed);
    if (!e.ok()) return e;
    // The payload's storage serves the next packet, unless a rare big one
    // (a chunk) left it large.
    if (p.Data.capacity() > kKeptPayloadBytes) std::vector<uint8_t>().swap(p.Data);
  }
}

}  // namespace bot
