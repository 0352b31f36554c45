#include "services/mc/login_watch.h"

#include "data/packetid/packetid.h"
#include "log/log.h"
#include "services/loginplugin/prompt.h"

namespace services::mc {

namespace lp = services::loginplugin;
using data::packetid::ClientboundPacketID;

LoginWatch::LoginWatch(Lane& lane, std::string password, std::function<void(std::string_view)> post)
    : lane_(lane), password_(std::move(password)), post_(std::move(post)) {}

void LoginWatch::Listen(bot::Client& c) {
  // Plugins prompt in titles and in the action bar too; nothing there is
  // posted, so only the prompt matters.
  for (ClientboundPacketID id : {ClientboundPacketID::ClientboundSetActionBarText,
                                 ClientboundPacketID::ClientboundSetTitleText,
                                 ClientboundPacketID::ClientboundSetSubtitleText}) {
    c.Events.AddListener(bot::PacketHandler{id, 64, [this, lang = c.Lang](const net::packet::Packet& p) {
      chat::Message m;
      if (p.Scan(m).ok()) Heard(m.ClearString(lang));
      return base::Error();
    }});
  }
  // Ahead of the player service's handler, which ends the game loop.
  c.Events.AddListener(bot::PacketHandler{ClientboundPacketID::ClientboundDisconnect, 100,
                                          [this, lang = c.Lang](const net::packet::Packet& p) {
                                            chat::Message m;
                                            if (p.Scan(m).ok()) Disconnected(m.ClearString(lang));
                                            return base::Error();
                                          }});
}

void LoginWatch::LoggedIn(Clock::time_point now) {
  loginAt_ = now;
  if (password_.empty()) return;
  openUntil_ = now + kQuiet;
  lane_.Hold(openUntil_);
}

void LoginWatch::refused() {
  if (refused_) return;
  refused_ = true;
  logging::Error("the server's login plugin refused MC_PASSWORD");
  post_(kPasswordRefusedLine);
}

bool LoginWatch::Heard(std::string_view text, Clock::time_point now) {
  const lp::Heard h = lp::Hear(text);
  const bool answered = answeredLogin_ || answeredRegister_;
  switch (h.said) {
    case lp::Said::Other:
      return false;
    case lp::Said::Prompt: {
      if (now - loginAt_ > kAnswerWindow) return false;
      openUntil_ = now + kQuiet;
      if (password_.empty()) {
        if (!toldMissing_) {
          toldMissing_ = true;
          logging::Warn("the server's login plugin asks the bot to log in, and MC_PASSWORD is not set");
          post_(kPasswordMissingLine);
        }
        return true;
      }
      if (refused_) return true;
      bool& done = h.prompt->registers ? answeredRegister_ : answeredLogin_;
      if (!done) {
        done = true;
        const std::string shown = lp::Shown(*h.prompt);
        if (base::Error err = lane_.Secret(lp::Answer(*h.prompt, password_), shown); !err.ok()) {
          logging::WithField("command", shown).Error("send command error: " + err.text());
        } else {
          logging::WithField("command", shown).Info("answering the server's login plugin");
        }
      }
      lane_.Hold(openUntil_);
      return true;
    }
    case lp::Said::Success:
      if (!open(now) || !answered) return false;
      openUntil_ = {};
      lane_.Release();
      logging::Info("the server's login plugin let the bot in");
      return true;
    case lp::Said::WrongPassword:
      if (!open(now) || !answered) return false;
      openUntil_ = {};
      refused();
      // What waits would be refused as well; it goes and is answered so.
      lane_.Release();
      return true;
    case lp::Said::Refusal:
      return open(now);
  }
  return false;
}

void LoginWatch::Disconnected(std::string_view reason) {
  if (!(answeredLogin_ || answeredRegister_)) return;
  if (lp::Hear(reason).said == lp::Said::WrongPassword) refused();
}

}  // namespace services::mc
