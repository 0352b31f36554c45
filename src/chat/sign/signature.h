// Message signatures, their packed wire form and the client's copy of the
// server's numbering of recently seen signatures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/packet/io.h"

namespace chat::sign {

inline constexpr size_t kSignatureSize = 256;

// Exactly 256 bytes, no prefix on the wire.
struct Signature : std::array<uint8_t, kSignatureSize> {
  static constexpr std::string_view kTypeName = "sign.Signature";
  static constexpr size_t kMinWireSize = kSignatureSize;
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  // A payload that ends inside the signature fails with "unexpected EOF"
  // rather than leaving stale bytes in the tail.
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
};

// Signatures are shared between decoded messages and the cache, never copied.
using SignaturePtr = std::shared_ptr<Signature>;

// A signature sent by cache slot, or in full when ID is -1.
struct PackedSignature {
  int32_t ID = 0;
  SignaturePtr Signature;

  static constexpr std::string_view kTypeName = "sign.PackedSignature";
  static constexpr size_t kMinWireSize = 1;
  // VarInt ID + 1, then the 256 bytes when a signature is present.
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  // A full signature is read into the element's own signature only when no
  // one else holds it; otherwise into a new one, so that reusing a decoded
  // body never changes a signature the cache already keeps.
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
};

inline constexpr base::Kind kUncachedSignature{"uncached signature"};
// A packed signature whose slot is outside 0..127 or empty.
inline const base::Error UncachedSignature{"uncached signature", &kUncachedSignature};

inline constexpr int kSignatureCacheSize = 128;

// The client's copy of the server's numbering for packed signatures, most
// recent first. A signature content is in the index exactly when one slot
// holds it, and the index gives that slot.
//
// Every content in the cache (or on its way through a PopOrInsert) owns a
// cell that keeps its signature, hash and current slot. Slots name cells,
// so the shift that every message causes moves one byte per slot and leaves
// the content index alone; only contents that enter or leave touch it.
class SignatureCache {
 public:
  SignatureCache();

  // Records the signatures of a processed message: self (may be null) first,
  // then lastSeen in order, then what was cached before, up to 128.
  void PopOrInsert(const SignaturePtr& self, const std::vector<SignaturePtr>& lastSeen);

  // The signature in a slot, or null for an empty slot or an id outside
  // 0..127.
  const SignaturePtr& Get(int32_t id) const;
  // The slot holding this content, or -1.
  int Find(const Signature& s) const;

 private:
  using CellId = uint16_t;
  static constexpr CellId kNoCell = 0xffff;
  // The cached contents plus at most 128 newcomers of one call.
  static constexpr int kCells = 2 * kSignatureCacheSize;
  static constexpr int kBuckets = 2 * kCells;

  struct Cell {
    SignaturePtr sig;  // null while the cell is free
    uint64_t hash = 0;
    int16_t slot = -1;  // -1 while the content is in no slot
    uint16_t bucket = 0;
  };

  static uint64_t hashOf(const Signature& s);
  CellId lookup(const Signature& s, uint64_t h) const;
  CellId cellFor(const SignaturePtr& s);
  void release(CellId c);

  std::array<CellId, kSignatureCacheSize> slots;
  std::array<Cell, kCells> cells;
  std::array<CellId, kCells> freeCells;
  int freeCount = 0;
  // Open addressing with linear probing: cell ids keyed by content.
  std::array<CellId, kBuckets> contentIndex;
  std::vector<CellId> work;
};

SignatureCache NewSignatureCache();

}  // namespace chat::sign
