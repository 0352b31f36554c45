// Packets captured from a real 1.20.1 server (npm minecraft-packets, installed
// under tests/e2e by the test set-up): each N.raw is the packet identifier as a
// VarInt followed by the payload, with N.json beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/packet/packet.h"

namespace testsupport {

inline std::filesystem::path captureDir(const std::string& packet) {
  return std::filesystem::path(CG_SOURCE_DIR) /
         "tests/e2e/node_modules/minecraft-packets/minecraft-packets/data/pc/1.20.1/from-server" / packet;
}

// The capture numbers present for a packet, in order. Finding none fails the
// calling test: a loop over no captures would pass without checking anything.
inline std::vector<int> captureNumbers(const std::string& packet) {
  std::vector<int> out;
  for (int n = 0; n < 100; ++n) {
    if (std::filesystem::exists(captureDir(packet) / (std::to_string(n) + ".raw"))) out.push_back(n);
  }
  if (out.empty()) ADD_FAILURE() << "no captures of " << packet << " under " << captureDir(packet) << " (run npm ci in tests/e2e)";
  return out;
}

inline std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The captured packet: identifier and payload.
inline net::packet::Packet loadPacket(const std::string& packet, int n) {
  std::vector<uint8_t> raw = readFile(captureDir(packet) / (std::to_string(n) + ".raw"));
  EXPECT_FALSE(raw.empty()) << "missing capture " << packet << "/" << n
                            << " (run npm ci in tests/e2e)";
  net::packet::Reader r(raw);
  int32_t id = 0;
  net::packet::IOResult res = net::packet::ReadVarInt(r, id);
  EXPECT_TRUE(res.ok()) << res.err.text();
  return {id, std::vector<uint8_t>(raw.begin() + res.n, raw.end())};
}

inline nlohmann::json loadJSON(const std::string& packet, int n) {
  std::ifstream in(captureDir(packet) / (std::to_string(n) + ".json"));
  return nlohmann::json::parse(in);
}

}  // namespace testsupport
