#include "bot/pack/pack.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "data/packetid/packetid.h"
#include "net/packet/composite.h"
#include "support/conn_pair.h"

namespace {

namespace pk = net::packet;
using bot::pack::Status;
using data::packetid::ClientboundPacketID;
using data::packetid::ServerboundPacketID;

struct Delayed {
  std::chrono::milliseconds delay;
  std::function<void()> task;
};

pk::Packet request(const std::string& url, bool forced, std::optional<std::string> prompt) {
  pk::Option<pk::String> p;
  if (prompt) p = {true, pk::String(*prompt)};
  return pk::Marshal(ClientboundPacketID::ClientboundResourcePack, pk::String(url),
                     pk::String("0123456789abcdef0123456789abcdef01234567"), pk::Boolean(forced), p);
}

Status statusOf(const pk::Packet& p) {
  EXPECT_EQ(p.ID, ServerboundPacketID::ServerboundResourcePack);
  pk::VarInt v;
  EXPECT_TRUE(p.Scan(v).ok());
  return static_cast<Status>(v.V);
}

// Forced or not, with a prompt or without, and the same request again (a
// reload): each is accepted at once and reported loaded later, on the
// owner's timers, once.
TEST(ResourcePack, EveryRequestAcceptedAtOnceThenLoadedLater) {
  testsupport::ConnPair pair;
  std::vector<Delayed> timers;
  auto packs = bot::pack::New(*pair.client, [&](std::chrono::milliseconds d, std::function<void()> t) {
    timers.push_back({d, std::move(t)});
  });
  const pk::Packet requests[] = {
      request("https://packs.example/a.zip", true, R"({"text":"Please accept"})"),
      request("https://packs.example/a.zip", true, std::nullopt),
      request("https://packs.example/b.zip", false, std::nullopt),
      // A URL the game would not parse is accepted too: nothing is fetched.
      request("not a url", false, std::nullopt),
  };
  for (const pk::Packet& r : requests) {
    ASSERT_TRUE(pair.client->Events.handlePacket(r).ok());
    EXPECT_EQ(statusOf(pair.next()), Status::Accepted);
    EXPECT_TRUE(pair.nothingSent(20));
  }
  ASSERT_EQ(timers.size(), std::size(requests));
  for (Delayed& t : timers) {
    EXPECT_GE(t.delay, bot::pack::kMinLoadTime);
    EXPECT_LE(t.delay, bot::pack::kMaxLoadTime);
    t.task();
    EXPECT_EQ(statusOf(pair.next()), Status::SuccessfullyLoaded);
  }
  EXPECT_TRUE(pair.nothingSent());
}

TEST(ResourcePack, TruncatedRequestIsAnErrorAndAnswersNothing) {
  testsupport::ConnPair pair;
  int timers = 0;
  auto packs = bot::pack::New(*pair.client, [&](std::chrono::milliseconds, std::function<void()>) { ++timers; });
  pk::Packet full = request("https://packs.example/a.zip", true, std::nullopt);
  // The URL whole (28 bytes), the hash cut short.
  pk::Packet cut{full.ID, std::vector<uint8_t>(full.Data.begin(), full.Data.begin() + 40)};
  base::Error err = pair.client->Events.handlePacket(cut);
  EXPECT_NE(err.text().find("bot/pack: scanning packet field[1] error"), std::string::npos) << err.text();
  EXPECT_TRUE(pair.nothingSent());
  EXPECT_EQ(timers, 0);
}

}  // namespace
