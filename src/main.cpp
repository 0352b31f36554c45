#include "services/run.h"

// The game bridge is linked whenever its module is part of the tree.
#if __has_include("services/mc/mc.h")
#include "services/mc/mc.h"
#define CG_HAVE_BRIDGE 1
#endif

int main() {
  services::Linked linked;
#ifdef CG_HAVE_BRIDGE
  // Lines a session could not send wait here for the next one.
  linked.session = [leftover = services::mc::Leftover::New()](const std::shared_ptr<utils::database::DB>& store) {
    return services::mc::Run(leftover, store);
  };
  linked.talk = [](const std::string& text) { return services::mc::SendMsg(text); };
  linked.players = services::mc::OnlinePlayers;
  linked.endSession = services::mc::EndSession;
#endif
  services::Run(linked);
}
