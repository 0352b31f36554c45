/*
 * Brings the service up, then splits it over threads: Run has StartUp make the settings, store,
 * group and timers, puts the game session loop on a thread of its own and gives the calling thread
 * to the Telegram front. SessionLoop runs one session after another and spaces the logins with
 * Backoff. A successful login comes back in the middle of a session through the loggedIn callback,
 * which first updates the loop and then the counters and systemd. The scheduler's tick reads those
 * counters and the game's busy stamp, and stays silent until the first login has set readySent.
 */
#include "services/run.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/thread_name.h"
#include "conf/dotenv.h"
#include "conf/settings.h"
#include "data/lang/lang.h"
#include "log/log.h"
#include "models/user.h"
#include "services/metrics/counters.h"
#include "services/metrics/endpoint.h"
#include "services/notify/notify.h"
#include "services/notify/watchdog.h"
#include "services/shutdown.h"
#include "services/tgbot/group.h"
#include "services/tgbot/tgbot.h"
#include "services/utils/utils.h"
#include "utils/cron.h"
#include "utils/database/database.h"
#include "utils/database/lock.h"

namespace services {

namespace {

// Set on the game thread by the first AnnounceLogin and read by the scheduler's tick. It is not
// cleared when a session ends, so a reconnect sends only a status and no second READY=1.
std::atomic<bool> readySent{false};

std::string status(const std::string& botName) { return notify::StatusLine(metrics::counters, botName); }

// game may be null, which then counts as a game loop that is not busy. The timer keeps the raw
// pointer, so the game server must outlive the scheduler's ticks.
void startSystemd(const std::string& botName, ::utils::Scheduler& timers, const GameLink* game) {
  if (notify::SocketName().empty()) return;
  // Half the period leaves room for a late tick: with a period of 20 s the tick comes every 10 s.
  // Without a watchdog it comes every 30 s.
  auto period = notify::WatchdogPeriod();
  // Without a watchdog the status line is still kept fresh.
  auto tick = period.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(period) / 2
                                 : std::chrono::nanoseconds(std::chrono::seconds(30));
  // The poller has not answered yet: its time starts now.
  int64_t zero = 0;
  // The exchange happens only while the stamp is still 0, so a time the poller has already stored
  // is not overwritten.
  metrics::counters.pollReturnedNanos.compare_exchange_strong(zero, notify::SteadyNanos());
  // Shared with the timer's function, which keeps the watchdog and its stall state alive after
  // this function returns.
  auto dog = std::make_shared<notify::Watchdog>(
      [game] {
        return notify::Progress{.gameBusySince = game ? game->BusySince() : 0,
                                .pollReturned = metrics::counters.pollReturnedNanos.load()};
      },
      [botName] { return status(botName); }, [](std::string_view s) { return notify::Send(s); });
  const bool watchdog = period.count() > 0;
  // On the scheduler's own thread, which runs nothing that blocks.
  (void)timers.Every(tick, [dog, watchdog, botName] {
    // This holds back the watchdog's ping as well as the status line.
    if (!readySent.load()) return;  // nothing to say before the first login
    if (watchdog) {
      dog->Tick(notify::SteadyNanos());
    } else if (base::Error e = notify::Send("STATUS=" + status(botName)); !e.ok()) {
      logging::Error(e.text());
    }
  });
  timers.StartAsync();
}

// The lock beside the database, held for the life of the process: the
// tools on this machine see that the service runs, and a second service on
// the same database does not start.
::utils::database::ServiceLock takeLock(::utils::database::DB& store) {
  auto conn = store.conn();
  if (!conn) logging::SPanic(conn.error().text());
  const std::string path = ::utils::database::LockPathOf(conn->get());
  if (path.empty()) return {};  // an in-memory database: nothing to share
  auto lock = ::utils::database::ServiceLock::Take(path);
  // Only a lock that another holder has ends the start; any other failure falls through to the log
  // line below and yields an empty lock.
  if (!lock && lock.error().is(::utils::database::kLockHeld)) logging::SPanic(lock.error().text());
  if (!lock) {
    // The service can run without it; only the tools cannot tell then.
    logging::WithError(lock.error()).Error("the lock beside the database cannot be taken: craftgram-tool check cannot tell that the service runs");
    return {};
  }
  return std::move(*lock);
}

}  // namespace

std::shared_ptr<const data::lang::Language> LanguageFile(const std::string& path) {
  if (path.empty()) return nullptr;
  auto lang = data::lang::LoadFile(path);
  if (!lang) {
    logging::WithError(lang.error()).Error("MC_LANG_FILE cannot be used: game lines are rendered in English");
    return nullptr;
  }
  logging::Infof("MC_LANG_FILE: game lines are rendered with {} ({} keys)", path, (*lang)->Keys());
  return std::move(*lang);
}

// Returns the wait that the previous calls prepared, then prepares the next one. Sessions of 10 s
// each give 0, 1, 2, 4 ... 256 and then 300 s, since 512 is capped. A session between kShort and
// kSteady leaves next_ alone, so the same wait comes again after it.
std::chrono::seconds Backoff::Next(std::chrono::steady_clock::duration lasted) {
  if (lasted >= kSteady) next_ = std::chrono::seconds(0);
  const std::chrono::seconds wait = next_;
  if (lasted < kShort) next_ = next_.count() == 0 ? std::chrono::seconds(1) : std::min(next_ * 2, kLongest);
  return wait;
}

std::string ReconnectedLine(std::chrono::seconds down) {
  return "已重新连接游戏服务器（中断 " + std::to_string(down.count()) + " 秒）";
}

void AnnounceLogin(const std::string& name) {
  metrics::counters.sessionsStarted.fetch_add(1);
  // Set before status() is built below, so that the line sent for this login already shows the bot
  // in game.
  metrics::counters.sessionStartUnix = static_cast<int64_t>(std::time(nullptr));
  // exchange returns the old value, so exactly one login in the life of the process sees false and
  // sends READY=1.
  const bool first = !readySent.exchange(true);
  if (base::Error e = notify::Send((first ? "READY=1\nSTATUS=" : "STATUS=") + status(name)); !e.ok()) {
    logging::Error(e.text());
  }
}

Started StartUp() {
  (void)conf::LoadDotEnv(".env");
  Started started;
  conf::ReadEnv(started.settings);
  // An empty name would open a temporary database that vanishes at exit,
  // taking every binding with it.
  if (started.settings.DBPath.empty()) logging::SPanic("DB_PATH is not set");
  started.language = LanguageFile(started.settings.MCLangFile);
  auto store = ::utils::database::OpenStore(started.settings.DBPath);
  if (!store) logging::SPanic(store.error().text() + "Initializing DB Error");
  started.store = std::move(*store);
  if (base::Error e = models::Migrate(*started.store); !e.ok()) logging::SPanic(e.text());
  started.lock = takeLock(*started.store);
  // The group refers to the store object itself, which stays at its address when Started is moved,
  // because only the pointers move.
  started.group = std::make_unique<tgbot::Group>(started.settings.GroupID, *started.store);
  if (base::Error e = started.group->Load(); !e.ok()) logging::SPanic(e.text());
  started.timers = std::make_unique<::utils::Scheduler>();
  if (base::Error e = started.timers->Start(); !e.ok()) logging::SPanic(e.text());
  return started;
}

SessionLoop::SessionLoop(Post post, Pacing pacing) : post_(std::move(post)), pacing_(std::move(pacing)) {}

// The result is dropped on purpose: a post that fails must not stop the session loop.
void SessionLoop::say(const std::string& text) const {
  if (post_) (void)post_(text);
}

// Runs inside the session() call of Run, on the same thread, so these fields need no lock. The
// outage counts from the end of the last session in play: ended at 100 s and back at 160 s gives
// 60, failed logins and waits included.
void SessionLoop::LoggedIn() {
  played_ = true;
  loginAt_ = pacing_.now();
  if (!retrying_) return;
  retrying_ = false;
  say(ReconnectedLine(std::chrono::duration_cast<std::chrono::seconds>(pacing_.now() - downSince_)));
}

base::Error SessionLoop::Run(const std::function<base::Error()>& session, std::size_t count) {
  Backoff backoff;
  for (std::size_t n = 0; count == 0 || n < count; ++n) {
    // Cleared so that a session that fails before its login is not measured from an earlier
    // session's login.
    loginAt_.reset();
    const auto start = pacing_.now();
    base::Error e = session();
    const auto end = pacing_.now();
    metrics::counters.sessionStartUnix = 0;
    const bool loginFailed = e.is(kLoginFailed);
    if (loginFailed) {
      // Before any session reached play, a failed login goes back to the caller instead of being
      // retried.
      if (!played_) return e;
      logging::Print(e.text());
      if (!retrying_) {
        // Set even when the group already knows the cause, so that the next login still posts the
        // reconnected line.
        retrying_ = true;
        if (!e.is(kLoginFailureTold)) say(std::string(kRetryingLine) + e.text());
      }
    } else {
      // Any ending other than a failed login counts as having reached play, even without a
      // LoggedIn call.
      played_ = true;
      downSince_ = end;
      if (!e.ok()) say("致命错误：" + e.text());
    }
    if (count != 0 && n + 1 >= count) break;
    // From the login when there was one, else from the session's start.
    const auto lasted = end - loginAt_.value_or(start);
    std::chrono::seconds wait = backoff.Next(lasted);
    // Rounded up, because the wait is in whole seconds: a session begun 1.5 s ago leaves 3.5 s, so
    // it waits 4; cutting that to 3 would log in after 4.5 s, inside the spacing. The larger of
    // this and the backoff wins.
    if (auto since = pacing_.now() - start; since < kLoginSpacing) {
      wait = std::max(wait, std::chrono::ceil<std::chrono::seconds>(kLoginSpacing - since));
    }
    if (wait.count() > 0) {
      if (loginFailed) {
        logging::Printf("the login failed; logging in again in {} s", wait.count());
      } else {
        logging::Printf("the game session lasted {} s; logging in again in {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(lasted).count(), wait.count());
      }
      pacing_.sleep(wait);
    }
  }
  return {};
}

void Run(const Linked& linked) {
  // Everything below lives as long as the process: Run never returns, and
  // the process ends through _exit.
  shutdown::Parts parts;
  // parts is handed over still empty; the poster, the game and the poller are filled in below as
  // each comes into being.
  shutdown::Install(parts);
  const Started started = StartUp();
  const conf::botSettings& settings = started.settings;
  if (const std::string& addr = settings.MetricsAddr; !addr.empty()) {
    auto port = metrics::Serve(addr);
    if (!port) logging::SPanic(port.error().text());
    logging::Printf("metrics: serving /metrics on port {} (METRICS_ADDR {})", *port, addr);
  }
  utils::Poster poster(*started.group, {.ratePerMinute = settings.GroupRate, .topic = settings.GroupTopic});
  parts.poster = &poster;
  SessionLoop loop([&poster](const std::string& text) { return poster.SendMsg(text); });
  std::unique_ptr<GameLink> game;
  if (linked.game) {
    game = linked.game(GameNeeds{.settings = settings,
                                 .poster = poster,
                                 .timers = *started.timers,
                                 .language = started.language,
                                 .store = started.store,
                                 .loggedIn = [&loop](const std::string& name) {
                                   // Called from within RunSession, so on the game thread, where
                                   // the loop's fields may be changed without a lock.
                                   loop.LoggedIn();
                                   AnnounceLogin(name);
                                 }});
    parts.game = game.get();
  }
  startSystemd(settings.MCBotName, *started.timers, game.get());
  if (game) {
    // The std::thread constructor throws when the system refuses a thread; the catch turns that
    // into a logged end of the process.
    try {
      std::thread([&loop, &game, &parts] {
        base::nameThread("game");
        base::Error e = loop.Run([&game] {
          // Once a stop has begun the process ends within moments; a new
          // session would only log in to leave again.
          shutdown::HoldIfStopping();
          return game->RunSession();
        });
        // Only a failed first login ends the loop.
        shutdown::Exit(parts, 1, e.text());
      }).detach();
    } catch (const std::system_error& e) {
      logging::SPanic(std::string("cannot start the game session thread: ") + e.what());
    }
  } else {
    logging::Print("no game bridge is linked into this build: the game session loop does not run");
  }
  // Null without a game bridge; the hooks test it, so talk then returns an error and players an
  // empty list.
  GameLink* g = game.get();
  tgbot::Hooks hooks{
      .talk = [g](const std::string& text) {
        return g ? g->Talk(text) : base::Error("no game bridge is linked into this build");
      },
      .answer = [&poster](int64_t chat, std::string_view text, int64_t thread) { poster.Answer(chat, text, thread); },
      .players = [g] { return g ? g->Players() : std::vector<std::string>{}; },
      .connected = [&poster](const std::shared_ptr<tgbot::BotAPI>& api) { poster.Attach(api); },
      .polling = [&parts](const std::shared_ptr<tgbot::UpdatePoller>& p) { parts.poller.store(p); }};
  tgbot::Run(settings, *started.group, *started.store, std::move(hooks));
}

}  // namespace services
