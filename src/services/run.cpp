#include "services/run.h"

#include <unistd.h>

#include <thread>

#include "base/thread_name.h"
#include "conf/conf.h"
#include "log/log.h"
#include "models/user.h"
#include "utils/cron.h"
#include "utils/database/database.h"

namespace services {

void StartUp() {
  (void)conf::LoadDotEnv(".env");
  conf::ReadEnv(conf::botSettingsInstance);
  // An empty name would open a temporary database that vanishes at exit,
  // taking every binding with it.
  if (conf::botSettingsInstance.DBPath.empty()) logging::SPanic("DB_PATH is not set");
  if (base::Error e = utils::database::initSqlite(); !e.ok()) {
    logging::SPanic(e.text() + "Initializing DB Error");
  }
  if (base::Error e = models::Migrate(); !e.ok()) logging::SPanic(e.text());
  utils::InitScheduler();
}

void SessionLoop(const std::function<base::Error()>& session,
                 const std::function<base::Error(const std::string&)>& post, std::size_t count) {
  for (std::size_t n = 0; count == 0 || n < count; ++n) {
    base::Error e = session();
    if (!e.ok() && post) (void)post("致命错误：" + e.text());
  }
}

void Run(const Linked& linked) {
  StartUp();
  if (linked.session) {
    std::thread([session = linked.session, post = linked.post] {
      base::nameThread("game");
      SessionLoop(session, post);
    }).detach();
  } else {
    logging::Print("no game bridge is linked into this build: the game session loop does not run");
  }
  if (linked.front) {
    linked.front(linked.talk);
  } else {
    logging::Print("no Telegram front is linked into this build");
  }
  // The front returns only when it is missing; the process lives on regardless.
  while (true) ::pause();
}

}  // namespace services
