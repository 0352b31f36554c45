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

SignatureCache::SignatureCache() {
  signIndexes.fill(kNoSlot);
  cachedBuffer.reserve(2 * kSignatureCacheSize);
}

SignatureCache NewSignatureCache() { return SignatureCache(); }

const SignaturePtr& SignatureCache::Get(int32_t id) const {
  static const SignaturePtr none;
  if (id < 0 || id >= kSignatureCacheSize) return none;
  return signatures[static_cast<size_t>(id)].sig;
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

int SignatureCache::findIndex(const Signature& s, uint64_t h) const {
  for (size_t b = h % kBuckets, n = 0; n < kBuckets; b = (b + 1) % kBuckets, ++n) {
    uint8_t slot = signIndexes[b];
    if (slot == kNoSlot) return -1;
    const Entry& e = signatures[slot];
    if (e.hash == h && std::memcmp(e.sig->data(), s.data(), kSignatureSize) == 0) return static_cast<int>(b);
  }
  return -1;
}

int SignatureCache::Find(const Signature& s) const {
  int b = findIndex(s, hashOf(s));
  return b < 0 ? -1 : signIndexes[static_cast<size_t>(b)];
}

void SignatureCache::indexInsert(int slot) {
  size_t b = signatures[static_cast<size_t>(slot)].hash % kBuckets;
  while (signIndexes[b] != kNoSlot) b = (b + 1) % kBuckets;
  signIndexes[b] = static_cast<uint8_t>(slot);
  bucketOf[static_cast<size_t>(slot)] = static_cast<uint16_t>(b);
}

// Removes the index entry of a slot (which must be indexed), closing the gap
// by shifting later entries of the probe run back.
void SignatureCache::indexErase(int slot) {
  size_t hole = bucketOf[static_cast<size_t>(slot)];
  for (size_t j = (hole + 1) % kBuckets; signIndexes[j] != kNoSlot; j = (j + 1) % kBuckets) {
    uint8_t moving = signIndexes[j];
    size_t home = signatures[moving].hash % kBuckets;
    // The entry at j may move to the hole when its home is not in (hole, j].
    bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!between) {
      signIndexes[hole] = moving;
      bucketOf[moving] = static_cast<uint16_t>(hole);
      hole = j;
    }
  }
  signIndexes[hole] = kNoSlot;
}

void SignatureCache::PopOrInsert(const SignaturePtr& self, const std::vector<SignaturePtr>& lastSeen) {
  cachedBuffer.clear();
  if (self) cachedBuffer.push_back({self, hashOf(*self)});
  for (const SignaturePtr& s : lastSeen) {
    if (s) cachedBuffer.push_back({s, hashOf(*s)});
  }

  for (size_t i = 0; i < cachedBuffer.size() && i < kSignatureCacheSize; ++i) {
    // Each working entry is visited once: take it rather than copy it.
    Entry v = std::move(cachedBuffer[i]);
    if (int b = findIndex(*v.sig, v.hash); b >= 0) {
      int slot = signIndexes[static_cast<size_t>(b)];
      indexErase(slot);
      signatures[static_cast<size_t>(slot)] = {};
    }
    if (signatures[i].sig) indexErase(static_cast<int>(i));
    Entry old = std::exchange(signatures[i], std::move(v));
    indexInsert(static_cast<int>(i));
    if (old.sig) cachedBuffer.push_back(std::move(old));
  }
  cachedBuffer.clear();
}

}  // namespace chat::sign
