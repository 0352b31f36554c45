// The calls a setup check makes about the group: getChat, getChatMember and
// sendChatAction.
#include "services/tgbot/botapi.h"

namespace services::tgbot {

base::Result<ChatInfo> BotAPI::GetChat(int64_t chatID) {
  ChatInfo chat;
  base::Error err = post("getChat", {{"chat_id", std::to_string(chatID)}}, [&](std::string_view body) {
    auto c = DecodeGetChat(body);
    if (!c) return c.error();
    chat = std::move(*c);
    return base::Error();
  }, opts_.requestLimit);
  if (!err.ok()) return err;
  return chat;
}

base::Result<ChatMember> BotAPI::GetChatMember(int64_t chatID, int64_t userID) {
  ChatMember member;
  Form form{{"chat_id", std::to_string(chatID)}, {"user_id", std::to_string(userID)}};
  base::Error err = post("getChatMember", std::move(form), [&](std::string_view body) {
    auto m = DecodeGetChatMember(body);
    if (!m) return m.error();
    member = std::move(*m);
    return base::Error();
  }, opts_.requestLimit);
  if (!err.ok()) return err;
  return member;
}

base::Error BotAPI::SendChatAction(int64_t chatID, int64_t threadID, std::string_view action) {
  Form form{{"chat_id", std::to_string(chatID)}, {"action", std::string(action)}};
  if (threadID != 0) form.emplace_back("message_thread_id", std::to_string(threadID));
  return post("sendChatAction", std::move(form), DecodeResponse, opts_.requestLimit);
}

}  // namespace services::tgbot
