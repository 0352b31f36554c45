#include "bot/msg/last_seen.h"

#include <gtest/gtest.h>

#include "bot/msg/server_validator.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using bot::msg::LastSeenTracker;
using msgtest::ServerValidator;

chat::sign::Signature sig(int n) {
  chat::sign::Signature s{};
  s[0] = static_cast<uint8_t>(n);
  s[1] = static_cast<uint8_t>(n >> 8);
  s[2] = static_cast<uint8_t>(n >> 16);
  return s;
}

// The window's bits for `held` messages: the newest in slot 19.
uint32_t held(int n) { return ((uint32_t{1} << n) - 1) << (20 - n); }

// What a chat packet carries after a history of received messages and
// earlier reports.
TEST(LastSeenTracker, WhatAChatPacketCarries) {
  struct Case {
    std::string name;
    int received;        // distinct signed messages before the first report
    int reportedAfter;   // a report after this many (-1: none)
    int offset;          // of the packet after all were received
    uint32_t acknowledged;
  };
  const std::vector<Case> cases = {
      {"nothing seen", 0, -1, 0, 0},
      {"one message: the newest slot", 1, -1, 1, held(1)},
      {"a partial window", 7, -1, 7, held(7)},
      {"a full window", 20, -1, 20, held(20)},
      {"more than the window: still 20 slots", 75, -1, 75, held(20)},
      {"after a report: only the new ones count", 30, 25, 5, held(20)},
      {"a report then nothing new", 3, 3, 0, held(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LastSeenTracker t;
    for (int i = 0; i < c.received; ++i) {
      ASSERT_TRUE(t.Add(sig(i)));
      if (i + 1 == c.reportedAfter) t.Reported(t.Pending());
    }
    LastSeenTracker::Update u = t.Pending();
    EXPECT_EQ(u.Offset, c.offset);
    EXPECT_EQ(u.Acknowledged, c.acknowledged);
    EXPECT_EQ(t.Unacknowledged(), c.offset);
  }
}

TEST(LastSeenTracker, ARepeatedSignatureIsCountedOnce) {
  LastSeenTracker t;
  EXPECT_TRUE(t.Add(sig(1)));
  EXPECT_FALSE(t.Add(sig(1)));  // the same signature again, right after
  EXPECT_TRUE(t.Add(sig(2)));
  EXPECT_TRUE(t.Add(sig(1)));  // not right after: a message of its own
  EXPECT_EQ(t.Unacknowledged(), 3);
}

// The bot's reports against the server's check, with messages in flight
// (sent, not yet received) and chat lines, commands and acknowledgements in
// any order: every report passes, and the server never holds more than the
// threshold plus what is in flight.
TEST(LastSeenTracker, EveryReportPassesTheServersCheck) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    LastSeenTracker bot;
    ServerValidator server;
    int sent = 0, received = 0;
    for (int step = 0; step < 3000; ++step) {
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
          server.sent();
          ++sent;
          break;
        case 3:
        case 4:
        case 5:
          if (received < sent) {
            ASSERT_TRUE(bot.Add(sig(received++)));
            // The game loop's acknowledgement.
            if (bot.Unacknowledged() > LastSeenTracker::kAcknowledgeAbove) {
              LastSeenTracker::Update u = bot.Pending();
              ASSERT_TRUE(server.offset(u.Offset)) << "acknowledgement of " << u.Offset;
              bot.Reported(u);
            }
          }
          break;
        default:
          if (rng() % 4 == 0) {  // a chat line or command
            LastSeenTracker::Update u = bot.Pending();
            ASSERT_TRUE(server.update(u.Offset, u.Acknowledged))
                << "offset " << u.Offset << " bits " << std::hex << u.Acknowledged;
            bot.Reported(u);
          }
      }
      ASSERT_LE(server.count(), 20u + LastSeenTracker::kAcknowledgeAbove + static_cast<size_t>(sent - received));
    }
  }
}

// Reports that break the rules are refused by the same check: the model is
// not one that accepts everything.
TEST(LastSeenTracker, TheServersCheckRefusesWhatTheGameRefuses) {
  struct Case {
    std::string name;
    int sent;
    std::vector<std::pair<int, uint32_t>> updates;  // the last one is refused
  };
  const std::vector<Case> cases = {
      {"offset beyond what was sent", 3, {{4, 0}}},
      {"negative offset", 3, {{-1, 0}}},
      {"a bit for an empty slot", 3, {{3, held(4)}}},
      {"a bit past the 20 slots", 30, {{30, 1u << 20}}},
      {"an acknowledged slot left out", 5, {{5, held(5)}, {0, held(4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerValidator server;
    for (int i = 0; i < c.sent; ++i) server.sent();
    for (size_t i = 0; i + 1 < c.updates.size(); ++i) ASSERT_TRUE(server.update(c.updates[i].first, c.updates[i].second));
    EXPECT_FALSE(server.update(c.updates.back().first, c.updates.back().second));
  }
}

}  // namespace
