#include "services/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/thread_name.h"
#include "conf/handles.h"
#include "log/log.h"
#include "services/tgbot/botapi.h"
#include "services/utils/utils.h"

namespace services::shutdown {
namespace {

std::atomic<bool> stopping{false};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

uint64_t Stop(const std::function<void()>& endSession, std::chrono::milliseconds limit) {
  stopping = true;
  if (std::shared_ptr<tgbot::BotAPI> bot = conf::Bot.load()) bot->StopPolling();
  // Posts are refused from here on, so that the end of the session we are
  // about to close is not reported as a failure.
  utils::StopAccepting();
  if (endSession) endSession();
  return utils::Drain(limit);
}

void Exit(int status, std::string_view line) {
  logging::Print(line);
  if (uint64_t lost = Stop(nullptr); lost > 0) logging::Printf("{} lines not delivered", lost);
  fflush(nullptr);
  _exit(status);
}

Linked Install(const Linked& linked) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, endSession = linked.endSession] {
    base::nameThread("stop");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logging::Printf("Stopping on {}", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    uint64_t lost = Stop(endSession);
    logging::Printf("Stopped: {} lines not delivered", lost);
    fflush(nullptr);
    _exit(0);
  }).detach();

  Linked guarded = linked;
  if (linked.session) {
    guarded.session = [session = linked.session]() -> base::Error {
      // The process ends within moments; a new session would only log in
      // to leave again.
      while (stopping) ::pause();
      return session();
    };
  }
  return guarded;
}

}  // namespace services::shutdown
