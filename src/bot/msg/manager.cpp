#include "bot/msg/manager.h"

#include <openssl/rand.h>

#include <chrono>
#include <memory>

#include "data/packetid/packetid.h"

namespace bot::msg {

namespace pk = net::packet;
namespace sign = chat::sign;
using data::packetid::ClientboundPacketID;
using data::packetid::ServerboundPacketID;

const base::Error InvalidChatPacket{"invalid chat packet", &kInvalidChatPacket};

base::Error ValidationFailed(const data::lang::Language* lang) {
  chat::Message reason;
  reason.Translate = "multiplayer.disconnect.chat_validation_failed";
  return base::Error("disconnect because: " + reason.String(lang)).with(bot::DisconnectErr{reason});
}

Manager::Manager(bot::Client& client, bot::basic::Player& player, bot::playerlist::PlayerList& list,
                 EventsHandler ev)
    : SignatureCache(sign::NewSignatureCache()), c(client), p(player), pl(list), events(std::move(ev)) {
  auto bind = [this](base::Error (Manager::*f)(const pk::Packet&)) {
    return [this, f](const pk::Packet& pkt) { return (this->*f)(pkt); };
  };
  if (events.SystemChat) {
    c.Events.AddListener(
        bot::PacketHandler{ClientboundPacketID::ClientboundSystemChat, 64, bind(&Manager::handleSystemChat)});
  }
  if (events.PlayerChatMessage) {
    c.Events.AddListener(
        bot::PacketHandler{ClientboundPacketID::ClientboundPlayerChat, 64, bind(&Manager::handlePlayerChat)});
  }
  if (events.DisguisedChat) {
    c.Events.AddListener(bot::PacketHandler{ClientboundPacketID::ClientboundDisguisedChat, 64,
                                            bind(&Manager::handleDisguisedChat)});
  }
}

void Manager::ResetChatState() {
  // Senders report under the lock; the game loop (here) is the tracker's
  // only other writer.
  std::lock_guard lock(reportMu_);
  std::destroy_at(&lastSeen_);
  std::construct_at(&lastSeen_);
  SignatureCache = sign::NewSignatureCache();
  // The new server knows no chat session of ours: the caller starts one
  // with a new chain, as the game's client does at every login packet.
  window_.clear();
  signer_.reset();
}

base::Error Manager::handleSystemChat(const pk::Packet& pkt) {
  chat::Message msg;
  pk::Boolean overlay;
  if (base::Error err = pkt.Scan(msg, overlay); !err.ok()) return err;
  return events.SystemChat(msg, overlay);
}

base::Error Manager::handlePlayerChat(const pk::Packet& pkt) {
  pk::UUID sender;
  pk::VarInt index;
  pk::Option<sign::Signature> signature;
  sign::PackedMessageBody packed;
  pk::Option<chat::Message> unsignedContent;
  sign::FilterMask mask;
  chat::Type chatType;
  if (base::Error err = pkt.Scan(sender, index, signature, packed, unsignedContent, mask, chatType); !err.ok()) {
    return err;
  }

  if (base::Error err = packed.Unpack(SignatureCache, body_); !err.ok()) return InvalidChatPacket;

  auto info = pl.PlayerInfos.find(sender);
  if (info == pl.PlayerInfos.end()) return InvalidChatPacket;
  const chat::Decoration* decoration = nullptr;
  if (auto* entry = p.WorldInfo.RegistryCodec.ChatType.FindByID(chatType.ID)) decoration = &entry->Chat;
  if (!decoration) return InvalidChatPacket;

  const std::shared_ptr<sign::Session>& session = info->second->ChatSession;
  sign::Message m;
  if (session) {
    m.Prev = sign::Prev{index, sender, session->SessionID};
  } else {
    m.Prev = sign::Prev{0, sender, pk::UUID{}};
  }
  if (signature.Has) m.Signature = std::make_shared<sign::Signature>(signature.Val);
  m.MessageBody = body_;
  if (unsignedContent.Has) m.Unsigned = std::make_shared<const chat::Message>(unsignedContent.Val);
  m.FilterMask = std::move(mask);

  bool validated = session != nullptr;
  if (validated) {
    // A message without a signature from a sender with a chat session is
    // refused, as the game's own client does.
    if (!session->VerifyAndUpdate(m)) return ValidationFailed(c.Lang);
  }
  // The server records every signed message it sends, whoever the sender
  // and whatever the bot knows of them (ServerGamePacketListenerImpl.
  // addPendingMessage), and packs the next ones against that record.
  if (m.Signature) SignatureCache.PopOrInsert(m.Signature, body_.LastSeen);
  // The server counts every signed message it sends, whoever the sender.
  if (signature.Has) countSigned(signature.Val);

  chat::Message content = unsignedContent.Has ? std::move(unsignedContent.Val) : chat::Message(body_.PlainMsg);
  return events.PlayerChatMessage(chatType.Decorate(content, *decoration), validated);
}

void Manager::countSigned(const sign::Signature& signature) {
  if (!lastSeen_.Add(signature) || lastSeen_.Unacknowledged() <= LastSeenTracker::kAcknowledgeAbove) return;
  std::lock_guard lock(reportMu_);
  LastSeenTracker::Update u = lastSeen_.Pending();
  if (u.Offset <= LastSeenTracker::kAcknowledgeAbove) return;  // a chat line reported them meanwhile
  // A full queue leaves them unreported: the next signed message tries again.
  (void)sendReporting(pk::Marshal(ServerboundPacketID::ServerboundChatAck, pk::VarInt(u.Offset)), u);
}

base::Error Manager::sendReporting(pk::Packet packet, const LastSeenTracker::Update& u) {
  std::shared_ptr<bot::Conn> conn = std::atomic_load(&c.Conn);
  if (!conn) return base::Error("not connected");
  if (base::Error err = conn->WritePacket(std::move(packet)); !err.ok()) return err;
  lastSeen_.Reported(u);
  return {};
}

namespace {

sign::HistoryUpdate historyUpdate(const LastSeenTracker::Update& u) {
  sign::HistoryUpdate h{pk::VarInt(u.Offset), pk::NewFixedBitSet(LastSeenTracker::kWindow)};
  for (int i = 0; i < LastSeenTracker::kWindow; ++i) {
    if (u.Acknowledged >> i & 1) h.Acknowledged.Set(i, true);
  }
  return h;
}

}  // namespace

base::Error Manager::handleDisguisedChat(const pk::Packet& pkt) {
  chat::Message content;
  chat::Type chatType;
  if (base::Error err = pkt.Scan(content, chatType); !err.ok()) return err;
  auto* entry = p.WorldInfo.RegistryCodec.ChatType.FindByID(chatType.ID);
  if (!entry) return InvalidChatPacket;
  return events.DisguisedChat(chatType.Decorate(content, entry->Chat));
}

base::Result<int64_t> randomSalt() {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) return base::Error("crypto/rand: failed to read random bytes");
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return static_cast<int64_t>(v);
}

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Error Manager::SendMessage(std::string_view text) { return SendMessage(text, nowMillis()); }

