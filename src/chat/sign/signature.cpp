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
  // them, so every byte takes part.
  uint64_t h = 0x243f6a8885a308d3ull;
  for (size_t i = 0; i < kSignatureSize; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = std::rotl(h ^ w, 29) * 0x9e3779b97f4a7c15ull;
  }
  return h ^ (h >> 31);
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
}

// Removes the index entry of a slot (which must be indexed), closing the gap
// by shifting later entries of the probe run back.
void SignatureCache::indexErase(int slot) {
  size_t b = signatures[static_cast<size_t>(slot)].hash % kBuckets;
  while (signIndexes[b] != slot) b = (b + 1) % kBuckets;
  size_t hole = b;
  for (size_t j = (hole + 1) % kBuckets; signIndexes[j] != kNoSlot; j = (j + 1) % kBuckets) {
    size_t home = signatures[signIndexes[j]].hash % kBuckets;
    // The entry at j may move to the hole when its home is not in (hole, j].
    bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!between) {
      signIndexes[hole] = signIndexes[j];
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
    Entry v = cachedBuffer[i];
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
