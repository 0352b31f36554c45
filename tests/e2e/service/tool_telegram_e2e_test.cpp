// craftgram-tool telegram against the Bot API fixture, reached only through a
// real proxy: the bot's name, its privacy mode and the chats that write to
// it; clear failures for a bad token, a dead proxy and a bad HTTP_PROXY.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/service/tool_run.h"
#include "e2e/telegram/peers.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture and the tool are both given this value. The checks below search the output for
// "tool_Secret" and "_Secret-token", so a new value must keep both pieces or those checks would
// pass without testing anything.
constexpr const char* kToken = "515151:AAF-tool_Secret-token";

using toolrun::ToolRun;

// Runs `craftgram-tool telegram ARGS` with exactly these variables, in `dir`.
ToolRun tool(const std::string& dir, const std::vector<std::string>& env, const std::vector<std::string>& args,
             std::chrono::seconds limit = 30s) {
  // Run() puts only the program's path in front of the list, so the subcommand has to be added
  // here as the first argument.
  std::vector<std::string> all = {"telegram"};
  all.insert(all.end(), args.begin(), args.end());
  return toolrun::Run(dir, env, all, limit);
}

// Builds one update in the Bot API's shape. The sender and the chat are separate arguments because
// a group message is listed under the chat, not under the person who wrote it.
json message(int id, json chat, json from, const std::string& text) {
  return {{"message", {{"message_id", id}, {"chat", chat}, {"from", from}, {"date", 1700000000}, {"text", text}}}};
}

TEST(ToolTelegramE2E, ShowsTheBotItsPrivacyModeAndTheChatsThatWrite) {
  const std::string dir = tgpeers::tempDir("cg-tool-");
  auto botapi = tgpeers::StartBotAPI(dir, kToken, "craft_bot");
  auto proxy = tgpeers::StartTinyproxy(dir);
  tgpeers::Script(botapi.port(), "getMe", 200,
                  json{{"ok", true},
                       {"result",
                        {{"id", 4242}, {"is_bot", true}, {"first_name", "Fixture"}, {"username", "craft_bot"},
                         {"can_read_all_group_messages", true}}}}
                      .dump());
  const json alice = {{"id", 77}, {"is_bot", false}, {"first_name", "Alice"}, {"username", "alice"}};
  tgpeers::FeedUpdates(botapi.port(),
                       json::array({message(1, {{"id", -100123}, {"type", "supergroup"}, {"title", "Our Server"}},
                                            alice, "hello bot"),
                                    message(2, {{"id", -100123}, {"type", "supergroup"}, {"title", "Our Server"}},
                                            alice, "again"),
                                    message(3, {{"id", 77}, {"type", "private"}, {"first_name", "Alice"}}, alice,
                                            "/start")}));
  // The token and the Bot API address come from .env, the proxy from the
  // environment, as for the service.
  std::ofstream(dir + "/.env") << "BOT_TOKEN=" << kToken << "\nBOT_API_URL=http://127.0.0.1:" << botapi.port()
                               << "\n";
  ToolRun r = tool(dir, {"HTTP_PROXY=http://" + proxy.addr(), "PATH=/usr/bin:/bin"}, {"2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("bot: Fixture (@craft_bot, id 4242)\n"));
  EXPECT_THAT(r.out, HasSubstr("reads all group messages: yes"));
  EXPECT_THAT(r.out, HasSubstr("chat -100123 (supergroup) \"Our Server\"\n"));
  EXPECT_THAT(r.out, HasSubstr("chat 77 (private) \"@alice\"\n"));
  EXPECT_EQ(r.out.find("chat -100123"), r.out.rfind("chat -100123")) << "each chat once";
  EXPECT_THAT(r.out, HasSubstr("done: 2 chat(s) seen"));
  EXPECT_EQ(r.out.find("message 2:"), r.out.rfind("message 2:")) << "each message once";
  // Every call went through the proxy to the fixture, none confirmed an
  // update, and with updates waiting (each call returns at once) the calls
  // were paced: about one a second.
  const json polls = tgpeers::RequestsOf(botapi.port(), "getUpdates");
  EXPECT_FALSE(polls.empty());
  EXPECT_LE(polls.size(), 3u) << polls.dump();
  for (const json& p : polls) EXPECT_FALSE(p["fields"].contains("offset")) << p.dump();
  // What waits for the service is all still there.
  const std::string none = "timeout=0";
  const json left = json::parse(tgpeers::Direct(botapi.port(), std::string("/bot") + kToken + "/getUpdates", &none));
  EXPECT_EQ(left["result"].size(), 3u) << left.dump();
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("tool_Secret")));
}

TEST(ToolTelegramE2E, FailuresAreClearAndNeverShowTheToken) {
  const std::string dir = tgpeers::tempDir("cg-tool-");
  auto botapi = tgpeers::StartBotAPI(dir, kToken, "craft_bot");
  auto proxy = tgpeers::StartMicrosocks(dir);
  // Started only to obtain a loopback address, then stopped, so that nothing should be listening
  // there when the tool connects.
  auto dead = tgpeers::StartMicrosocks(dir);
  const std::string deadAddr = dead.addr();
  dead.Stop();
  const std::string api = "BOT_API_URL=http://127.0.0.1:" + std::to_string(botapi.port());
  // Here `want` is looked for in standard error alone, while the token check covers both streams.
  struct Case {
    const char* name;
    std::string proxy, token, want;
  } cases[] = {
      {"bad token", "socks5://" + proxy.addr(), "515151:AAF-wrong_Secret-token", "Unauthorized"},
      {"dead proxy", "socks5://" + deadAddr, kToken, "telegram: "},
      {"proxy not a URL", "http://[::1", kToken, "HTTP_PROXY environment variable is not set correctly"},
      {"no proxy", "", kToken, "proxy: unsupported proxy scheme"},
  };
  // The cases share one directory. Run() truncates the out and err files each time, so no case can
  // pass on the output of the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = tool(dir, {"HTTP_PROXY=" + c.proxy, "BOT_TOKEN=" + c.token, api, "PATH=/usr/bin:/bin"}, {"1"});
    // Exactly 1 means the tool itself reported failure. Run() gives -1 for a run that was killed
    // at the limit, 127 if the program could not be started and 128 plus the signal number for a
    // crash.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want));
    // This ending is common to kToken and to the wrong token, so one check serves all the cases.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("_Secret-token")));
    EXPECT_THAT(r.out, Not(HasSubstr("listening")));
  }
}

}  // namespace
