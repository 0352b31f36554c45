// The game bridge: one game session per Run, the relays of game chat to the
// group, chat lines and commands sent into the game, the join gate and the
// periodic kick.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/message.h"
#include "net/packet/packet.h"

namespace services::mc {

// The server ended the session: "disconnect: " + the reason's rendering.
struct DisconnectErr {
  chat::Message Reason;
};
base::Error disconnectErr(const chat::Message& reason);

// One game session: builds the client and its services, publishes them,
// joins MC_SERVER (a failed login returns an error of kind
// services::kLoginFailed for the session loop to judge) and runs the game
// loop until it ends; closes the connection before returning its error.
base::Error Run();

// Closes the current session's connection once its login has succeeded, so
// that its game loop ends; nothing while a login is still under way. Safe
// from any thread.
void EndSession();

// The names in the current session's player list, copied under its lock;
// empty before the first session.
std::vector<std::string> OnlinePlayers();

// Queues text as a chat line of the bot player and remembers it, so that its
// echo is not posted back. A failure (no session, a full queue, a line the
// chat manager refuses) is logged ("send msg error: ...") and returned.
base::Error SendMsg(const std::string& text);
// Sends "tell <name> <msg>" on a task of its own; nothing for a name that no
// player can have.
void SendMsgToPlayer(const std::string& msg, const std::string& name);
// Queues the chat-command packet for command (no leading slash) on the
// current session's connection.
base::Error sendCommand(std::string_view command);

// The chat-command packet: command, timestamp, salt, no argument
// signatures, no messages, 20 acknowledgement bits.
net::packet::Packet chatCommandPacket(std::string_view command, int64_t timestampMillis, int64_t salt);

// Relay decisions, on the plain rendering.
// True for the bot's own chat line coming back: "<" + bot name + ">" first.
bool isOwnLine(std::string_view clear, std::string_view botName);
// A player line worth posting: it has a blank and is not the bot's own.
bool shouldRelayPlayerLine(std::string_view clear, std::string_view botName);
// The joining player's name of a "multiplayer.player.joined" message: the
// first argument's insertion (the game sets it to the player's name), else
// its whole plain text. An error ("not joined") when the message carries no
// argument, or ("invalid player name ...") when the name is not one a
// player can have.
base::Result<std::string> joinedPlayer(const chat::Message& m);
// The server's answer to one of the bot's own commands: the outgoing-whisper
// echo of "tell", the confirmation of "kick", "no player was found".
bool isOwnCommandFeedback(const chat::Message& m);

// The chat lines the bot sent in the last 10 seconds. A relayed line whose
// plain text ends with one of them is that line's echo (the ordinary chat
// format, or a chat plugin's "[rank] bot » ann: hi"); each line stands for
// one echo. Runs of blanks count as one, since servers collapse them.
class SentLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kKeep = std::chrono::seconds(10);

  void Add(std::string_view line, Clock::time_point now = Clock::now());
  // True when `clear` is the echo of a kept line, which is then forgotten.
  bool TakeEcho(std::string_view clear, Clock::time_point now = Clock::now());

 private:
  void expire(Clock::time_point now);
  std::mutex mu_;
  std::deque<std::pair<Clock::time_point, std::string>> lines_;
};

// The join gate for one announced player (runs on its own task).
void HandleJoinGame(const std::string& name);
// Registers the periodic kick once per process.
void CronKick();
// One kick run: kicks every listed player but the bot whose lookup finds no
// live binding or one whose status is not 1. A failed lookup kicks nobody.
void kickRun();

// What the gate does for a binding status: the notice, and the seconds to
// wait before the kick (negative: no kick).
struct GateAction {
  std::string_view notice;
  int kickAfterSeconds;
};
GateAction gateAction(int64_t status);

}  // namespace services::mc