base::Error Manager::SendMessage(std::string_view text, int64_t timestampMillis) {
  if (text.size() > kMaxMessageLength) return base::Error("message length greater than 256");
  base::Result<int64_t> salt = randomSalt();
  if (!salt) return salt.error();
  std::lock_guard lock(reportMu_);
  LastSeenTracker::Update u = pendingLocked();
  pk::Option<sign::Signature> signature;
  if (signer_) {
    auto sig = signer_->Sign(*salt, timestampMillis, text, window_);
    if (!sig) return sig.error();
    signature.Has = true;
    signature.Val = *sig;
  }
  base::Error err = sendReporting(pk::Marshal(ServerboundPacketID::ServerboundChat, pk::String(std::string(text)),
                                              pk::Long(timestampMillis), pk::Long(*salt), signature, historyUpdate(u)),
                                  u);
  // The server's chain advances only with what it receives.
  if (!err.ok() && signer_ && signature.Has) signer_->Rewind(1);
  return err;
}

base::Error Manager::SendCommand(std::string_view command, int64_t timestampMillis) {
  base::Result<int64_t> salt = randomSalt();
  if (!salt) return salt.error();
  std::lock_guard lock(reportMu_);
  LastSeenTracker::Update u = pendingLocked();
  ArgumentSignatures signatures;
  if (signer_) {
    for (const sign::SignableArgument& a : sign::SignableArguments(command)) {
      auto sig = signer_->Sign(*salt, timestampMillis, a.text, window_);
      if (!sig) {
        signer_->Rewind(static_cast<int32_t>(signatures.entries.size()));
        return sig.error();
      }
      signatures.entries.push_back({std::string(a.name), *sig});
    }
  }
  base::Error err = sendReporting(pk::Marshal(ServerboundPacketID::ServerboundChatCommand,
                                              pk::String(std::string(command)), pk::Long(timestampMillis),
                                              pk::Long(*salt), signatures, historyUpdate(u)),
                                  u);
  if (!err.ok() && signer_) signer_->Rewind(static_cast<int32_t>(signatures.entries.size()));
  return err;
}

LastSeenTracker::Update Manager::pendingLocked() {
  if (signer_) return lastSeen_.PendingWithWindow(window_);
  return lastSeen_.Pending();
}

base::Error Manager::StartChatSession(const ChatKey& key) {
  std::lock_guard lock(reportMu_);
  return startChatSessionLocked(key);
}

base::Error Manager::RestartChatSession() {
  std::lock_guard lock(reportMu_);
  if (!key_) return {};
  const ChatKey key = *key_;
  return startChatSessionLocked(key);
}

base::Error Manager::startChatSessionLocked(const ChatKey& key) {
  base::Result<pk::UUID> session = RandomSessionID();
  if (!session) return session.error();
  auto signer = sign::Signer::New(key.privatePkcs8, c.UUID, *session);
  if (!signer) return signer.error();
  std::shared_ptr<bot::Conn> conn = std::atomic_load(&c.Conn);
  if (!conn) return base::Error("not connected");
  if (base::Error err = conn->WritePacket(ChatSessionPacket(*session, key)); !err.ok()) return err;
  signer_ = std::move(*signer);
  key_ = key;
  return {};
}

std::unique_ptr<Manager> New(bot::Client& c, bot::basic::Player& p, bot::playerlist::PlayerList& pl,
                             EventsHandler events) {
  return std::make_unique<Manager>(c, p, pl, std::move(events));
}

}  // namespace bot::msg
