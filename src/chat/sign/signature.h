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
  struct Entry {
    SignaturePtr sig;
    uint64_t hash = 0;
  };
  static constexpr int kBuckets = 4 * kSignatureCacheSize;
  static constexpr uint8_t kNoSlot = 0xff;

  static uint64_t hashOf(const Signature& s);
  int findIndex(const Signature& s, uint64_t h) const;
  void indexErase(int slot);
  void indexInsert(int slot);

  std::array<Entry, kSignatureCacheSize> signatures;
  // signIndexes: an open-addressing table (linear probing) of slot numbers,
  // keyed by the content of the slot's signature.
  std::array<uint8_t, kBuckets> signIndexes;
  std::array<uint16_t, kSignatureCacheSize> bucketOf;  // where each occupied slot is indexed
  std::vector<Entry> cachedBuffer;
};

SignatureCache NewSignatureCache();

}  // namespace chat::sign
