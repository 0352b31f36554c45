// Every system_chat packet captured from a real 1.20.1 server: the packet is
// the identifier 0x64, the component as a JSON String and the action-bar
// Boolean; N.json beside N.raw gives the same component and flag.
//
// What the rendering is compared with: the text the N.json component shows in
// the game, in two independent ways. (1) Texts worked out by hand from the
// component and the 1.20.1 English table, so that a wrong table entry or a
// wrong placeholder rule shows up here. (2) The plain rendering by
// prismarine-chat, run with node over N.json. ClearString is compared exactly
// with both; String is checked to be the same text once its escape sequences
// are removed, and to colour what the component colours.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/message.h"
#include "net/packet/io.h"
#include "net/packet/types.h"

namespace {

namespace fs = std::filesystem;

const fs::path kE2E = fs::path(CG_SOURCE_DIR) / "tests" / "e2e";
const fs::path kDir =
    kE2E / "node_modules/minecraft-packets/minecraft-packets/data/pc/1.20.1/from-server/system_chat";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text each capture shows, from its N.json and the language table.
const std::map<std::string, std::string> kByHand = {
    {"1", "[Server: Made nmptestbot a server operator]"},  // chat.type.admin around commands.op.success
    {"2", "[Server: Set the time to 13000]"},              // chat.type.admin around commands.time.set
    {"3", "Could not set the block"},                      // commands.setblock.failed as an extra
    {"4", "Could not set the block"},
    {"5", "tempBot joined the game"},                      // multiplayer.player.joined
};

// s without its SGR sequences (ESC "[" digits and semicolons "m").
std::string withoutEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

struct Capture {
  std::string name;
  chat::Message msg;
  nlohmann::json json;
};

std::vector<Capture> loadCaptures() {
  std::vector<Capture> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kDir, ec)) {
    if (entry.path().extension() != ".raw") continue;
    Capture c;
    c.name = entry.path().stem().string();
    SCOPED_TRACE(c.name);
    std::string raw = readFile(entry.path());
    c.json = nlohmann::json::parse(readFile(fs::path(entry.path()).replace_extension(".json")));

    net::packet::Reader r(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    net::packet::VarInt id;
    net::packet::String content;
    net::packet::Boolean actionBar;
    EXPECT_TRUE(id.ReadFrom(r).ok());
    EXPECT_EQ(id.V, 0x64);
    // The same bytes read once as a plain String, once as a component.
    net::packet::Reader again = r;
    EXPECT_TRUE(content.ReadFrom(again).ok());
    auto res = c.msg.ReadFrom(r);
    EXPECT_TRUE(res.ok()) << res.err.text();
    EXPECT_TRUE(actionBar.ReadFrom(r).ok());
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_EQ(static_cast<std::string&>(content), c.json["content"].get<std::string>());
    EXPECT_EQ(actionBar.V, c.json["isActionBar"].get<bool>());
    out.push_back(std::move(c));
  }
  return out;
}

TEST(SystemChatCaptures, RenderToTheTextTheGameShows) {
  auto captures = loadCaptures();
  ASSERT_FALSE(captures.empty()) << "no captures under " << kDir << " (run npm ci in tests/e2e)";
  for (const auto& c : captures) {
    SCOPED_TRACE(c.name);
    auto want = kByHand.find(c.name);
    ASSERT_NE(want, kByHand.end()) << "a capture with no expected text: add it to kByHand";
    EXPECT_EQ(c.msg.ClearString(), want->second);
    std::string ansi = c.msg.String();
    EXPECT_EQ(withoutEscapes(ansi), want->second);
    // Every capture is coloured (gray, red or yellow), so the ANSI form must
    // differ from the plain one.
    EXPECT_NE(ansi, want->second);
    // Re-encoding keeps the meaning: the rendering of the re-read component
    // is the same.
    auto again = chat::ParseJSON(*c.msg.MarshalJSON());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->String(), ansi);
  }
}

TEST(SystemChatCaptures, AgreeWithAnIndependentRenderer) {
  auto captures = loadCaptures();
  ASSERT_FALSE(captures.empty());
  std::string cmd = "node '" + (fs::path(CG_SOURCE_DIR) / "tests/chat/render_captures.js").string() + "' '" +
                    kE2E.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << cmd;
  auto theirs = nlohmann::json::parse(out);
  for (const auto& c : captures) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(theirs.contains(c.name));
    EXPECT_EQ(c.msg.ClearString(), theirs[c.name].get<std::string>());
  }
}

}  // namespace
