#include "services/run.h"

// The game bridge is linked whenever its module is part of the tree.
#if __has_include("services/mc/server.h")
#include "services/mc/server.h"
#define CG_HAVE_BRIDGE 1
#endif

int main() {
  services::Linked linked;
#ifdef CG_HAVE_BRIDGE
  linked.game = [](services::GameNeeds needs) -> std::unique_ptr<services::GameLink> {
    return std::make_unique<services::mc::Server>(std::move(needs));
  };
#endif
  services::Run(linked);
}
