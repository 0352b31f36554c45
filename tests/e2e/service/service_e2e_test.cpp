// The craftgram binary as it runs in production: its variables, the real
// 1.20.1 server, the local Bot API reached only through a real proxy, and a
// real SQLite file.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/node_peer.h"
#include "e2e/telegram/peers.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "424242:AAF-svc_Secret-token";
constexpr const char* kBot = "craftbot";
constexpr int64_t kGroup = -1001;

const std::string kUnboundNotice =
    "你还没有绑定 Telegram 哦, 5秒后你将会被踢出。请在群组中发送 /bind <你的 MC 用户名> 进行绑定。";

std::string uuidOf(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// One running service with its own peers.
class Service {
 public:
  enum class Proxy { Http, Socks };

  explicit Service(Proxy proxy = Proxy::Socks, json serverOptions = json::object())
      : server_("server/game_server.js", {serverOptions.dump()}) {
    proxy_ = proxy == Proxy::Http ? tgpeers::StartTinyproxy(dir) : tgpeers::StartMicrosocks(dir);
    proxyURL_ = (proxy == Proxy::Http ? "http://" : "socks5://") + proxy_.addr();
  }
  ~Service() { stop(); }

  void start(std::string mcServer = {}) {
    if (mcServer.empty()) mcServer = server_.address();
    std::vector<std::string> env = {
        "HTTP_PROXY=" + proxyURL_, std::string("BOT_TOKEN=") + kToken, "MC_SERVER=" + mcServer,
        std::string("MC_BOT_NAME=") + kBot, "GROUP_ID=" + std::to_string(kGroup), "DB_PATH=" + db(),
        "BOT_API_URL=http://127.0.0.1:" + std::to_string(botapi.port()), "PATH=/usr/bin:/bin"};
    std::string exe = CG_BINARY_DIR "/src/craftgram";
    std::string log = dir + "/service.log";
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {exe.data(), nullptr};
      execve(exe.c_str(), argv, envp.data());
      _exit(127);
    }
  }

  // The exit status, or -1 when the process does not end in time.
  int wait(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  std::string db() const { return dir + "/bind.db"; }
  std::string log() const {
    std::ifstream f(dir + "/service.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::vector<std::string> posts() {
    std::vector<std::string> out;
    for (auto& r : tgpeers::RequestsOf(botapi.port(), "sendMessage")) {
      EXPECT_EQ(r["fields"]["chat_id"], std::to_string(kGroup));
      out.push_back(r["fields"].value("text", ""));
    }
    return out;
  }
  bool posted(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return tgpeers::WaitFor([&] {
      for (auto& p : posts()) if (p == text) return true;
      return false;
    }, limit);
  }

  // A group message from a user; `cmdLen` marks a leading bot command.
  void say(int64_t userID, const std::string& username, const std::string& text) {
    size_t cmd = text.rfind('/', 0) == 0 ? text.find(' ') : std::string::npos;
    int len = static_cast<int>(cmd == std::string::npos ? text.size() : cmd);
    json msg = {{"message_id", ++messages_},
                {"from", {{"id", userID}, {"is_bot", false}, {"first_name", username}, {"username", username}}},
                {"chat", {{"id", kGroup}, {"type", "supergroup"}}},
                {"date", 1700000000},
                {"text", text}};
    if (text.rfind('/', 0) == 0) msg["entities"] = json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", len}}});
    tgpeers::FeedUpdates(botapi.port(), json::array({{{"message", msg}}}));
  }

  void write(const std::string& name, json params) {
    server_.send({{"cmd", "write"}, {"name", name}, {"params", std::move(params)}});
  }
  void system(const json& component) { write("system_chat", {{"content", component.dump()}, {"isActionBar", false}}); }
  void joined(const std::string& name) {
    system({{"translate", "multiplayer.player.joined"}, {"color", "yellow"}, {"with", {{{"text", name}}}}});
  }
  void listPlayers(const std::vector<std::pair<int, std::string>>& players) {
    json data = json::array();
    for (auto& [id, name] : players) {
      data.push_back({{"uuid", uuidOf(id)}, {"player", {{"name", name}, {"properties", json::array()}}}, {"listed", 1}});
    }
    write("player_info", {{"action", {{"add_player", true}, {"update_listed", true}}}, {"data", data}});
  }
  void playerLine(int senderID, const std::string& sender, const std::string& text) {
    write("player_chat", {{"senderUuid", uuidOf(senderID)},
                          {"index", 0},
                          {"plainMessage", text},
                          {"timestamp", {0, 0}},
                          {"salt", {0, 0}},
                          {"previousMessages", json::array()},
                          {"filterType", 0},
                          {"type", 0},
                          {"networkName", json{{"text", sender}}.dump()}});
  }

  // Every packet with this name the bot sent so far, read within `limit`.
  std::vector<json> sent(const std::string& name, std::chrono::milliseconds limit = 0ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      while (!server_.next(10ms).is_null()) {
      }
    } while (std::chrono::steady_clock::now() < end);
    std::vector<json> out;
    for (auto& e : server_.events()) {
      if (e.value("event", "") == "packet" && e.value("name", "") == name) out.push_back(e["params"]);
    }
    return out;
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& p : sent("chat_command")) out.push_back(p.value("command", ""));
    return out;
  }
  // Waits until the bot has sent `command` `times` times.
  bool commanded(const std::string& command, size_t times = 1, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto all = commands();
      if (static_cast<size_t>(std::count(all.begin(), all.end(), command)) >= times) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      server_.next(100ms);
    }
  }
  size_t count(const std::string& command) {
    auto all = commands();
    return std::count(all.begin(), all.end(), command);
  }
  size_t logins(std::chrono::milliseconds limit = 0ms) {
    sent("", limit);
    size_t n = 0;
    for (auto& e : server_.events()) n += e.value("event", "") == "login";
    return n;
  }
  bool loggedIn(size_t n, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (logins() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      server_.next(100ms);
    }
    return true;
  }
  e2e::NodePeer& server() { return server_; }
  void stopProxy() { proxy_.Stop(); }

  void sql(const std::string& statement) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    ASSERT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
  // (tg_id, mc_name, live) rows in id order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    sqlite3_open(db().c_str(), &h);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "select tg_id, mc_name, deleted_at is null, status from users order by id", -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(fmt::format("{} {} {} {}", sqlite3_column_int64(st, 0),
                                reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                sqlite3_column_int(st, 2) ? "live" : "deleted", sqlite3_column_int(st, 3)));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }

  std::string dir = tgpeers::tempDir("cg-svc-");
  tgpeers::Peer botapi = tgpeers::StartBotAPI(dir, kToken, "craft_bot");

 private:
  tgpeers::Peer proxy_;
  std::string proxyURL_;
  e2e::NodePeer server_;
  pid_t pid_ = 0;
  int messages_ = 0;
};

