// One game session's dealings with the server's login plugin: answers its
// prompt with MC_PASSWORD, holds the lane until the plugin let the bot in,
// keeps the plugin's lines out of the group, and tells the group once when
// the password is missing or refused.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "bot/client.h"
#include "chat/message.h"
#include "services/mc/lane.h"

namespace services::mc {

// The group's notices, each once per session.
inline constexpr std::string_view kPasswordRefusedLine = "游戏服务器登录插件拒绝了密码，请检查 MC_PASSWORD";
inline constexpr std::string_view kPasswordMissingLine = "游戏服务器要求登录（/login），请在设置中填写 MC_PASSWORD";

class LoginWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // With a password the lane is held from the login until the plugin says
  // the bot is in, or this long passes without a prompt (a server without a
  // plugin, or one that took the answer without a word).
  static constexpr Clock::duration kQuiet = std::chrono::seconds(10);
  // Plugins prompt from the join on, until they kick (AuthMe after 30 s,
  // CatSeedLogin after 120 s). A prompt later than this after the login is
  // a game line like any other (a player quoting one through a chat plugin),
  // neither answered nor hidden.
  static constexpr Clock::duration kAnswerWindow = std::chrono::seconds(150);

  // `post` tells the group; `password` may be empty (no MC_PASSWORD).
  LoginWatch(Lane& lane, std::string password, std::function<void(std::string_view)> post);

  // Reads the titles and the action bar of the client, and its disconnect
  // reason, ahead of the other handlers.
  void Listen(bot::Client& c);
  // The login succeeded: the lane starts held when there is a password.
  void LoggedIn(Clock::time_point now = Clock::now());
  // A system line's plain text (also an action bar's or a title's): true
  // when it is the plugin's, and is not to be posted.
  bool Heard(std::string_view text, Clock::time_point now = Clock::now());
  // The server ended the session with this reason.
  void Disconnected(std::string_view reason);

 private:
  bool open(Clock::time_point now) const { return now < openUntil_; }
  void refused();

  Lane& lane_;
  const std::string password_;
  std::function<void(std::string_view)> post_;
  // The game task only.
  Clock::time_point loginAt_{};
  Clock::time_point openUntil_{};
  bool answeredLogin_ = false, answeredRegister_ = false;
  bool refused_ = false;
  bool toldMissing_ = false;
};

}  // namespace services::mc
