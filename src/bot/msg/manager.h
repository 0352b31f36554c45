// The chat manager: turns the play state's chat packets into callbacks with a
// displayable component, and sends the bot's own chat lines.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "bot/basic/player.h"
#include "bot/client.h"
#include "bot/msg/chat_session.h"
#include "bot/msg/last_seen.h"
#include "bot/playerlist/playerlist.h"
#include "chat/message.h"
#include "chat/sign/message.h"
#include "chat/sign/signature.h"
#include "chat/sign/signer.h"
#include "net/packet/packet.h"

namespace bot::msg {

struct EventsHandler {
  std::function<base::Error(const chat::Message& msg, bool overlay)> SystemChat{};
  std::function<base::Error(const chat::Message& msg, bool validated)> PlayerChatMessage{};
  std::function<base::Error(const chat::Message& msg)> DisguisedChat{};
};

inline constexpr base::Kind kInvalidChatPacket{"invalid chat packet"};
// "invalid chat packet"
extern const base::Error InvalidChatPacket;
// The disconnect the game's own client gives for a message that fails its
// signature check: "disconnect because: Chat message validation failure"
// (the reason rendered with lang, null: English).
base::Error ValidationFailed(const data::lang::Language* lang = nullptr);

inline constexpr size_t kMaxMessageLength = 256;

class Manager {
 public:
  // Registers one handler (priority 64) per callback that is present. Client,
  // player and player list outlive the manager.
  Manager(bot::Client& c, bot::basic::Player& p, bot::playerlist::PlayerList& pl, EventsHandler events);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Sends text as an unsigned chat line of the bot player, stamped now; may
  // be called from any thread. Chat lines and commands acknowledge the signed
  // chat received so far, as the game's own client does.
  base::Error SendMessage(std::string_view text);
  // The same with the caller's timestamp (milliseconds since the epoch):
  // whoever orders the bot's lines keeps their timestamps from going back.
  base::Error SendMessage(std::string_view text, int64_t timestampMillis);
  // Sends command (no leading slash) as a chat command, stamped with
  // timestampMillis; may be called from any thread. With a chat session its
  // signable arguments are signed.
  base::Error SendCommand(std::string_view command, int64_t timestampMillis);

  // Starts a chat session with key (only on a connection the server
  // encrypted: an offline-mode server cannot match the key to the name):
  // sends it with a new session UUID, after which every chat line and every
  // signable command argument is signed. Called again with a renewed key, it
  // starts a new session and chain. Any thread.
  base::Error StartChatSession(const ChatKey& key);
  // Game loop, at a login packet in the middle of play: the new server keeps
  // its chat bookkeeping afresh, so the last-seen tracker and the signature
  // cache start empty, as the game's client starts them, and the bot's own
  // chat session ends (RestartChatSession starts the next one).
  void ResetChatState();
  // After ResetChatState: a new chat session (new UUID, chain from index 0)
  // with the key last given to StartChatSession, renewed or not, as the
  // game's client sends one at every login packet; nothing when the bot has
  // no chat key. Any thread.
  base::Error RestartChatSession();

  chat::sign::SignatureCache SignatureCache;

  // The signed chat received and acknowledged so far (read by tests).
  const LastSeenTracker& LastSeen() const { return lastSeen_; }

 private:
  base::Error handleSystemChat(const net::packet::Packet& p);
  base::Error handlePlayerChat(const net::packet::Packet& p);
  base::Error handleDisguisedChat(const net::packet::Packet& p);
  // Game loop: counts a received signed message and, past the threshold,
  // acknowledges what it has seen.
  void countSigned(const chat::sign::Signature& signature);
  // Queues a packet that reports u; u counts as reported once it is queued.
  base::Error sendReporting(net::packet::Packet p, const LastSeenTracker::Update& u);
  // With reportMu_ held, so that a renewal and a restart cannot send their
  // sessions in the other order.
  base::Error startChatSessionLocked(const ChatKey& key);
  // With reportMu_ held: what the next chat line or command reports and,
  // when the bot signs, the signatures it signs over.
  LastSeenTracker::Update pendingLocked();

  bot::Client& c;
  bot::basic::Player& p;
  bot::playerlist::PlayerList& pl;
  EventsHandler events;
  // Reused by every player chat packet, so that decoding allocates little.
  chat::sign::MessageBody body_;
  LastSeenTracker lastSeen_;
  // Orders the reports with the queueing of their packets: the game loop's
  // acknowledgements and the senders' chat lines and commands. The game loop
  // takes it once per 65 signed messages, never per message.
  std::mutex reportMu_;
  // The bot's chat session and its chain; under reportMu_, so that the
  // chain's order is the order of the packets in the queue.
  std::unique_ptr<chat::sign::Signer> signer_;
  std::vector<chat::sign::Signature> window_;
  // The key of the latest chat session started, for the next server.
  std::optional<ChatKey> key_;
};

std::unique_ptr<Manager> New(bot::Client& c, bot::basic::Player& p, bot::playerlist::PlayerList& pl,
                             EventsHandler events);

// A salt from the cryptographic random source, as a big-endian signed number.
base::Result<int64_t> randomSalt();

}  // namespace bot::msg