// Game to group and group to game, through tinyproxy.
TEST(ServiceE2E, RelaysBothWaysAndAnswersCommands) {
  Service s(Service::Proxy::Http);
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Login success") != std::string::npos; })) << s.log();
  s.listPlayers({{1, kBot}, {2, "Steve"}, {3, "Alex"}});

  // A red server notice, a player line and a disguised line: plain text.
  s.system({{"text", "Server restarts soon"}, {"color", "red"}, {"bold", true}});
  s.playerLine(2, "Steve", "hello there");
  s.write("profileless_chat", {{"message", json{{"text", "psst"}}.dump()}, {"type", 0},
                               {"name", json{{"text", "Herobrine"}, {"color", "gold"}}.dump()}});
  EXPECT_TRUE(s.posted("Server restarts soon"));
  EXPECT_TRUE(s.posted("<Steve> hello there"));
  EXPECT_TRUE(s.posted("<Herobrine> psst"));
  // The log keeps the coloured rendering.
  EXPECT_THAT(s.log(), HasSubstr("System: \x1b["));

  // /talk reaches the game as the bot's chat line; its echo is not posted.
  s.say(7, "alice", "/talk good evening");
  std::vector<json> lines;
  ASSERT_TRUE(tgpeers::WaitFor([&] { return !(lines = s.sent("chat_message")).empty(); }, 10s)) << s.log();
  EXPECT_EQ(lines[0]["message"], "alice: good evening");
  s.playerLine(1, kBot, "alice: good evening");
  s.playerLine(2, "Steve", "after the echo");
  EXPECT_TRUE(s.posted("<Steve> after the echo"));
  for (const auto& p : s.posts()) EXPECT_THAT(p, Not(HasSubstr("good evening")));

  // /list answers with the names of the tab list.
  s.say(7, "alice", "/list");
  EXPECT_TRUE(tgpeers::WaitFor([&] {
    for (auto& p : s.posts()) {
      if (p.rfind("当前在线玩家：\n", 0) == 0 && p.find("Steve\n") != std::string::npos &&
          p.find("Alex\n") != std::string::npos && p.find(std::string(kBot) + "\n") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << ::testing::PrintToString(s.posts());

  // /bind, /unbind and a rebind land in the database.
  s.say(7, "alice", "/bind Steve");
  EXPECT_TRUE(s.posted("绑定成功，你的MCID是Steve"));
  s.say(7, "alice", "/unbind");
  EXPECT_TRUE(s.posted("解绑成功"));
  s.say(7, "alice", "/bind Alex");
  EXPECT_TRUE(s.posted("绑定成功，你的MCID是Alex"));
  EXPECT_EQ(s.rows(), (std::vector<std::string>{"7 Steve deleted 1", "7 Alex live 1"}));

  for (const auto& p : s.posts()) EXPECT_EQ(p.find('\x1b'), std::string::npos) << p;
  EXPECT_THAT(s.log(), Not(HasSubstr(kToken)));
}

// The gate by binding status, then the periodic kick sparing the bound.
TEST(ServiceE2E, JoinGateAndKickRun) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  auto login = std::chrono::steady_clock::now();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Game start") != std::string::npos; })) << s.log();
  // Bindings: Alice bound, Bob banned, Carl never bound.
  s.sql("insert into users (created_at, updated_at, tg_id, mc_name, status) values "
        "('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', 1, 'Alice', 1), "
        "('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', 2, 'Bob', 2)");
  s.listPlayers({{1, kBot}, {2, "Alice"}, {3, "Bob"}, {4, "Carl"}});
  auto joined = std::chrono::steady_clock::now();
  for (const char* name : {"Alice", "Bob", "Carl"}) s.joined(name);

  EXPECT_TRUE(s.posted("Alice joined the game"));
  EXPECT_TRUE(s.commanded("tell Alice 欢迎回来！"));
  EXPECT_TRUE(s.commanded("tell Bob 你已被封禁，如有疑问请联系管理员。"));
  EXPECT_TRUE(s.commanded("tell Carl " + kUnboundNotice));
  auto told = std::chrono::steady_clock::now();
  EXPECT_GE(told - joined, 2900ms);
  EXPECT_TRUE(s.commanded("kick Carl"));
  EXPECT_TRUE(s.commanded("kick Bob"));
  EXPECT_GE(std::chrono::steady_clock::now() - joined, 7900ms);
  EXPECT_THAT(s.log(), HasSubstr("get user name error: record not found"));

  // The kick run one minute after the game start: the unbound and the banned
  // go again, the bound player and the bot stay.
  size_t carl = s.count("kick Carl"), bob = s.count("kick Bob");
  std::this_thread::sleep_until(login + 63s);
  EXPECT_TRUE(s.commanded("kick Carl", carl + 1, 1s));
  EXPECT_TRUE(s.commanded("kick Bob", bob + 1, 1s));
  EXPECT_EQ(s.count("kick Alice"), 0u);
  EXPECT_EQ(s.count(std::string("kick ") + kBot), 0u);
  EXPECT_THAT(s.log(), Not(HasSubstr(kToken)));
}

// A session ended by the server is posted and followed at once by the next
// login; three logins leave one kick job.
TEST(ServiceE2E, EndedSessionsArePostedAndOneKickJobRemains) {
  Service s;
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  auto first = std::chrono::steady_clock::now();
  for (size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Game start") != std::string::npos; })) << s.log();
    s.server().send({{"cmd", "end"}, {"reason", "Server closed"}});
    EXPECT_TRUE(s.loggedIn(n, 5s)) << s.log();
  }
  EXPECT_TRUE(s.posted("致命错误：handle packet ClientboundDisconnect error: disconnect: Server closed")) << ::testing::PrintToString(s.posts());
  EXPECT_THAT(s.log(), HasSubstr("Disconnected: Server closed"));
  s.listPlayers({{1, kBot}, {9, "Dave"}});
  std::this_thread::sleep_until(first + 64s);
  // One job: one run at the minute (the immediate run found an empty list).
  EXPECT_EQ(s.count("kick Dave"), 1u) << ::testing::PrintToString(s.commands());
}

// Without a working proxy nothing reaches the Bot API: getMe fails and the
// process ends with status 2, the token masked.
TEST(ServiceE2E, StoppedProxyEndsWithStatus2) {
  for (auto kind : {Service::Proxy::Http, Service::Proxy::Socks}) {
    Service s(kind);
    ASSERT_TRUE(s.server().ok()) << s.server().error();
    // The proxy goes away before the service starts.
    s.stopProxy();
    s.start();
    EXPECT_EQ(s.wait(), 2) << s.log();
    EXPECT_TRUE(tgpeers::Requests(s.botapi.port()).empty());
    EXPECT_THAT(s.log(), HasSubstr("/bot<BOT_TOKEN>/getMe"));
    EXPECT_THAT(s.log(), Not(HasSubstr(kToken)));
  }
}

// A game server that cannot be joined ends the process with status 1.
TEST(ServiceE2E, FailedJoinEndsWithStatus1) {
  Service s(Service::Proxy::Socks, {{"kickOnLogin", "Not whitelisted"}});
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  EXPECT_EQ(s.wait(), 1) << s.log();
  EXPECT_THAT(s.log(), HasSubstr("Not whitelisted"));
}

}  // namespace
