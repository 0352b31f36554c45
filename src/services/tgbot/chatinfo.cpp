// The calls a setup check makes about the group: getChat, getChatMember and
// sendChatAction.
#include "services/tgbot/botapi.h"

namespace services::tgbot {

base::Result<ChatInfo> BotAPI::GetChat(int64_t chatID) {
  // A refusal comes back as the decoder's error, including any ChatMigrated detail it attached.
  return fetch("getChat", {{"chat_id", std::to_string(chatID)}}, DecodeGetChat);
}

base::Result<ChatMember> BotAPI::GetChatMember(int64_t chatID, int64_t userID) {
  return fetch("getChatMember", {{"chat_id", std::to_string(chatID)}, {"user_id", std::to_string(userID)}},
               DecodeGetChatMember);
}

base::Error BotAPI::SendChatAction(int64_t chatID, int64_t threadID, std::string_view action) {
  Form form{{"chat_id", std::to_string(chatID)}, {"action", std::string(action)}};
  // Only 0 is left out here, so thread id 1 is sent, unlike in sendMessageForm.
  if (threadID != 0) form.emplace_back("message_thread_id", std::to_string(threadID));
  return post("sendChatAction", std::move(form), DecodeResponse, opts_.requestLimit);
}

}  // namespace services::tgbot
