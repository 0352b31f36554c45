#include "services/run.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/thread_name.h"
#include "bot/client.h"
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

std::atomic<bool> readySent{false};

// The session loop running on this thread; NoteLogin, called on the login's
// thread, which is the loop's own, tells it that the bot is in game.
struct LoopState {
  const std::function<base::Error(const std::string&)>& post;
  const Pacing& pacing;
  bool played = false;    // a session of this loop reached play
  bool retrying = false;  // in a stretch of failed logins the group was told of
  std::chrono::steady_clock::time_point downSince{};  // when the last session in play ended
  std::optional<std::chrono::steady_clock::time_point> loginAt{};  // of the current session

  void say(const std::string& text) const {
    if (post) (void)post(text);
  }
  void loggedIn() {
    played = true;
    loginAt = pacing.now();
    if (!retrying) return;
    retrying = false;
    say(ReconnectedLine(std::chrono::duration_cast<std::chrono::seconds>(pacing.now() - downSince)));
  }
};
thread_local LoopState* loopHere = nullptr;

std::string status(const std::string& botName) { return notify::StatusLine(metrics::counters, botName); }

void startSystemd(const std::string& botName) {
  if (notify::SocketName().empty()) return;
  auto period = notify::WatchdogPeriod();
  // Without a watchdog the status line is still kept fresh.
  auto tick = period.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(period) / 2
                                 : std::chrono::nanoseconds(std::chrono::seconds(30));
  // The poller has not answered yet: its time starts now.
  int64_t zero = 0;
  metrics::counters.pollReturnedNanos.compare_exchange_strong(zero, notify::SteadyNanos());
  auto dog = std::make_shared<notify::Watchdog>(
      [] {
        return notify::Progress{.gameBusySince = bot::gameLoopBusySince.load(),
                                .pollReturned = metrics::counters.pollReturnedNanos.load()};
      },
      [botName] { return status(botName); }, [](std::string_view s) { return notify::Send(s); });
  const bool watchdog = period.count() > 0;
  // On the scheduler's own thread, which runs nothing that blocks.
  ::utils::Every(tick, [dog, watchdog, botName] {
    if (!readySent.load()) return;  // nothing to say before the first login
    if (watchdog) {
      dog->Tick(notify::SteadyNanos());
    } else if (base::Error e = notify::Send("STATUS=" + status(botName)); !e.ok()) {
      logging::Error(e.text());
    }
  });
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
  if (!lock && lock.error().is(::utils::database::kLockHeld)) logging::SPanic(lock.error().text());
  if (!lock) {
    // The service can run without it; only the tools cannot tell then.
    logging::WithError(lock.error()).Error("the lock beside the database cannot be taken: craftgram-tool check cannot tell that the service runs");
    return {};
  }
  return std::move(*lock);
}

}  // namespace

void useLanguageFile(const std::string& path) {
  if (path.empty()) return;
  auto lang = data::lang::LoadFile(path);
  if (!lang) {
    logging::WithError(lang.error()).Error("MC_LANG_FILE cannot be used: game lines are rendered in English");
    return;
  }
  logging::Infof("MC_LANG_FILE: game lines are rendered with {} ({} keys)", path, (*lang)->Keys());
  data::lang::Use(std::move(*lang));
}

std::chrono::seconds Backoff::Next(std::chrono::steady_clock::duration lasted) {
  if (lasted >= kSteady) next_ = std::chrono::seconds(0);
  const std::chrono::seconds wait = next_;
  if (lasted < kShort) next_ = next_.count() == 0 ? std::chrono::seconds(1) : std::min(next_ * 2, kLongest);
  return wait;
}

std::string ReconnectedLine(std::chrono::seconds down) {
  return "已重新连接游戏服务器（中断 " + std::to_string(down.count()) + " 秒）";
}

void NoteLogin(const std::string& name) {
  if (loopHere) loopHere->loggedIn();
  metrics::counters.sessionsStarted.fetch_add(1);
  metrics::counters.sessionStartUnix = static_cast<int64_t>(std::time(nullptr));
  const bool first = !readySent.exchange(true);
  if (base::Error e = notify::Send((first ? "READY=1\nSTATUS=" : "STATUS=") + status(name)); !e.ok()) {
    logging::Error(e.text());
  }
}

