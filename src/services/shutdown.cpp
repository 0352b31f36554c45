#include "services/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/thread_name.h"
#include "log/log.h"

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

uint64_t Stop(Parts& parts, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  stopping = true;
  utils::Poster* poster = parts.poster.load();
  // Group lines are refused from here on, so that the end of the session we
  // are about to close is not reported as a failure; answers still go.
  if (poster) poster->StopAccepting();
  // Polling ends; the update in hand is finished (a /talk still reaches
  // the game) and what was handled is confirmed, so that no command runs
  // again after the restart.
  if (std::shared_ptr<tgbot::UpdatePoller> poller = parts.poller.load(); poller && !poller->Finish(deadline)) {
    logging::Warn("telegram: the updates handled last were not confirmed in time; they run again at the next start");
  }
  if (parts.endSession) parts.endSession();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return poster ? poster->Drain(std::max(left, std::chrono::milliseconds(0))) : 0;
}

void Exit(Parts& parts, int status, std::string_view line) {
  logging::Print(line);
  if (uint64_t lost = Stop(parts); lost > 0) logging::Printf("{} lines not delivered", lost);
  fflush(nullptr);
  _exit(status);
}

Linked Install(const Linked& linked, Parts& parts) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  parts.endSession = linked.endSession;
  std::thread([set, &parts] {
    base::nameThread("stop");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logging::Printf("Stopping on {}", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    uint64_t lost = Stop(parts);
    logging::Printf("Stopped: {} lines not delivered", lost);
    fflush(nullptr);
    _exit(0);
  }).detach();

  Linked guarded = linked;
  if (linked.session) {
    guarded.session = [session = linked.session](const std::shared_ptr<::utils::database::DB>& store) -> base::Error {
      // The process ends within moments; a new session would only log in
      // to leave again.
      while (stopping) ::pause();
      return session(store);
    };
  }
  return guarded;
}

}  // namespace services::shutdown
