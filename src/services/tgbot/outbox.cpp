/*
 * Queues messages for background sending; call_once lets the first callers race and still build a
 * single outbox.
 */
#include "services/tgbot/outbox.h"

namespace services::tgbot {

BotAPI::~BotAPI() = default;

bool BotAPI::SendMessageAsync(int64_t chatID, std::string_view text, SendDone done) {
  std::call_once(outboxStarted_, [this] { outbox_ = std::make_unique<Outbox>(*this); });
  return outbox_->push(chatID, text, done);
}

}  // namespace services::tgbot