Started StartUp() {
  (void)conf::LoadDotEnv(".env");
  Started started;
  conf::ReadEnv(started.settings);
  // The game bridge and the database still read the settings from here.
  conf::botSettingsInstance = started.settings;
  // An empty name would open a temporary database that vanishes at exit,
  // taking every binding with it.
  if (started.settings.DBPath.empty()) logging::SPanic("DB_PATH is not set");
  useLanguageFile(started.settings.MCLangFile);
  auto store = ::utils::database::OpenStore(started.settings.DBPath);
  if (!store) logging::SPanic(store.error().text() + "Initializing DB Error");
  started.store = std::move(*store);
  if (base::Error e = models::Migrate(*started.store); !e.ok()) logging::SPanic(e.text());
  started.lock = takeLock(*started.store);
  started.group = std::make_unique<tgbot::Group>(started.settings.GroupID, *started.store);
  if (base::Error e = started.group->Load(); !e.ok()) logging::SPanic(e.text());
  if (base::Error e = ::utils::InitScheduler(); !e.ok()) logging::SPanic(e.text());
  return started;
}

base::Error SessionLoop(const std::function<base::Error()>& session,
                        const std::function<base::Error(const std::string&)>& post, std::size_t count,
                        const Pacing& pacing) {
  Backoff backoff;
  LoopState state{.post = post, .pacing = pacing};
  LoopState* const outer = loopHere;
  loopHere = &state;
  struct Restore {
    LoopState* outer;
    ~Restore() { loopHere = outer; }
  } restore{outer};

  for (std::size_t n = 0; count == 0 || n < count; ++n) {
    state.loginAt.reset();
    const auto start = pacing.now();
    base::Error e = session();
    const auto end = pacing.now();
    metrics::counters.sessionStartUnix = 0;
    const bool loginFailed = e.is(kLoginFailed);
    if (loginFailed) {
      if (!state.played) return e;
      logging::Print(e.text());
      if (!state.retrying) {
        state.retrying = true;
        if (!e.is(kLoginFailureTold)) state.say(std::string(kRetryingLine) + e.text());
      }
    } else {
      state.played = true;
      state.downSince = end;
      if (!e.ok()) state.say("致命错误：" + e.text());
    }
    if (count != 0 && n + 1 >= count) break;
    // From the login when there was one, else from the session's start.
    const auto lasted = end - state.loginAt.value_or(start);
    std::chrono::seconds wait = backoff.Next(lasted);
    if (auto since = pacing.now() - start; since < kLoginSpacing) {
      wait = std::max(wait, std::chrono::ceil<std::chrono::seconds>(kLoginSpacing - since));
    }
    if (wait.count() > 0) {
      if (loginFailed) {
        logging::Printf("the login failed; logging in again in {} s", wait.count());
      } else {
        logging::Printf("the game session lasted {} s; logging in again in {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(lasted).count(), wait.count());
      }
      pacing.sleep(wait);
    }
  }
  return {};
}

void Run(const Linked& given) {
  // Everything below lives as long as the process: Run never returns, and
  // the process ends through _exit.
  shutdown::Parts parts;
  const Linked linked = shutdown::Install(given, parts);
  const Started started = StartUp();
  const conf::botSettings& settings = started.settings;
  if (const std::string& addr = settings.MetricsAddr; !addr.empty()) {
    auto port = metrics::Serve(addr);
    if (!port) logging::SPanic(port.error().text());
    logging::Printf("metrics: serving /metrics on port {} (METRICS_ADDR {})", *port, addr);
  }
  utils::Poster poster(*started.group, {.ratePerMinute = settings.GroupRate, .topic = settings.GroupTopic});
  parts.poster = &poster;
  utils::UseForGame(&poster);
  bot::SetLoginObserver([](const bot::Client& c) { NoteLogin(c.Name); });
  startSystemd(settings.MCBotName);
  if (linked.session) {
    try {
      std::thread([session = linked.session, store = started.store, &poster, &parts] {
        base::nameThread("game");
        base::Error e = SessionLoop([&] { return session(store); },
                                    [&poster](const std::string& text) { return poster.SendMsg(text); });
        // Only a failed first login ends the loop.
        shutdown::Exit(parts, 1, e.text());
      }).detach();
    } catch (const std::system_error& e) {
      logging::SPanic(std::string("cannot start the game session thread: ") + e.what());
    }
  } else {
    logging::Print("no game bridge is linked into this build: the game session loop does not run");
  }
  tgbot::Hooks hooks{
      .talk = linked.talk ? linked.talk
                          : [](const std::string&) { return base::Error("no game bridge is linked into this build"); },
      .answer = [&poster](int64_t chat, std::string_view text, int64_t thread) { poster.Answer(chat, text, thread); },
      .players = linked.players,
      .connected = [&poster](const std::shared_ptr<tgbot::BotAPI>& api) { poster.Attach(api); },
      .polling = [&parts](const std::shared_ptr<tgbot::UpdatePoller>& p) { parts.poller.store(p); }};
  tgbot::Run(settings, *started.group, *started.store, std::move(hooks));
}

}  // namespace services
