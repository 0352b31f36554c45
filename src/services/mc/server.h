// One game server: the bot's sessions on MC_SERVER one after another, and
// everything that outlives a single session (the account, the chat lines a
// session left, whether the bot has been in game). The service's start makes
// it and hands it to those who use it; a second game server would be a
// second object of this class.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "services/mc/account.h"
#include "services/mc/leftover.h"
#include "services/run.h"

namespace bot {
struct JoinOptions;
}

namespace services::mc {

struct Session;

class Server : public GameLink {
 public:
  explicit Server(GameNeeds needs);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One game session: builds the client and its services, joins MC_SERVER
  // (a failed login returns an error of kind services::kLoginFailed for the
  // session loop to judge) and runs the game loop until it ends; closes the
  // connection before returning its error. The chat lines a session before
  // it left go out first once the login succeeded; the lines this one
  // accepted and did not send are left for the next (the group is told of
  // those no session takes in time).
  base::Error RunSession() override;

  // Queues text as a chat line of the bot player on the current session's
  // lane; a session still logging in sends it once it is in game, and a
  // login that fails leaves it to the next session within 60 s. A failure
  // (no session, a line that would wait more than 30 s, which carries
  // chatline::kTooFast) is logged ("send msg error: ...") and returned; the
  // lane logs a line that fails as it leaves.
  base::Error Talk(const std::string& text) override;

  // The names of the players the current session's tab list shows (listed
  // entries with a player's name, no NPCs; the bot when it is listed),
  // copied under its lock; empty before the first session and once a
  // session has ended.
  std::vector<std::string> Players() override;

  // Closes the current session's connection once its login has succeeded,
  // so that its game loop ends; nothing while a login is still under way.
  void EndSession() override;

  int64_t BusySince() const override;

  // What the sessions of this server share.
  const conf::botSettings& Settings() const { return needs_.settings; }
  utils::Poster& Poster() const { return needs_.poster; }
  ::utils::Scheduler& Timers() const { return needs_.timers; }
  const data::lang::Language* Language() const { return needs_.language.get(); }
  AccountKeeper& Account() { return account_; }
  // A session of this server has reached play.
  bool InGameOnce() const { return inGameOnce_.load(); }

 private:
  std::shared_ptr<Session> current() const;
  // With an account file, the login is the account's.
  base::Error useAccount(Session& s, bot::JoinOptions& options);
  // The lines a session could not send go to the next one.
  void keepUnsent(std::vector<std::string> unsent);

  const GameNeeds needs_;
  AccountKeeper account_;
  const std::shared_ptr<Leftover> leftover_;
  std::atomic<bool> inGameOnce_{false};
  // The session under way, set at its start and cleared at its end; read by
  // /talk, /list, the stop and the watchdog from their own threads.
  mutable std::mutex mu_;
  std::shared_ptr<Session> current_;
};

}  // namespace services::mc
