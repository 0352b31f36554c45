// The command handler: recognises a bot command at the start of a message
// and runs /talk, /list, /bind or /unbind. Commands act only in the
// configured group; anywhere else they are answered with a pointer there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "services/tgbot/botapi.h"

namespace services::tgbot {

// Answers (sent to the chat of the command).
inline constexpr std::string_view kListHeader = "当前在线玩家：\n";
inline constexpr std::string_view kBindOK = "绑定成功，你的MCID是";
inline constexpr std::string_view kBindAlready = "你已经绑定过了，你的MCID是";
inline constexpr std::string_view kBindFailed = "绑定失败";
inline constexpr std::string_view kBindInvalidName = "绑定失败：无效的游戏名";
inline constexpr std::string_view kNotBound = "你还没有绑定";
inline constexpr std::string_view kUnbindFailed = "解绑失败";
inline constexpr std::string_view kUnbindOK = "解绑成功";
inline constexpr std::string_view kOnlyInGroup = "请在群组中发送此命令";
inline constexpr std::string_view kTalkUsage = "用法：/talk 消息内容";
inline constexpr std::string_view kTalkTooLong = "消息过长，只发送了前 5 行";
inline constexpr std::string_view kTalkNotSent = "游戏服务器未连接，消息未发送";
// "发送太快，有 <N> 行未发送": the game chat would have kept N lines waiting too long.
inline constexpr std::string_view kTalkTooFastPrefix = "发送太快，有 ";
inline constexpr std::string_view kTalkTooFastSuffix = " 行未发送";

struct Command {
  std::string_view name;  // without the slash and without "@bot"; empty: not a command
  std::string_view args;
};

// The command of a message, as views into its text. A message is a command
// when its first entity is a "bot_command" at offset 0; the name runs from the
// second byte to the entity's length (cut at "@"), the arguments start one
// byte after it.
Command ParseCommand(const Message& m);

// What a handler needs besides the message.
struct Front {
  int64_t groupID = 0;  // the only chat where commands act
  // Sends a command's answer to a chat; it returns at once.
  std::function<void(int64_t chatID, std::string_view text)> answer;
  // /talk: the game's chat sender, called once per chat line in order; it
  // queues the line and returns whether that worked.
  std::function<base::Error(const std::string&)> talk;
  // /list: the names in the current session's player list.
  std::function<std::vector<std::string>()> players;
};

// Runs one message (on its own task).
void HandleMessage(const Front& f, const Message& m);

}  // namespace services::tgbot
