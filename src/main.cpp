#include "services/run.h"
#include "services/tgbot/tgbot.h"
#include "services/utils/utils.h"

// The game bridge is linked whenever its module is part of the tree.
#if __has_include("services/mc/mc.h")
#include "services/mc/mc.h"
#define CG_HAVE_BRIDGE 1
#endif

int main() {
  services::Linked linked;
  linked.post = [](const std::string& text) { return services::utils::SendMsg(text); };
  linked.front = [](std::function<base::Error(const std::string&)> talk) {
    services::tgbot::Hooks hooks{.talk = std::move(talk), .answer = services::utils::Answer, .players = {}};
#ifdef CG_HAVE_BRIDGE
    hooks.players = services::mc::OnlinePlayers;
#endif
    services::tgbot::Run(std::move(hooks));
  };
#ifdef CG_HAVE_BRIDGE
  // Lines a session could not send wait here for the next one.
  linked.session = [leftover = services::mc::Leftover::New()] { return services::mc::Run(leftover); };
  linked.talk = [](const std::string& text) { return services::mc::SendMsg(text); };
  linked.endSession = services::mc::EndSession;
#else
  linked.talk = [](const std::string&) { return base::Error("services: no game bridge is linked into this build"); };
#endif
  services::Run(linked);
}
