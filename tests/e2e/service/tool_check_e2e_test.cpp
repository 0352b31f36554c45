// craftgram-tool check through the whole binary, against the real proxy, the
// Bot API fixture and the 1.20.1 server harness: one row per setup, each with
// the lines it must print and its exit status. No row may print the token or
// the proxy password.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_peer.h"
#include "e2e/service/service_fixture.h"
#include "e2e/service/tool_run.h"
#include "e2e/telegram/peers.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "616161:AAF-check_Secret-token";
constexpr const char* kProxyPassword = "pr0xy-Secret-pass";
constexpr const char* kGamePassword = "G4mePass-Secret";
constexpr const char* kBot = "craftbot";
constexpr int64_t kGroup = -1001;
// The wanted lines below spell these ids out as text (-1002, -1003, -1009), so a changed constant
// needs its strings changed too.
constexpr int64_t kRemovedGroup = -1002;
constexpr int64_t kOldGroup = -1003;
constexpr int64_t kNewGroup = -1009;

using toolrun::ToolRun;

// Runs `craftgram-tool check ARGS` in dir with exactly these variables.
ToolRun check(const std::string& dir, const std::vector<std::string>& env, const std::vector<std::string>& args) {
  // The subcommand comes first and the row's own arguments follow: {"--no-login"} runs as `check
  // --no-login`, an empty list as plain `check`.
  std::vector<std::string> all = {"check"};
  all.insert(all.end(), args.begin(), args.end());
  return toolrun::Run(dir, env, all, 45s);
}

// Registers one chat with the Bot API fixture by posting its JSON description. The test does this
// before the first row runs, and the registrations serve all rows.
void knownChat(int port, const json& chat) {
  // Kept in a named variable because the request takes a pointer to it, which must stay valid
  // through the call.
  const std::string body = chat.dump();
  tgpeers::Direct(port, "/_fixture/chat", &body);
}

