// The chat key pair and the times as the game's services answer them: PEM
// text of any label, base64, DER keys and RFC 3339 times, as they come off
// the network. The decoders have no network in them, so their source is
// compiled in here.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/keys.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)account::ParseTime(text);
  // What decodes encodes back to the same bytes.
  if (auto bytes = account::Unbase64(text)) {
    auto again = account::Unbase64(account::Base64(*bytes));
    if (!again || *again != *bytes) __builtin_trap();
  }
  // The first half as the private key, the rest as the public one.
  std::span<const uint8_t> all(data, size);
  (void)account::ReadKeyPair(all.first(size / 2), all.subspan(size / 2));
  if (auto body = account::PemBody(text)) (void)account::ReadKeyPair(*body, *body);
  return 0;
}
