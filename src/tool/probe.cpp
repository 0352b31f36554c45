// craftgram-tool probe ADDRESS [NAME]: joins the server in offline mode,
// reports each login step, lists the packets received for a few seconds and
// disconnects. Exit status 1 when the login fails.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bot/client.h"
#include "data/packetid/packetid.h"
#include "tool/commands.h"

namespace tool {

int probe(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: craftgram-tool probe ADDRESS [NAME]\n");
    return 2;
  }
  constexpr auto kListen = std::chrono::seconds(3);
  std::string addr = argv[1];

  auto c = bot::NewClient();
  c->Auth.Name = argc == 3 ? argv[2] : "craftgram-probe";
  c->Events.generic.push_back({data::packetid::BundleDelimiter, 0, [](const net::packet::Packet& p) {
                                 std::printf("packet %s (%zu bytes)\n", data::packetid::String(data::packetid::ClientboundPacketID(p.ID)).c_str(),
                                             p.Data.size());
                                 std::fflush(stdout);
                                 return base::Error();
                               }});

  bool compressed = false, encrypted = false;
  bot::JoinOptions opts;
  opts.OnStep = [&](bot::LoginStep step, int32_t v) {
    switch (step) {
      case bot::LoginStep::Connected:
        std::printf("connected: %s\n", addr.c_str());
        break;
      case bot::LoginStep::Compression:
        compressed = true;
        std::printf("compression threshold: %d\n", v);
        break;
      case bot::LoginStep::Encryption:
        encrypted = true;
        std::printf("encryption: on\n");
        break;
    }
    std::fflush(stdout);
  };
  if (base::Error err = c->join(addr, opts); !err.ok()) {
    std::printf("%s\n", err.text().c_str());
    return 1;
  }
  if (!compressed) std::printf("compression threshold: none (off)\n");
  if (!encrypted) std::printf("encryption: off\n");
  std::printf("login success: name %s, UUID %s\n", c->Name.c_str(), c->UUID.String().c_str());
  std::fflush(stdout);

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  base::Error end;
  std::thread game([&] {
    base::Error e = c->HandleGame();
    std::lock_guard l(mu);
    end = std::move(e);
    ended = true;
    cv.notify_all();
  });
  bool serverEnded;
  {
    std::unique_lock l(mu);
    serverEnded = cv.wait_for(l, kListen, [&] { return ended; });
  }
  c->Conn->Close();
  game.join();
  if (serverEnded) {
    std::printf("connection ended: %s\n", end.text().c_str());
  } else {
    std::printf("disconnected\n");
  }
  return 0;
}

}  // namespace tool
