// getChat and getChatMember answers as they come off the proxy.
// The decoders have no network in them, so their sources are compiled in here.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/tgbot/chatinfo_decode.cpp"
#include "services/tgbot/decode.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto chat = services::tgbot::DecodeGetChat(body);
  auto member = services::tgbot::DecodeGetChatMember(body);
  // A refusal that names a new chat is a refusal.
  for (const base::Error* e : {chat ? nullptr : &chat.error(), member ? nullptr : &member.error()}) {
    if (e && e->as<services::tgbot::ChatMigrated>() && !e->is(services::tgbot::kAPIError)) __builtin_trap();
  }
  return 0;
}
