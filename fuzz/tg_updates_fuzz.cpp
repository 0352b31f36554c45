// Bot API answers as they come off the proxy: envelope, getMe, getUpdates
// and sendMessage.
// The decoder has no network in it, so its source is compiled in here.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/tgbot/decode.cpp"
#include "services/tgbot/parse.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto updates = services::tgbot::DecodeGetUpdates(body);
  if (updates) {
    for (const auto& u : *updates) {
      if (u.message) (void)services::tgbot::ParseCommand(*u.message);
    }
  }
  (void)services::tgbot::DecodeGetMe(body);
  // sendMessage's answer, read without building its result.
  base::Error sent = services::tgbot::DecodeResponse(body);
  // A batch that is not valid JSON may still give the updates that can be
  // cut out of it; a batch that is valid JSON and gives updates has an
  // envelope that sendMessage's reader accepts as well.
  if (updates && !sent.ok() && nlohmann::json::accept(body)) __builtin_trap();
  return 0;
}
