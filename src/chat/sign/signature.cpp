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
  slots.fill(kNoCell);
  contentIndex.fill(kNoCell);
  for (int c = kCells - 1; c >= 0; --c) freeCells[static_cast<size_t>(freeCount++)] = static_cast<CellId>(c);
  work.reserve(2 * kSignatureCacheSize);
}

SignatureCache NewSignatureCache() { return SignatureCache(); }

const SignaturePtr& SignatureCache::Get(int32_t id) const {
  static const SignaturePtr none;
  if (id < 0 || id >= kSignatureCacheSize) return none;
  CellId c = slots[static_cast<size_t>(id)];
  return c == kNoCell ? none : cells[c].sig;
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

SignatureCache::CellId SignatureCache::lookup(const Signature& s, uint64_t h) const {
  for (size_t b = h % kBuckets, n = 0; n < kBuckets; b = (b + 1) % kBuckets, ++n) {
    CellId c = contentIndex[b];
    if (c == kNoCell) return kNoCell;
    const Cell& e = cells[c];
    if (e.hash == h && std::memcmp(e.sig->data(), s.data(), kSignatureSize) == 0) return c;
  }
  return kNoCell;
}

int SignatureCache::Find(const Signature& s) const {
  CellId c = lookup(s, hashOf(s));
  return c == kNoCell ? -1 : cells[c].slot;
}

// The cell of a content, made (outside every slot) when the content is new.
SignatureCache::CellId SignatureCache::cellFor(const SignaturePtr& s) {
  uint64_t h = hashOf(*s);
  if (CellId c = lookup(*s, h); c != kNoCell) return c;
  // At most 128 cells are in slots and one call brings at most 128 more, so
  // a cell is always free here.
  CellId c = freeCells[static_cast<size_t>(--freeCount)];
  size_t b = h % kBuckets;
  while (contentIndex[b] != kNoCell) b = (b + 1) % kBuckets;
  contentIndex[b] = c;
  cells[c] = {s, h, -1, static_cast<uint16_t>(b)};
  return c;
}

// Frees a cell whose content left the cache, closing the gap in its probe
// run by shifting later entries back.
void SignatureCache::release(CellId c) {
  size_t hole = cells[c].bucket;
  for (size_t j = (hole + 1) % kBuckets; contentIndex[j] != kNoCell; j = (j + 1) % kBuckets) {
    CellId moving = contentIndex[j];
    size_t home = cells[moving].hash % kBuckets;
    // The entry at j may move to the hole when its home is not in (hole, j].
    bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!between) {
      contentIndex[hole] = moving;
      cells[moving].bucket = static_cast<uint16_t>(hole);
      hole = j;
    }
  }
  contentIndex[hole] = kNoCell;
  cells[c].sig.reset();
  freeCells[static_cast<size_t>(freeCount++)] = c;
}

void SignatureCache::PopOrInsert(const SignaturePtr& self, const std::vector<SignaturePtr>& lastSeen) {
  // Only the first 128 entries of the working list are ever placed; later
  // newcomers change nothing.
  work.clear();
  if (self) work.push_back(cellFor(self));
  for (const SignaturePtr& s : lastSeen) {
    if (work.size() == kSignatureCacheSize) break;
    if (s) work.push_back(cellFor(s));
  }

  size_t i = 0;
  for (; i < work.size() && i < kSignatureCacheSize; ++i) {
    CellId v = work[i];
    // A content already in a slot leaves it: it never sits in two.
    if (cells[v].slot >= 0) slots[static_cast<size_t>(cells[v].slot)] = kNoCell;
    CellId old = std::exchange(slots[i], v);
    cells[v].slot = static_cast<int16_t>(i);
    if (old != kNoCell) {
      cells[old].slot = -1;
      work.push_back(old);
    }
  }
  // What was pushed past slot 127 leaves the cache. A content may wait in
  // the list twice, so a cell already freed is skipped.
  for (; i < work.size(); ++i) {
    CellId c = work[i];
    if (cells[c].slot < 0 && cells[c].sig) release(c);
  }
}

}  // namespace chat::sign
