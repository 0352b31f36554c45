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

namespace utils::database {
class DB;
}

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
inline constexpr std::string_view kUnbindBanned = "解绑失败：该绑定已被封禁";
inline constexpr std::string_view kBindNameTaken = "绑定失败：该游戏名已被其他用户绑定";
inline constexpr std::string_view kOnlyInGroup = "请在群组中发送此命令";
inline constexpr std::string_view kTalkUsage = "用法：/talk 消息内容";
inline constexpr std::string_view kTalkTooLong = "消息过长，只发送了前 5 行";
inline constexpr std::string_view kTalkNotSent = "游戏服务器未连接，消息未发送";
// "发送太快，有 <N> 行未发送": the game chat would have kept N lines waiting too long.
inline constexpr std::string_view kTalkTooFastPrefix = "发送太快，有 ";
inline constexpr std::string_view kTalkTooFastSuffix = " 行未发送";

// A /talk or /list sent this long before it arrives is not run.
inline constexpr int64_t kStaleSeconds = 5 * 60;
// Told once per batch of updates that held stale /talk commands.
std::string StaleTalksNotice(uint64_t count);
// A /list answer takes at most this many messages.
inline constexpr std::size_t kMaxListMessages = 3;

struct Command {
  std::string_view name;  // without the slash and without "@bot"; empty: not a command
  std::string_view args;
  std::string_view bot;   // the bot it is addressed to ("/list@bot"); empty: any
};

// The command of a message, as views into its text. A message is a command
// when its first entity is a "bot_command" at offset 0; the name runs from the
// second byte to the entity's length (cut at "@", the bot's name after it),
// the arguments start one byte after it.
Command ParseCommand(const Message& m);

// What a handler needs besides the message.
struct Front {
  int64_t groupID = 0;  // the only chat where commands act
  // When set, the group now (it may have become a supergroup); else groupID.
  std::function<int64_t()> currentGroup{};
  int64_t groupTopic = 0;  // GROUP_TOPIC: the forum topic of the group's posts
  // This bot's username (getMe): "/cmd@name" runs only when name is it,
  // in any letter case.
  std::string botName;
  // Sends a command's answer to a chat and forum topic (0: none); it
  // returns at once.
  std::function<void(int64_t chatID, std::string_view text, int64_t threadID)> answer{};
  // /talk: the game's chat sender, called once per chat line in order; it
  // queues the line and returns whether that worked.
  std::function<base::Error(const std::string&)> talk{};
  // /list: the names in the current session's player list.
  std::function<std::vector<std::string>()> players{};
  // /bind and /unbind: the binding store, held open by its owner for as
  // long as this front runs. Without one they answer that they failed.
  ::utils::database::DB* store = nullptr;
};

// What became of a message.
enum class Handled { Ignored, Ran, StaleTalk, Stale };

// Runs one message. `arrivedUnix` is when it reached the service (0: now
// unknown; no command is stale then): a /talk or /list whose date is more
// than kStaleSeconds before it is not run.
Handled HandleMessage(const Front& f, const Message& m, int64_t arrivedUnix = 0);

// The /list answer: the header and one name a line. When the names would
// take more than kMaxListMessages messages, as many as fit and a last line
// "……共 <N> 人".
std::string ListAnswer(const std::vector<std::string>& names);

}  // namespace services::tgbot
