// A language file as an admin may give it: whatever the bytes, the parse
// ends with a language or a "data/lang: " error, and a game line renders
// with what it holds (placeholders of any shape included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chat/message.h"
#include "data/lang/lang.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lang = data::lang::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!lang) {
    if (lang.error().text().rfind("data/lang: ", 0) != 0) std::abort();
    return 0;
  }
  chat::Message m;
  m.Translate = "death.attack.mob";
  m.With = {chat::Message("Steve"), chat::Message("Zombie")};
  (void)m.ClearString(lang->get());
  return 0;
}
