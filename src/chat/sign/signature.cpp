#include "chat/sign/signature.h"

#include <bit>
#include <cstring>
#include <utility>

#include "net/packet/types.h"

namespace chat::sign {

using net::packet::Builder;
using net::packet::IOResult;
using net::packet::Reader;

IOResult Signature::WriteTo(Builder& w) const {
  w.Write(std::span<const uint8_t>(data(), size()));
  return {static_cast<int64_t>(size()), {}};
}

IOResult Signature::ReadFrom(Reader& r) {
  if (base::Error e = r.ShortReadError(size()); !e.ok()) {
    return {static_cast<int64_t>(r.Skip(size())), std::move(e)};
  }
  return r.ReadFull({data(), size()});
}

IOResult PackedSignature::WriteTo(Builder& w) const {
  IOResult res = net::packet::VarInt(ID + 1).WriteTo(w);
  if (Signature) res.n += Signature->WriteTo(w).n;
  return res;
}

IOResult PackedSignature::ReadFrom(Reader& r) {
  net::packet::VarInt id;
  IOResult res = id.ReadFrom(r);
  if (!res.ok()) return res;
  ID = id.V - 1;
  if (id.V != 0) {
    Signature.reset();
    return res;
  }
  if (!Signature || Signature.use_count() != 1) Signature = std::make_shared<chat::sign::Signature>();
  IOResult s = Signature->ReadFrom(r);
  return {res.n + s.n, std::move(s.err)};
}

SignatureCache::SignatureCache() { incoming_.reserve(kSignatureCacheSize); }

SignatureCache NewSignatureCache() { return SignatureCache(); }

const SignaturePtr& SignatureCache::Get(int32_t id) const {
  static const SignaturePtr none;
  if (id < 0 || id >= kSignatureCacheSize) return none;
  return slots_[static_cast<size_t>(id)].sig;
}

int SignatureCache::Find(const Signature& s) const {
  for (int i = 0; i < kSignatureCacheSize; ++i) {
    const SignaturePtr& held = slots_[static_cast<size_t>(i)].sig;
    if (!held) return -1;  // slots have no holes
    if (*held == s) return i;
  }
  return -1;
}

void SignatureCache::Clear() {
  for (Entry& e : slots_) e = {};
}

uint64_t SignatureCache::hashOf(const Signature& s) {
  // Signatures from honest peers are uniformly random, but a server chooses
  // them, so every byte takes part. Four independent lanes keep the
  // multiplier busy.
  uint64_t h[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull};
  for (size_t i = 0; i < kSignatureSize; i += 32) {
    for (size_t k = 0; k < 4; ++k) {
      uint64_t w;
      std::memcpy(&w, s.data() + i + 8 * k, 8);
      h[k] = std::rotl(h[k] ^ w, 29) * 0x9e3779b97f4a7c15ull;
    }
  }
  uint64_t x = h[0] ^ std::rotl(h[1], 16) ^ std::rotl(h[2], 32) ^ std::rotl(h[3], 48);
  x *= 0xff51afd7ed558ccdull;
  return x ^ (x >> 31);
}

bool SignatureCache::named(const Entry& e) const {
  for (size_t b = e.hash % kNamedBuckets;; b = (b + 1) % kNamedBuckets) {
    uint8_t at = namedIndex_[b];
    if (at == 0) return false;
    const Entry& n = incoming_[at - 1u];
    if (n.hash == e.hash && (n.sig == e.sig || *n.sig == *e.sig)) return true;
  }
}

void SignatureCache::PopOrInsert(const SignaturePtr& self, const std::vector<SignaturePtr>& lastSeen) {
  // The queue from front to back is the last-seen list, then the own
  // signature. Only its last 128 entries can ever reach a slot, so they are
  // taken from the back: incoming_[0] is the queue's back.
  incoming_.clear();
  if (self) incoming_.push_back({self, 0});
  for (auto it = lastSeen.rbegin(); it != lastSeen.rend() && incoming_.size() < kSignatureCacheSize; ++it) {
    if (*it) incoming_.push_back({*it, 0});
  }
  const size_t n = incoming_.size();
  if (n == 0) return;
  for (Entry& e : incoming_) e.hash = hashOf(*e.sig);

  if (n == kSignatureCacheSize) {
    // Every slot takes a newcomer before any displaced signature could come
    // back round: the cache becomes the queue's last 128, back first.
    for (size_t i = 0; i < n; ++i) slots_[i] = std::move(incoming_[i]);
    incoming_.clear();
    return;
  }

  namedIndex_.fill(0);
  for (size_t i = 0; i < n; ++i) {
    size_t b = incoming_[i].hash % kNamedBuckets;
    while (namedIndex_[b] != 0) b = (b + 1) % kNamedBuckets;
    namedIndex_[b] = static_cast<uint8_t>(i + 1);
  }
  // The ring holds the queue: front at `head`, `size` entries; a push takes
  // one off the back and gives back at most one at the front.
  constexpr size_t kRing = kSignatureCacheSize;
  size_t head = 0, size = n;
  for (size_t i = 0; i < n; ++i) ring_[i] = incoming_[n - 1 - i];
  for (size_t i = 0; size > 0 && i < kSignatureCacheSize; ++i) {
    Entry old = std::move(slots_[i]);
    slots_[i] = std::move(ring_[(head + size - 1) % kRing]);
    --size;
    if (old.sig && !named(old)) {
      head = (head + kRing - 1) % kRing;
      ring_[head] = std::move(old);
      ++size;
    }
  }
  // What is still queued after slot 127 leaves the cache.
  for (; size > 0; --size, head = (head + 1) % kRing) ring_[head] = {};
  incoming_.clear();
}

}  // namespace chat::sign
