// craftgram-tool login through the whole binary against the local fixture of
// the Microsoft, Xbox and game services: the device grant with its pending
// and slow-down answers, and one row per refusal, each with the line that
// tells the admin what to do. No row may print a token or key, and only a
// whole sign-in leaves an account file, with mode 0600.
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/auth/issued.h"
#include "e2e/node_peer.h"
#include "e2e/service/tool_run.h"
#include "e2e/telegram/peers.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

struct Row {
  const char* name;
  json services;                  // ms_services.js options
  std::vector<std::string> want;  // in the output (stdout and stderr)
  int status = 1;
  bool viaProxy = false;   // MC_AUTH_PROXY=HTTP_PROXY, a SOCKS5 proxy
  std::string authProxy{};  // MC_AUTH_PROXY as given
};

TEST(ToolLoginE2E, DeviceGrantAndEachRefusal) {
  const std::vector<Row> rows = {
      {.name = "signed in after two pending answers",
       .services = {{"device", {{"pending", 2}}}},
       .want = {"open https://microsoft.com/devicelogin and enter the code CG7XK2QP",
                "signed in as CraftBot (5e1f0c3a-9b7d-4e2f-8a6c-1b0d3e4f5a6b)"},
       .status = 0},
      {.name = "slow down",
       .services = {{"device", {{"pending", 0}, {"slowDown", 1}}}},
       .want = {"signed in as CraftBot"},
       .status = 0},
      {.name = "the code expired",
       .services = {{"device", {{"outcome", "expired_token"}}}},
       .want = {"the code expired before it was entered; run craftgram-tool login again"}},
      {.name = "declined",
       .services = {{"device", {{"outcome", "authorization_declined"}}}},
       .want = {"the account refused the sign-in; run craftgram-tool login again and accept it"}},
      {.name = "access denied",
       .services = {{"device", {{"outcome", "access_denied"}}}},
       .want = {"the account refused the sign-in"}},
      {.name = "no Xbox profile",
       .services = {{"xstsXErr", 2148916233}},
       .want = {"the Microsoft account has no Xbox profile; sign in once at https://www.xbox.com"}},
      {.name = "a child account",
       .services = {{"xstsXErr", 2148916238}},
       .want = {"belongs to a child; an adult must add it to a Microsoft family"}},
      {.name = "a country without Xbox Live",
       .services = {{"xstsXErr", 2148916235}},
       .want = {"Xbox Live is not available in the account's country"}},
      {.name = "an unapproved application",
       .services = {{"invalidApp", true}},
       .want = {"Invalid app registration", "MSA_CLIENT_ID"}},
      {.name = "no copy of the game",
       .services = {{"noGame", true}},
       .want = {"the account owns no copy of the game"}},
      {.name = "through the proxy MC_AUTH_PROXY names",
       .services = json::object(),
       .want = {"signed in as CraftBot"},
       .status = 0,
       .viaProxy = true},
      {.name = "a proxy of its own that nothing listens on: no direct route",
       .services = json::object(),
       .want = {"device code: http://127.0.0.1:"},
       .authProxy = "socks5://127.0.0.1:9"},
      {.name = "another application's id",
       .services = {{"clientId", "the-admins-own-app"}},
       .want = {"invalid_client"}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::NodePeer services("auth/ms_services.js", {row.services.dump()});
    ASSERT_TRUE(services.ok()) << services.error();
    const std::string url = services.listening()["url"];
    const std::string dir = tgpeers::tempDir("cg-login-");
    // Proxies of the environment lead nowhere: the requests go direct
    // unless MC_AUTH_PROXY says otherwise.
    std::vector<std::string> env = {"MSA_URL=" + url, "XBL_URL=" + url, "XSTS_URL=" + url, "MC_SERVICES_URL=" + url,
                                    "MC_ACCOUNT_FILE=bot-account.json", "PATH=/usr/bin:/bin",
                                    "http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
                                    "all_proxy=socks5://127.0.0.1:9"};
    std::optional<tgpeers::Peer> proxy;
    if (row.viaProxy) {
      proxy.emplace(tgpeers::StartMicrosocks(dir));
      env.push_back("HTTP_PROXY=socks5://" + proxy->addr());
      env.push_back("MC_AUTH_PROXY=HTTP_PROXY");
    }
    if (!row.authProxy.empty()) env.push_back("MC_AUTH_PROXY=" + row.authProxy);
    const toolrun::ToolRun r = toolrun::Run(dir, env, {"login"}, 60s);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    const std::string all = r.out + r.err;
    for (const std::string& w : row.want) EXPECT_THAT(all, HasSubstr(w));
    for (const std::string& t : e2e::IssuedTokens(services)) EXPECT_THAT(all, Not(HasSubstr(t)));
    EXPECT_THAT(all, Not(HasSubstr("PRIVATE KEY")));

    struct stat st{};
    const bool written = stat((dir + "/bot-account.json").c_str(), &st) == 0;
    EXPECT_EQ(written, row.status == 0);
    if (written) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The file holds the refresh token the fixture handed out last.
      const json file = json::parse(toolrun::slurp(dir + "/bot-account.json"));
      const std::vector<std::string> refresh = e2e::IssuedTokens(services, "refresh");
      ASSERT_FALSE(refresh.empty());
      EXPECT_EQ(file["refresh_token"], refresh.back());
      EXPECT_EQ(file["profile"]["name"], "CraftBot");
    }
    if (std::string(row.name) == "slow down") {
      // After slow_down the next poll waits five seconds more than before.
      bool spaced = false;
      for (const json& e : services.events()) {
        if (e.value("event", "") == "request" && e.contains("detail") && e["detail"].is_object() &&
            e["detail"].value("poll", -1) == 1) {
          spaced = e["detail"].value("sinceLastMs", 0) >= 5000;
        }
      }
      EXPECT_TRUE(spaced);
    }
  }
}

}  // namespace
