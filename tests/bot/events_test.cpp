/*
 * Checks how a packet is handed to its handlers: the generic ones first, then those registered for
 * its identifier by falling priority, until one fails. Recorders append their names to a shared
 * log, so the log shows both the order and who was left out. Identifiers outside the table are
 * tolerated when a packet arrives but end the program when a handler is registered for them.
 */
#include "bot/events.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bot {
namespace {

namespace pk = net::packet;

using namespace data::packetid;
constexpr ClientboundPacketID kSystemChat = ClientboundSystemChat;

// The handler keeps a reference to the log, which must outlive it, but its own copies of name and
// result. The default result is no error.
PacketHandler recorder(ClientboundPacketID id, int prio, std::string name, std::vector<std::string>& log,
                       base::Error result = {}) {
  return {id, prio, [&log, name, result](const pk::Packet&) {
            log.push_back(name);
            return result;
          }};
}

TEST(Events, HigherPriorityRunsFirstAndEqualOnesKeepRegistrationOrder) {
  struct Case {
    std::vector<int> priorities;  // registered in this order, named by index
    std::vector<std::string> want;
  } cases[] = {
      {{0, 64, 64}, {"1", "2", "0"}},
      {{64, 0, 64, -1, 100, 0}, {"4", "0", "2", "1", "5", "3"}},
      {{5}, {"0"}},
  };
  for (const auto& c : cases) {
    Events ev;
    std::vector<std::string> log;
    for (size_t i = 0; i < c.priorities.size(); ++i) {
      // One call with several handlers and single calls must sort alike.
      if (i % 2 == 0) {
        ev.AddListener(recorder(kSystemChat, c.priorities[i], std::to_string(i), log));
      } else {
        ev.AddListener(std::vector<PacketHandler>{recorder(kSystemChat, c.priorities[i], std::to_string(i), log)});
      }
    }
    ASSERT_TRUE(ev.handlePacket({kSystemChat, {}}).ok());
    EXPECT_EQ(log, c.want);
  }
}

TEST(Events, FirstFailingHandlerStopsTheRestAndIsNamed) {
  Events ev;
  std::vector<std::string> log;
  // The identifier given to a generic handler plays no part: this one names BundleDelimiter and
  // still receives the chat packet.
  ev.generic.push_back(recorder(BundleDelimiter, 0, "generic", log));
  ev.AddListener(recorder(kSystemChat, 64, "listener", log, base::Error("boom")),
                 recorder(kSystemChat, 0, "state", log));
  base::Error err = ev.handlePacket({kSystemChat, {1, 2}});
  EXPECT_EQ(log, (std::vector<std::string>{"generic", "listener"}));
  EXPECT_EQ(err.text(), "handle packet ClientboundSystemChat error: boom");
  EXPECT_TRUE(err.is(kPacketHandlerError));
  // The typed error keeps the identifier and the handler's own error apart, so callers need not
  // parse the text.
  const PacketHandlerError* phe = err.as<PacketHandlerError>();
  ASSERT_NE(phe, nullptr);
  EXPECT_EQ(phe->ID, kSystemChat);
  EXPECT_EQ(phe->Err.text(), "boom");
}

TEST(Events, GenericHandlerErrorStopsBeforeTheIdentifiersOwn) {
  Events ev;
  std::vector<std::string> log;
  ev.generic.push_back(recorder(BundleDelimiter, 0, "generic", log, base::Error("bad frame")));
  ev.AddListener(recorder(ClientboundLogin, 0, "login", log));
  // Identifier 40 is ClientboundLogin, and the error names it even though a generic handler
  // failed.
  EXPECT_EQ(ev.handlePacket({40, {}}).text(), "handle packet ClientboundLogin error: bad frame");
  EXPECT_EQ(log, (std::vector<std::string>{"generic"}));
}

TEST(Events, IdentifiersOutsideTheTableReachOnlyGenericHandlers) {
  Events ev;
  std::vector<std::string> log;
  ev.generic.push_back(recorder(BundleDelimiter, 0, "generic", log));
  ev.AddListener(recorder(ClientboundUpdateTags, 0, "last", log), recorder(BundleDelimiter, 0, "first", log));
  // The extremes would index far outside the table if the range check missed either a negative or
  // a large value.
  for (int32_t id : {111, 200, -1, INT32_MIN, INT32_MAX}) {
    log.clear();
    EXPECT_TRUE(ev.handlePacket({id, {}}).ok()) << id;
    EXPECT_EQ(log, (std::vector<std::string>{"generic"})) << id;
  }
  // A failure on such a packet names the identifier numerically.
  ev.generic[0].F = [](const pk::Packet&) { return base::Error("x"); };
  EXPECT_EQ(ev.handlePacket({200, {}}).text(), "handle packet ClientboundPacketID(200) error: x");
  EXPECT_EQ(ev.handlePacket({-1, {}}).text(), "handle packet ClientboundPacketID(-1) error: x");
}

TEST(EventsDeathTest, RegisteringOutsideTheTableStopsTheProgram) {
  for (int32_t id : {111, -1}) {
    Events ev;
    // The valid handler comes first, so the check has to cover every argument of the call.
    // EXPECT_DEATH runs the call in a child process and matches its error output against a
    // pattern, hence the escaped parentheses.
    EXPECT_DEATH(ev.AddListener(PacketHandler{BundleDelimiter, 0, {}}, PacketHandler{ClientboundPacketID(id), 0, {}}),
                 "Invalid packet ID \\(" + std::to_string(id) + "\\)");
  }
}

}  // namespace
}  // namespace bot
