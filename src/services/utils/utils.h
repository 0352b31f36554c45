// The posting interface: everything the service says in Telegram goes
// through a Poster. Nothing here waits for Telegram: texts are handed to the
// delivery streams (one ordered stream per chat, paced, retried, merged and
// bounded; see services/tgbot/sender.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

#include <memory>
#include <mutex>

#include "services/tgbot/botapi.h"
#include "services/tgbot/group.h"
#include "services/tgbot/sender.h"

namespace services::utils {

// What the service says in Telegram: the group's lines, in order, and the
// answers to commands. One object per group, owned by the service's start
// and handed to whoever posts; it owns the delivery streams.
class Poster {
 public:
  struct Options {
    int ratePerMinute = 20;  // GROUP_RATE
    int64_t topic = 0;       // GROUP_TOPIC: the forum topic of the group's lines (0: none)
  };
  // Texts wait in the streams until Attach gives the client.
  Poster(tgbot::Group& group, Options opts);
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // The client to post with, once it exists.
  void Attach(std::shared_ptr<tgbot::BotAPI> api);

  // A line for the group (GROUP_ID, or the supergroup it became; in the
  // GROUP_TOPIC forum topic when set), ANSI escape sequences removed, in
  // order with the relayed game lines (the session loop posts "致命错误：..."
  // with it). Fails once the service is stopping; otherwise the text is
  // queued, and delivery failures are logged by the stream.
  base::Error SendMsg(std::string_view text);
  // A relayed game line for the group, like SendMsg. Returns at once.
  void Relay(std::string_view text);
  // A command's answer to the chat and forum topic (0: none) the command
  // came from. Returns at once; taken while the service stops too, so that
  // a command handled then is answered.
  void Answer(int64_t chatID, std::string_view text, int64_t threadID);

  // From now on no more group lines are queued (the service is stopping).
  void StopAccepting();
  // Waits until everything queued is delivered, or `limit` passes; returns
  // how many relayed lines and answers were not delivered.
  uint64_t Drain(std::chrono::milliseconds limit);

 private:
  tgbot::Group& group_;
  const Options opts_;
  std::atomic<bool> stopping_{false};
  tgbot::Sender sender_;
};

// The text without ANSI escape sequences (CSI such as "\x1b[31m", OSC up to
// BEL or ST, and two-byte ESC sequences). A character is never cut: an ESC
// before a multi-byte character goes alone.
std::string StripANSI(std::string_view text);

}  // namespace services::utils
