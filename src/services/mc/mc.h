// The game bridge's relay decisions (the game server itself is
// services/mc/server.h): which game lines reach the group, and which are the
// server's answers to the bot's own commands.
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

// The server ended the session: "disconnect: " + the reason's rendering
// (with lang; null: English).
struct DisconnectErr {
  chat::Message Reason;
};
base::Error disconnectErr(const chat::Message& reason, const data::lang::Language* lang = nullptr);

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
