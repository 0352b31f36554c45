// Chat component JSON: decode (both entry points), render both ways,
// re-encode and decode again; the re-encoded tree must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "chat/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  chat::Message direct;
  (void)direct.UnmarshalJSON(in);
  (void)direct.String();
  auto m = chat::ParseJSON(in);
  if (!m) return 0;
  std::string ansi = m->String();
  std::string plain = m->ClearString();
  auto json = m->MarshalJSON();
  if (!json) {
    std::fprintf(stderr, "a decoded component failed to encode: %s\n", json.error().text().c_str());
    std::abort();
  }
  auto again = chat::ParseJSON(*json);
  if (!again || !(*again == *m)) {
    std::fprintf(stderr, "re-encoded component differs: %s\n", json->c_str());
    std::abort();
  }
  return 0;
}