// A bindings table as an older version left it (no index), with two live
// rows and one deleted.
void seedBindings(const std::string& path) {
  // A failed ASSERT returns from this helper only: the row that called it carries on, already
  // marked as failed.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
  // Carol has deleted_at set and is not counted, while Bob counts despite status 2. That gives the
  // "2 live bindings" and "2 bindings" the good setup expects, so a row added here changes those
  // lines.
  const char* sql =
      "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime, "
      "deleted_at datetime, tg_id integer, mc_name text, status integer);"
      "INSERT INTO users (tg_id, mc_name, status) VALUES (1, 'Alice', 1), (2, 'Bob', 2);"
      "INSERT INTO users (tg_id, mc_name, status, deleted_at) VALUES (3, 'Carol', 1, '2024-01-01 00:00:00+00:00');";
  ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

struct Row {
  const char* name;
  json server = json::object();   // game server harness options
  std::vector<std::string> env{};   // replaces the good setup's variable of the same name
  std::vector<std::string> args{};  // after "check"
  std::vector<std::string> want{};  // lines (or their beginnings) the output must hold
  int status = 0;
  std::optional<bool> login{};      // whether the server must (not) have seen a login
  json account = nullptr;           // the account file MC_ACCOUNT_FILE holds, if any
};

TEST(ToolCheckE2E, EachSetupGetsItsLineAndExitStatus) {
  const std::string dir = tgpeers::tempDir("cg-check-");
  auto botapi = tgpeers::StartBotAPI(dir, kToken, "craft_bot");
  auto proxy = tgpeers::StartMicrosocks(dir);
  auto dead = tgpeers::StartMicrosocks(dir);
  const std::string deadAddr = dead.addr();
  dead.Stop();
  knownChat(botapi.port(), {{"id", kGroup}, {"type", "supergroup"}, {"title", "Our Server"}, {"is_forum", false},
                            {"status", "administrator"}, {"can_send_messages", true}});
  knownChat(botapi.port(), {{"id", kRemovedGroup}, {"type", "supergroup"}, {"title", "Old Friends"},
                            {"is_forum", false}, {"status", "kicked"}, {"can_send_messages", false}});
  knownChat(botapi.port(), {{"id", kOldGroup}, {"type", "group"}, {"title", "Our Server"}, {"is_forum", false},
                            {"status", "member"}, {"can_send_messages", true}, {"migrate_to_chat_id", kNewGroup}});
  // The proxy takes no credentials: the password is there to be hidden.
  const std::string proxyURL = std::string("socks5://check:") + kProxyPassword + "@" + proxy.addr();

  const std::string G = std::to_string(kGroup);
  const std::string langFile = dir + "/zh_cn.json";
  std::ofstream(langFile) << R"({"multiplayer.player.joined": "%s加入了游戏", "death.attack.mob": "%1$s被%2$s杀死了"})";
  const std::string withPassword = std::string("MC_PASSWORD=") + kGamePassword;
  auto authme = [](json accounts) {
    return json{{"players", true}, {"authPlugin", {{"kind", "authme"}, {"accounts", std::move(accounts)}}}};
  };
  const std::vector<Row> rows = {
      {.name = "a good setup",
       .want = {"ok   HTTP_PROXY: socks5://check:xxxxx@" + proxy.addr(),
                "ok   database: bind.db: table users up to date, a write was made and rolled back, 2 live bindings",
                "ok   token: the bot is Fixture (@craft_bot, id 4242)", "ok   privacy: on:",
                "ok   group: \"Our Server\" (supergroup), id -1001", "ok   membership: administrator",
                "ok   server: 127.0.0.1:", "ok   login: logged in as craftbot (offline mode), server brand vanilla",
                "ok   operator: permission level 4: the join gate can kick",
                "ready: relays to \"Our Server\" (supergroup), gate can kick, 2 bindings"},
       .status = 0,
       .login = true},
      {.name = "a wrong token",
       .env = {"BOT_TOKEN=616161:AAF-wrong_Secret-token"},
       .want = {"FAIL token: the Bot API refused the token: 401 Unauthorized Fix: Copy the bot's token from @BotFather",
                "skip group: not checked"},
       .status = 1},
      {.name = "a dead proxy",
       .env = {std::string("HTTP_PROXY=socks5://check:") + kProxyPassword + "@" + deadAddr},
       .want = {"FAIL proxy: nothing accepts connections at " + deadAddr, "Fix: Start the proxy"},
       .status = 1},
      {.name = "a bot removed from the group",
       .env = {"GROUP_ID=" + std::to_string(kRemovedGroup)},
       .want = {"FAIL group: the bot is not in the group -1002: Forbidden: bot was kicked from the group chat "
                "Fix: Add the bot to the group again"},
       .status = 1},
      {.name = "a migrated group",
       .env = {"GROUP_ID=" + std::to_string(kOldGroup)},
       .want = {"FAIL group: -1003 became the supergroup -1009", "Fix: Set GROUP_ID=-1009 in .env"},
       .status = 1},
      {.name = "an online-mode server",
       .server = {{"onlineMode", true}},
       .want = {"skip account: no account file account.json: the bot logs in with its offline identity",
                "FAIL login: the server asks for encryption: it runs in online mode, and there is no account file",
                "Run `craftgram-tool login`", "the bot needs an offline-mode server"},
       .status = 1},
      {.name = "an online-mode server with an account",
       .server = {{"onlineMode", true}},
       .want = {"ok   account: account.json: signed in as CraftBot (5e1f0c3a-9b7d-4e2f-8a6c-1b0d3e4f5a6b); game token "
                "until 2100-01-01 00:00:00 UTC, chat key until 2100-01-02 00:00:00 UTC",
                "warn account: MC_BOT_NAME is craftbot, but the bot plays as the account's CraftBot",
                "ok   login: the server runs in online mode: the bot logs in as the account's CraftBot"},
       .status = 0,
       .login = false,
       .account = {{"version", 1},
                   {"profile", {{"id", "5e1f0c3a9b7d4e2f8a6c1b0d3e4f5a6b"}, {"name", "CraftBot"}}},
                   {"refresh_token", "M.refresh_Secret-token"},
                   {"game_token", "game_Secret-token"},
                   {"game_token_expires_at", 4102444800000},
                   {"game_token_obtained_at", 1799827200000},
                   {"chat_key", {{"private_pkcs8", "AAAA"}, {"public_spki", "AAAA"}, {"signature_v2", "AAAA"},
                                 {"expires_at", 4102531200000}, {"refreshed_after", 4102500000000}}}}},
      {.name = "a damaged account file",
       .args = {"--no-login"},
       .want = {"FAIL account: account: account.json is damaged (not JSON); run craftgram-tool login"},
       .status = 1,
       .login = false,
       .account = "not json"},
      {.name = "a server of another protocol",
       .server = {{"statusVersion", {{"name", "1.19.4"}, {"protocol", 762}}}, {"motd", "§aHello §lthere"}},
       .want = {"FAIL server: 127.0.0.1:", ": 1.19.4 (protocol 762), 0/20 players, \"Hello there\": craftgram speaks "
                "only protocol 763 (1.20.1) Fix: Run the server on Minecraft 1.20.1"},
       .status = 1},
      {.name = "a bot at permission level 0",
       .server = {{"opLevel", 0}},
       .want = {"warn operator: permission level 0: the join gate cannot kick",
                "Fix: Run `op craftbot` in the server console.",
                "ready: relays to \"Our Server\" (supergroup), gate cannot kick"},
       .status = 0,
       .login = true},
      {.name = "a whitelist kick at login",
       .server = {{"kickOnLogin", {{"translate", "multiplayer.disconnect.not_whitelisted"}}}},
       .want = {"FAIL login: the server refused the login: You are not white-listed on this server!",
                "Fix: Put the bot on the whitelist: run `whitelist add craftbot` in the server console."},
       .status = 1},
      // Root may write anywhere a mode allows; sysfs takes no new files even from root.
      {.name = "an unwritable database directory",
       .env = {"DB_PATH=/sys/craftgram-bind.db"},
       .want = {"FAIL database: cannot open /sys/craftgram-bind.db:", "Fix: Make the directory of DB_PATH writable"},
       .status = 1},
      {.name = "the service already logged in",
       .server = {{"statusSample", {"Steve", kBot}}},
       .want = {"warn login: craftbot is online already (the service is running?): login skipped"},
       .status = 0,
       .login = false},
      {.name = "a login plugin and no MC_PASSWORD",
       .server = authme(json::object()),
       .want = {"warn login plugin: the server's login plugin asks the bot to log in (/register), and MC_PASSWORD is "
                "not set Fix: Set MC_PASSWORD in .env: the bot registers itself on its first login"},
       .status = 0,
       .login = true},
      {.name = "a login plugin that takes MC_PASSWORD",
       .server = authme(json::object()),
       .env = {withPassword},
       .want = {"ok   MC_PASSWORD: set (15 characters, not shown)",
                "ok   login plugin: registered the bot with the server's login plugin (/register)"},
       .status = 0,
       .login = true},
      {.name = "a login plugin that refuses MC_PASSWORD",
       .server = authme({{kBot, "AnotherPass1"}}),
       .env = {withPassword},
       .want = {"FAIL login plugin: the server's login plugin refused MC_PASSWORD (/login): Wrong password!"},
       .status = 1,
       .login = true},
      {.name = "a language file",
       .env = {"MC_LANG_FILE=" + langFile},
       .args = {"--no-login"},
       .want = {"ok   MC_LANG_FILE: " + langFile + ": read and parsed, 2 keys"},
       .status = 0},
      {.name = "a language file that is not there",
       .env = {"MC_LANG_FILE=" + dir + "/none.json"},
       .args = {"--no-login"},
       .want = {"FAIL MC_LANG_FILE: data/lang: cannot open " + dir + "/none.json: No such file or directory; the "
                "service renders game lines in English"},
       .status = 1},
      {.name = "a Forge server",
       .server = {{"forge", true}},
       .want = {"FAIL server: 127.0.0.1:", "this server needs Forge clients; craftgram speaks vanilla 1.20.1 only",
                "skip login: not tried: the server needs Forge clients"},
       .status = 1,
       .login = false},
      {.name = "--no-login",
       .args = {"--no-login"},
       .want = {"skip login: not tried (--no-login)", "ready: relays to \"Our Server\" (supergroup), gate not checked"},
       .status = 0,
       .login = false},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rowDir = tgpeers::tempDir("cg-check-row-");
    seedBindings(rowDir + "/bind.db");
    if (!row.account.is_null()) {
      std::ofstream(rowDir + "/account.json") << (row.account.is_string() ? row.account.get<std::string>() : row.account.dump());
    }
    e2e::NodePeer server("server/game_server.js", {row.server.dump()});
    ASSERT_TRUE(server.ok()) << server.error();
    std::vector<std::string> env = {"HTTP_PROXY=" + proxyURL, std::string("BOT_TOKEN=") + kToken,
                                    "MC_SERVER=" + server.address(), std::string("MC_BOT_NAME=") + kBot,
                                    "GROUP_ID=" + G, "DB_PATH=bind.db",
                                    "BOT_API_URL=http://127.0.0.1:" + std::to_string(botapi.port()),
                                    "PATH=/usr/bin:/bin"};
    for (const std::string& e : row.env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& d) { return d.rfind(name, 0) == 0; });
      env.push_back(e);
    }
    const ToolRun r = check(rowDir, env, row.args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    for (const std::string& line : row.want) EXPECT_THAT(r.out, HasSubstr(line)) << r.err;
    for (const std::string& out : {r.out, r.err}) {
      EXPECT_THAT(out, Not(HasSubstr("_Secret-token")));
      EXPECT_THAT(out, Not(HasSubstr(kProxyPassword)));
      EXPECT_THAT(out, Not(HasSubstr(kGamePassword)));
    }
    if (row.login) {
      // The tool has ended, so a login it made has been reported.
      const json login = server.waitFor("login", *row.login ? 10s : 1s);
      EXPECT_EQ(!login.is_null(), *row.login);
    }
  }
}

