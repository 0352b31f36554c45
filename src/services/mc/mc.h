// The game bridge: one game session per Run, the relays of game chat to the
// group, chat lines and commands sent into the game, the join gate and the
// periodic kick.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/message.h"
#include "services/mc/echo.h"
#include "services/mc/gate.h"
#include "services/mc/leftover.h"

namespace utils::database {
class DB;
}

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
// The chat lines in `leftover` go out first once the login succeeded; the
// lines this session accepted and did not send are left there for the next
// one (the group is told of those no session takes in time). The join gate
// and the kick runs look players up in `store`.
base::Error Run(const std::shared_ptr<Leftover>& leftover, const std::shared_ptr<::utils::database::DB>& store);

// Closes the current session's connection once its login has succeeded, so
// that its game loop ends; nothing while a login is still under way. Safe
// from any thread.
void EndSession();

// The names of the players the current session's tab list shows (listed
// entries with a player's name, no NPCs; the bot when it is listed), copied
// under its lock; empty before the first session and once a session has
// ended.
std::vector<std::string> OnlinePlayers();

// Queues text as a chat line of the bot player on the current session's
// lane; a session still logging in sends it once it is in game, and a login
// that fails leaves it to the next session within 60 s. A failure (no session, a line that would wait more than 30 s, which
// carries chatline::kTooFast) is logged ("send msg error: ...") and
// returned; the lane logs a line that fails as it leaves.
base::Error SendMsg(const std::string& text);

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
// echo of "tell", the confirmation of "kick", and every refusal
// (isCommandRefusal). Logged, never posted.
bool isOwnCommandFeedback(const chat::Message& m);
// A refusal of a command: an argument the parser or the command refused
// ("argument.*"), an unknown command or argument ("command.unknown.*"), and
// the line that shows where the parser stopped ("<--[HERE]").
bool isCommandRefusal(const chat::Message& m);

}  // namespace services::mc
