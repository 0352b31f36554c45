#include "services/run.h"
#include "services/tgbot/tgbot.h"
#include "services/utils/utils.h"

int main() {
  services::Linked linked;
  linked.post = [](const std::string& text) { return services::utils::SendMsg(text); };
  linked.front = [](std::function<base::Error(const std::string&)> talk) { services::tgbot::Run(std::move(talk)); };
  linked.talk = [](const std::string&) { return base::Error("services: no game bridge is linked into this build"); };
  services::Run(linked);
}
