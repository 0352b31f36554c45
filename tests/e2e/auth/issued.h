// The tokens ms_services.js handed out, as its events report them: what no
// output of ours may show, and the refresh token an account file must hold.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "e2e/node_peer.h"

namespace e2e {

// Every token of `kind` ("refresh", "game"; empty: all) handed out so far, in
// order. A round trip through the fixture first, so that none is still unread.
inline std::vector<std::string> IssuedTokens(NodePeer& services, const std::string& kind = {}) {
  services.send({{"cmd", "options"}, {"options", json::object()}});
  services.waitFor("done", std::chrono::seconds(5));
  std::vector<std::string> out;
  for (const json& e : services.events()) {
    if (e.value("event", "") == "issued" && (kind.empty() || e.value("kind", "") == kind)) out.push_back(e["token"]);
  }
  return out;
}

}  // namespace e2e
