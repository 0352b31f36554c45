#include "bot/pack/pack.h"

#include <openssl/rand.h>

#include "data/packetid/packetid.h"
#include "net/packet/composite.h"

namespace bot::pack {

namespace pk = net::packet;
using data::packetid::ClientboundPacketID;
using data::packetid::ServerboundPacketID;

base::Error Error(base::Error cause) { return base::Error::wrap("bot/pack: ", std::move(cause)); }

namespace {

pk::Packet statusPacket(Status s) {
  return pk::Marshal(ServerboundPacketID::ServerboundResourcePack, pk::VarInt(static_cast<int32_t>(s)));
}

}  // namespace

Acceptor::Acceptor(bot::Client& c, Later later) : c_(c), later_(std::move(later)) {
  // The load times only need to differ from one run to the next.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed_), sizeof seed_) != 1) {
    seed_ = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  c_.Events.AddListener(bot::PacketHandler{ClientboundPacketID::ClientboundResourcePack, 0,
                                           [this](const pk::Packet& p) { return handleRequest(p); }});
}

std::chrono::milliseconds Acceptor::loadTime() {
  // splitmix64
  uint64_t z = (seed_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  const uint64_t span = static_cast<uint64_t>((kMaxLoadTime - kMinLoadTime).count()) + 1;
  return kMinLoadTime + std::chrono::milliseconds(static_cast<int64_t>(z % span));
}

base::Error Acceptor::handleRequest(const pk::Packet& p) {
  // url, hash, forced, then an optional prompt (ClientboundResourcePackPacket).
  pk::String url, hash;
  pk::Boolean forced;
  pk::Option<pk::String> prompt;
  if (base::Error err = p.Scan(url, hash, forced, prompt); !err.ok()) return Error(std::move(err));
  std::shared_ptr<bot::Conn> conn = std::atomic_load(&c_.Conn);
  if (!conn) return Error(base::Error("not connected"));
  if (base::Error err = conn->WritePacket(statusPacket(Status::Accepted)); !err.ok()) return Error(std::move(err));
  // Once the session has ended its timers are dropped, and a closed
  // connection refuses the write: nothing is reported then.
  later_(loadTime(), [conn] { (void)conn->WritePacket(statusPacket(Status::SuccessfullyLoaded)); });
  return {};
}

std::unique_ptr<Acceptor> New(bot::Client& c, Later later) { return std::make_unique<Acceptor>(c, std::move(later)); }

}  // namespace bot::pack
