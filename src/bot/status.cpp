#include "bot/status.h"

#include <nlohmann/json.hpp>

#include "bot/client.h"
#include "net/packet/packet.h"
#include "text/json_depth.h"

namespace bot {
namespace {

namespace pk = net::packet;
using json = nlohmann::json;

// Deeper JSON is refused before it is parsed; a description is a chat
// component, which is bounded more tightly by its own decoder.
constexpr int kMaxDepth = 64;

enum : int32_t { kHandshake = 0, kStatusRequest = 0, kStatusResponse = 0 };
constexpr int32_t kNextStateStatus = 1;

base::Error statusError(std::string_view what) { return base::Error("bot/status: " + std::string(what)); }

bool tooDeep(std::string_view body) { return text::JSONNestedDeeperThan(body, kMaxDepth); }

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

base::Error wrongType(std::string_view key, std::string_view want) {
  return statusError(std::string(key) + " is not " + std::string(want));
}

base::Error readInt(const json& obj, const char* key, int64_t lo, int64_t hi, int64_t& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_number_integer()) return wrongType(key, "an integer");
  if (v->is_number_unsigned() ? v->get<uint64_t>() > uint64_t(hi) : (v->get<int64_t>() < lo || v->get<int64_t>() > hi)) {
    return statusError(std::string(key) + " is out of range");
  }
  out = v->get<int64_t>();
  return {};
}

base::Error readObject(const json& obj, const char* key, const json*& out) {
  out = member(obj, key);
  if (out && !out->is_object()) return wrongType(key, "an object");
  return {};
}

}  // namespace

base::Result<ServerStatus> DecodeStatus(std::string_view text) {
  if (text.size() > kMaxStatusBytes) return statusError("response longer than 32767 characters");
  if (tooDeep(text)) return statusError("response nested too deeply");
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return statusError("response is not JSON");
  if (!doc.is_object()) return statusError("response is not a JSON object");

  ServerStatus st;
  const json* version = nullptr;
  if (base::Error e = readObject(doc, "version", version); !e.ok()) return e;
  if (version) {
    if (const json* name = member(*version, "name")) {
      if (!name->is_string()) return wrongType("version.name", "a string");
      st.VersionName = name->get<std::string>();
    }
    int64_t protocol = 0;
    if (base::Error e = readInt(*version, "protocol", INT32_MIN, INT32_MAX, protocol); !e.ok()) return e;
    st.Protocol = static_cast<int32_t>(protocol);
  }
  const json* players = nullptr;
  if (base::Error e = readObject(doc, "players", players); !e.ok()) return e;
  if (players) {
    if (base::Error e = readInt(*players, "online", INT64_MIN, INT64_MAX, st.Online); !e.ok()) return e;
    if (base::Error e = readInt(*players, "max", INT64_MIN, INT64_MAX, st.Max); !e.ok()) return e;
    if (const json* sample = member(*players, "sample")) {
      if (!sample->is_array()) return wrongType("players.sample", "an array");
      for (const json& entry : *sample) {
        if (st.Sample.size() == kMaxSample) break;
        if (!entry.is_object()) return wrongType("players.sample entry", "an object");
        const json* name = member(entry, "name");
        if (!name) continue;
        if (!name->is_string()) return wrongType("players.sample name", "a string");
        st.Sample.push_back(name->get<std::string>());
      }
    }
  }
  st.Forge = member(doc, "forgeData") != nullptr || member(doc, "modinfo") != nullptr;
  if (const json* desc = member(doc, "description")) {
    auto msg = chat::ParseJSON(desc->dump(-1, ' ', false, json::error_handler_t::replace));
    if (!msg) return base::Error::wrap("bot/status: description: ", msg.error());
    st.Description = std::move(*msg);
  }
  return st;
}

base::Result<ServerStatus> Ping(std::string_view addr, const PingOptions& options) {
  std::string host;
  uint16_t port = kDefaultPort;
  if (auto split = net::SplitHostPort(addr); split) {
    auto p = parsePort(split->Port);
    if (!p) return base::Error::wrap("bot/status: port: ", p.error());
    host = std::move(split->Host);
    port = *p;
  } else if (split.error().is(net::kMissingPort)) {
    host = std::string(addr);
  } else {
    return base::Error::wrap("bot/status: address: ", split.error());
  }

  const auto deadline = net::Clock::now() + options.Limit;
  net::Dialer timed;
  timed.Timeout = options.Limit;
  timed.Deadline = deadline;
  const net::MCDialer& dialer = options.Dialer ? *options.Dialer : timed;
  auto conn = dialer.DialMCContext(net::Context::WithDeadline(deadline), addr);
  if (!conn) return base::Error::wrap("bot/status: connect: ", conn.error());
  net::Conn& c = **conn;
  if (base::Error e = c.Socket->SetReadTimeout(options.Limit); !e.ok()) {
    return base::Error::wrap("bot/status: connect: ", e);
  }
  base::Error err = c.WritePacket(pk::Marshal(kHandshake, pk::VarInt(kProtocolVersion), pk::String(host),
                                              pk::UnsignedShort(port), pk::VarInt(kNextStateStatus)));
  if (err.ok()) err = c.WritePacket(pk::Marshal(kStatusRequest));
  if (!err.ok()) {
    c.Close();
    return base::Error::wrap("bot/status: request: ", err);
  }
  pk::Packet p;
  err = c.ReadPacket(p);
  c.Close();
  if (!err.ok()) return base::Error::wrap("bot/status: response: ", err);
  if (p.ID != kStatusResponse) return base::errorf("bot/status: response: unexpected packet {:#x}", p.ID);
  pk::String text;
  if (base::Error e = p.Scan(text); !e.ok()) return base::Error::wrap("bot/status: response: ", e);
  return DecodeStatus(text);
}

}  // namespace bot