// The proxy password is in no line, whatever the URL's shape and wherever
// it is written: the environment, or a .env line that does not parse. No
// game server and no reachable proxy are needed for that: each run fails
// fast, and every line it prints is scanned.
TEST(ToolCheckE2E, NoLineShowsTheProxyPasswordWhateverItsShape) {
  constexpr const char* kPass = "hunter2";
  const std::vector<std::string> urls = {
      "socks5:alice:hunter2@127.0.0.1:1080",       // no "//": an opaque URL
      "socks5:hunter2@127.0.0.1:1080",             // opaque, no user name
      "alice:hunter2@127.0.0.1:1080",              // no scheme
      "socks5://alice:hunter2@127.0.0.1:1",        // the usual shape, nothing listening
      "socks5://alice:hun%74er2@127.0.0.1:1",      // escaped
      "socks5://alice:hunter2@127.0.0.1:80x",      // a bad port
      "http://alice:hunter2 @127.0.0.1:3128",      // a blank in the user information
      "http://alice:hunter2@[::1",                 // a broken host
      "ftp://alice:hunter2@127.0.0.1:21",          // a scheme the service refuses
      "http://alice:hun@ter2@127.0.0.1:3128/x?y",  // "@" in the password
      "socks5://alice:hunter2@",                   // no host
  };
  const std::vector<std::string> dotenvs = {
      "HTTP_PROXY=\"socks5://alice:hunter2@127.0.0.1:1080\n",  // unterminated quote
      "HTTP_PROXY='socks5:alice:hunter2@127.0.0.1:1080\n",
      "HTTP_PROXY socks5://alice:hunter2@127.0.0.1:1080\n",     // no "="
      "HTTP-PROXY=socks5://alice:hunter2@127.0.0.1:1080\n",     // a bad name
      "BOT_TOKEN=1:x\nhunter2\n",                              // a password pasted alone
      "hunter2 socks5://127.0.0.1:1080\n",
  };
  struct Run {
    std::string name;
    std::vector<std::string> env;
    std::string dotenv{};
  };
  std::vector<Run> runs;
  const std::vector<std::string> base = {std::string("BOT_TOKEN=") + kToken, "MC_SERVER=127.0.0.1:1",
                                         std::string("MC_BOT_NAME=") + kBot, "GROUP_ID=-1001", "DB_PATH=bind.db",
                                         "BOT_API_URL=http://127.0.0.1:1", "PATH=/usr/bin:/bin"};
  for (const std::string& u : urls) {
    Run r{.name = "HTTP_PROXY=" + u, .env = base};
    r.env.push_back("HTTP_PROXY=" + u);
    runs.push_back(std::move(r));
  }
  for (const std::string& d : dotenvs) runs.push_back({.name = ".env " + d, .env = base, .dotenv = d});
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string dir = tgpeers::tempDir("cg-check-mask-");
    if (!run.dotenv.empty()) std::ofstream(dir + "/.env") << run.dotenv;
    const ToolRun r = check(dir, run.env, {"--no-login"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("not ready"));
    for (const std::string& out : {r.out, r.err}) {
      EXPECT_THAT(out, Not(HasSubstr(kPass))) << out;
      EXPECT_THAT(out, Not(HasSubstr("hun%74er2"))) << out;
      EXPECT_THAT(out, Not(HasSubstr("ter2@"))) << out;
    }
    if (!run.dotenv.empty()) {
      EXPECT_THAT(r.out, HasSubstr("FAIL .env: not applied: line ")) << r.out;
    }
  }
}

// The service runs and the status sample names nobody (servers list a dozen
// names at most, or hide them all): the check finds the lock the service
// holds beside its database and does not log in, which would kick it.
TEST(ToolCheckE2E, ARunningServiceIsNotLoggedInAgain) {
  svc::Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  const std::vector<std::string> env = {"HTTP_PROXY=socks5://127.0.0.1:1", std::string("BOT_TOKEN=") + svc::kToken,
                                        "MC_SERVER=" + s.server().address(), std::string("MC_BOT_NAME=") + svc::kBot,
                                        "GROUP_ID=" + std::to_string(svc::kGroup), "DB_PATH=bind.db",
                                        "BOT_API_URL=http://127.0.0.1:" + std::to_string(s.botapi.port()),
                                        "PATH=/usr/bin:/bin"};
  const ToolRun r = check(s.dir, env, {});
  EXPECT_THAT(r.out, HasSubstr("ok   server: 127.0.0.1:")) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("warn login: login skipped: the service is running here (it holds "));
  EXPECT_THAT(r.out, HasSubstr("bind.db.lock)"));
  EXPECT_EQ(s.logins(1s), 1u) << "the check logged in";
  EXPECT_EQ(s.wait(0ms), -1) << "the service still runs";
}

}  // namespace
