// The chat-type field of chat packets: read from arbitrary bytes, decorate,
// render, write back and read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "chat/type.h"
#include "net/packet/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::packet::Reader r(data, size);
  chat::Type t;
  auto res = t.ReadFrom(r);
  // Checked before the result's success, so a failed read must count its bytes too: 10 bytes in
  // with 4 remaining requires n = 6. The sign is tested first because the cast would turn a
  // negative count into a huge one.
  if (res.n < 0 || static_cast<size_t>(res.n) != size - r.Remaining()) {
    std::fprintf(stderr, "count %lld does not match the bytes consumed\n", static_cast<long long>(res.n));
    std::abort();
  }
  if (!res.ok()) return 0;
  // A fixed decoration, not one looked up by t.ID, lets any ID in the input reach rendering.
  chat::Decoration d{"chat.type.text", {"sender", "target", "content", "other"}, chat::Style{}};
  chat::Message shown = t.Decorate(t.SenderName, d);
  (void)shown.String();
  (void)shown.ClearString();
  net::packet::Builder b;
  auto w = t.WriteTo(b);
  if (!w.ok()) {
    std::fprintf(stderr, "a read type failed to write: %s\n", w.err.text().c_str());
    std::abort();
  }
  net::packet::Reader again(b.Bytes());
  chat::Type back;
  auto res2 = back.ReadFrom(again);
  // Presence is compared before the values, so t.TargetName is dereferenced only when both sides
  // hold one.
  if (!res2.ok() || back.ID != t.ID || !(back.SenderName == t.SenderName) ||
      back.TargetName.has_value() != t.TargetName.has_value() ||
      (back.TargetName && !(*back.TargetName == *t.TargetName))) {
    std::fprintf(stderr, "a written type reads back differently\n");
    std::abort();
  }
  return 0;
}
