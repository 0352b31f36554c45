#include "services/metrics/text.h"

#include <fmt/format.h>

#include <iterator>

namespace services::metrics {

namespace {

struct Writer {
  std::string out;
  void head(const char* name, const char* type, const char* help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <class T>
  void value(const char* name, T v) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, v);
  }
  template <class T>
  void labelled(const char* name, const char* label, const char* what, T v) {
    fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, what, v);
  }
};

}  // namespace

std::string Text(const Counters& c) {
  Writer w;
  w.head("craftgram_lines_relayed_total", "counter", "Game lines handed to the group, by kind.");
  w.labelled("craftgram_lines_relayed_total", "kind", "system", c.relayedSystem.load());
  w.labelled("craftgram_lines_relayed_total", "kind", "player", c.relayedPlayer.load());
  w.labelled("craftgram_lines_relayed_total", "kind", "disguised", c.relayedDisguised.load());
  w.head("craftgram_messages_posted_total", "counter", "Group messages sent successfully.");
  w.value("craftgram_messages_posted_total", c.messagesPosted.load());
  w.head("craftgram_lines_posted_total", "counter", "Relayed lines carried by the posted messages (merged lines count each).");
  w.value("craftgram_lines_posted_total", c.linesPosted.load());
  w.head("craftgram_retries_total", "counter", "Bot API requests sent again after a failure.");
  w.value("craftgram_retries_total", c.retries.load());
  w.head("craftgram_too_many_requests_total", "counter", "Bot API answers 429 Too Many Requests.");
  w.value("craftgram_too_many_requests_total", c.tooManyRequests.load());
  w.head("craftgram_lines_dropped_total", "counter", "Relayed lines given up.");
  w.value("craftgram_lines_dropped_total", c.linesDropped.load());
  w.head("craftgram_lines_waiting", "gauge", "Relayed lines waiting to be posted.");
  w.value("craftgram_lines_waiting", c.linesWaiting.load());
  w.head("craftgram_bytes_waiting", "gauge", "Bytes of the relayed lines waiting to be posted.");
  w.value("craftgram_bytes_waiting", c.bytesWaiting.load());
  w.head("craftgram_game_sessions_started_total", "counter", "Game sessions that logged in.");
  w.value("craftgram_game_sessions_started_total", c.sessionsStarted.load());
  w.head("craftgram_game_session_start_time_seconds", "gauge",
         "Unix time the current game session logged in; 0 while there is none.");
  w.value("craftgram_game_session_start_time_seconds", c.sessionStartUnix.load());
  w.head("craftgram_commands_total", "counter", "Telegram commands handled, by name.");
  w.labelled("craftgram_commands_total", "command", "talk", c.commandsTalk.load());
  w.labelled("craftgram_commands_total", "command", "list", c.commandsList.load());
  w.labelled("craftgram_commands_total", "command", "bind", c.commandsBind.load());
  w.labelled("craftgram_commands_total", "command", "unbind", c.commandsUnbind.load());
  w.head("craftgram_last_get_updates_time_seconds", "gauge", "Unix time of the last successful getUpdates; 0: none yet.");
  w.value("craftgram_last_get_updates_time_seconds", c.lastUpdatesUnix.load());
  return std::move(w.out);
}

}  // namespace services::metrics
