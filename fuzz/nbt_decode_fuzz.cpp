// NBT decoding of untrusted bytes: the generic tree, a strict record (the
// registry codec), a raw capture and its stringified form. Whatever decodes
// must also write back and decode to the same tree.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "nbt/nbt.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  nbt::Value tree;
  size_t used = 0;
  if (nbt::Unmarshal(in, tree, &used).ok()) {
    if (used > size) std::abort();
    std::vector<uint8_t> out;
    if (nbt::Marshal(out, tree).ok()) {
      nbt::Value again;
      if (!nbt::Unmarshal(out, again).ok() || !(again == tree)) {
        // NaN payloads compare unequal; everything else must survive.
        std::vector<uint8_t> out2;
        if (!nbt::Marshal(out2, again).ok() || out2 != out) std::abort();
      }
    }
  }

  registry::NetworkCodec codec;
  (void)nbt::Unmarshal(in, codec, nullptr, true);
  registry::NetworkCodec lax;
  (void)nbt::Unmarshal(in, lax);

  nbt::RawMessage raw;
  if (nbt::Unmarshal(in, raw).ok()) {
    (void)raw.String();
    nbt::Value fromRaw;
    (void)raw.Unmarshal(fromRaw);
  }
  return 0;
}
