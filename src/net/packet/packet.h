// The packet record and the two packet-level field operations: Scan decodes
// a payload into fields, Marshal builds a packet from fields.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "net/packet/bitset.h"
#include "net/packet/composite.h"
#include "net/packet/io.h"
#include "net/packet/types.h"

namespace net::packet {

class Source;
class Sink;

struct Packet {
  int32_t ID = 0;
  std::vector<uint8_t> Data;

  // Framing (frame.h): writes one frame to w, or reads one from r into this
  // packet; a negative threshold means compression is off.
  base::Error Pack(Sink& w, int threshold) const;
  base::Error UnPack(Source& r, int threshold);

  // Decodes the payload into the fields in order, straight from Data. At the
  // first failure returns "scanning packet field[i] error: " + the cause.
  // Bytes after the last field are ignored.
  template <class... F>
    requires(FieldDecoder<std::remove_reference_t<F>> && ...)
  base::Error Scan(F&&... fields) const {
    Reader r(Data);
    base::Error err;
    int i = 0;
    // Stops at the first failure: && short-circuits the fold.
    (void)((scanOne(r, fields, i++, err)) && ...);
    return err;
  }

 private:
  template <class F>
  static bool scanOne(Reader& r, F& f, int i, base::Error& err) {
    IOResult res = f.ReadFrom(r);
    if (res.ok()) return true;
    err = wrapScan(i, std::move(res.err));
    return false;
  }
  static base::Error wrapScan(int i, base::Error cause);
};

// A packet identifier: a plain integer or one of the identifier enums.
template <class Id>
concept PacketIdLike = std::is_integral_v<Id> || std::is_enum_v<Id>;

// Builds a packet from the fields; a field that fails to encode is a
// programming error.
template <PacketIdLike Id, FieldEncoder... F>
Packet Marshal(Id id, const F&... fields) {
  Builder b;
  b.WriteField(fields...);
  return std::move(b).Packet(static_cast<int32_t>(id));
}

inline Packet Builder::Packet(int32_t id) const& { return {id, buf_}; }
inline Packet Builder::Packet(int32_t id) && { return {id, std::move(buf_)}; }

}  // namespace net::packet
