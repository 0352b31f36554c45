#include "services/run.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/pool.h"
#include "base/thread_name.h"
#include "bot/client.h"
#include "conf/dotenv.h"
#include "conf/settings.h"
#include "log/log.h"
#include "models/user.h"
#include "services/metrics/counters.h"
#include "services/metrics/endpoint.h"
#include "services/notify/notify.h"
#include "services/notify/watchdog.h"
#include "services/shutdown.h"
#include "services/tgbot/group.h"
#include "utils/cron.h"
#include "utils/database/database.h"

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

std::string status() { return notify::StatusLine(metrics::counters, conf::botSettingsInstance.MCBotName); }

void startSystemd() {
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
      status, [](std::string_view s) { return notify::Send(s); });
  const bool watchdog = period.count() > 0;
  // On the scheduler's own thread: the ping never waits for a free worker.
  utils::EveryOnTimer(tick, [dog, watchdog] {
    if (!readySent.load()) return;  // nothing to say before the first login
    if (watchdog) {
      dog->Tick(notify::SteadyNanos());
    } else if (base::Error e = notify::Send("STATUS=" + status()); !e.ok()) {
      logging::Error(e.text());
    }
  });
}

}  // namespace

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
  (void)name;
  if (loopHere) loopHere->loggedIn();
  metrics::counters.sessionsStarted.fetch_add(1);
  metrics::counters.sessionStartUnix = static_cast<int64_t>(std::time(nullptr));
  const bool first = !readySent.exchange(true);
  if (base::Error e = notify::Send((first ? "READY=1\nSTATUS=" : "STATUS=") + status()); !e.ok()) {
    logging::Error(e.text());
  }
}

void StartUp() {
  (void)conf::LoadDotEnv(".env");
  conf::ReadEnv(conf::botSettingsInstance);
  // An empty name would open a temporary database that vanishes at exit,
  // taking every binding with it.
  if (conf::botSettingsInstance.DBPath.empty()) logging::SPanic("DB_PATH is not set");
  if (base::Error e = utils::database::initSqlite(); !e.ok()) {
    logging::SPanic(e.text() + "Initializing DB Error");
  }
  if (base::Error e = models::Migrate(); !e.ok()) logging::SPanic(e.text());
  if (base::Error e = tgbot::LoadGroup(conf::botSettingsInstance.GroupID); !e.ok()) logging::SPanic(e.text());
  if (base::Error e = utils::InitScheduler(); !e.ok()) logging::SPanic(e.text());
  if (base::Error e = base::StartTasks(); !e.ok()) logging::SPanic(e.text());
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
        state.say(std::string(kRetryingLine) + e.text());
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
  const Linked linked = shutdown::Install(given);
  StartUp();
  if (const std::string& addr = conf::botSettingsInstance.MetricsAddr; !addr.empty()) {
    auto port = metrics::Serve(addr);
    if (!port) logging::SPanic(port.error().text());
    logging::Printf("metrics: serving /metrics on port {} (METRICS_ADDR {})", *port, addr);
  }
  bot::SetLoginObserver([](const bot::Client& c) { NoteLogin(c.Name); });
  startSystemd();
  if (linked.session) {
    try {
      std::thread([session = linked.session, post = linked.post] {
        base::nameThread("game");
        base::Error e = SessionLoop(session, post);
        // Only a failed first login ends the loop.
        shutdown::Exit(1, e.text());
      }).detach();
    } catch (const std::system_error& e) {
      logging::SPanic(std::string("cannot start the game session thread: ") + e.what());
    }
  } else {
    logging::Print("no game bridge is linked into this build: the game session loop does not run");
  }
  if (linked.front) {
    linked.front(linked.talk);
  } else {
    logging::Print("no Telegram front is linked into this build");
  }
  // The front returns only when it is missing; the process lives on regardless.
  while (true) ::pause();
}

}  // namespace services
