// The Bot API fixture behind a real tinyproxy and a real microsocks.
#pragma once

#include <string>

#include "../../e2e/telegram/peers.h"
#include "services/tgbot/botapi.h"

namespace services::tgbot::testing {

inline constexpr const char* kToken = "123456:AAE-secret_Token";

// Members start in the order they are declared: dir must come first, as the three servers are
// given it.
struct Peers {
  std::string dir = tgpeers::tempDir();
  tgpeers::Peer botapi = tgpeers::StartBotAPI(dir, kToken, "craft_bot");
  tgpeers::Peer http = tgpeers::StartTinyproxy(dir);
  tgpeers::Peer socks = tgpeers::StartMicrosocks(dir);

  std::string base() const { return "http://127.0.0.1:" + std::to_string(botapi.port()); }
  std::string httpProxy() const { return "http://" + http.addr(); }
  std::string socksProxy() const { return "socks5://" + socks.addr(); }

  // An empty baseURL means the local Bot API; a test may pass another address or token.
  std::shared_ptr<BotAPI> client(const std::string& proxy, std::string baseURL = {},
                                 std::string token = kToken) const {
    auto u = ParseProxyURL(proxy);
    // Throws because gtest's ASSERT macros work only in functions returning void, and going on
    // would read a proxy that was never parsed.
    if (!u) throw std::runtime_error(u.error().text());
    return BotAPI::New({.token = std::move(token),
                        .baseURL = baseURL.empty() ? base() : std::move(baseURL),
                        .proxy = std::move(*u)});
  }
};

}  // namespace services::tgbot::testing
