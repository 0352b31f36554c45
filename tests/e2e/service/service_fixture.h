// The craftgram binary with its peers, for end-to-end tests: the real 1.20.1
// server harness, the local Bot API reached only through a real proxy, and a
// real SQLite file.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/node_peer.h"
#include "e2e/telegram/peers.h"

namespace svc {

using namespace std::chrono_literals;
using json = nlohmann::json;

inline constexpr const char* kToken = "424242:AAF-svc_Secret-token";
inline constexpr const char* kBot = "craftbot";
inline constexpr int64_t kGroup = -1001;

inline const std::string kUnboundNotice =
    "你还没有绑定 Telegram 哦, 5秒后你将会被踢出。请在群组中发送 /bind <你的 MC 用户名> 进行绑定。";

inline std::string uuidOf(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// The bot's commands for one player on a vanilla server, as an operator
// sends them: by UUID through "execute as" (ExecuteCommand.register: level 2;
// "as" changes the entity, so @s is that player), then "kick @s" (KickCommand:
// level 3; EntityArgument.parse lets a players-only argument take @s) or
// "tellraw @s" (TellRawCommand: level 2, a system line). The notice looks like
// a whisper: ChatType.bootstrap decorates msg_command_incoming with
// ChatTypeDecoration.incomingDirectMessage("commands.message.display.incoming"),
// sender and content, gray and italic.
inline std::string kickCmd(const std::string& uuid) { return "execute as " + uuid + " run kick @s"; }
inline std::string tellCmd(const std::string& uuid, const std::string& text) {
  json line = {{"translate", "commands.message.display.incoming"},
               {"with", json::array({kBot, text})},
               {"color", "gray"},
               {"italic", true}};
  return "execute as " + uuid + " run tellraw @s " + line.dump();
}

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
        "BOT_API_URL=http://127.0.0.1:" + std::to_string(botapi.port()), "PATH=/usr/bin:/bin",
        // The fixture has no group limit unless a test sets one, so pacing
        // would only slow the other tests down.
        "GROUP_RATE=0"};
    for (const std::string& e : extraEnv) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& d) { return d.rfind(name, 0) == 0; });
      env.push_back(e);
    }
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
  // A post that is `text`, or holds it as whole lines among relayed lines
  // merged into one message.
  bool posted(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return tgpeers::WaitFor([&] {
      for (auto& p : posts()) {
        if (p == text || p.rfind(text + "\n", 0) == 0 || p.find("\n" + text + "\n") != std::string::npos ||
            (p.size() > text.size() && p.ends_with("\n" + text))) {
          return true;
        }
      }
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
                {"date", static_cast<int64_t>(std::time(nullptr))},
                {"text", text}};
    if (text.rfind('/', 0) == 0) msg["entities"] = json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", len}}});
    tgpeers::FeedUpdates(botapi.port(), json::array({{{"message", msg}}}));
  }

  // A group message from a sender given as the Bot API's "from" object (a
  // user without username, with a last name, ...).
  void sayFrom(const json& from, const std::string& text) {
    size_t cmd = text.rfind('/', 0) == 0 ? text.find(' ') : std::string::npos;
    int len = static_cast<int>(cmd == std::string::npos ? text.size() : cmd);
    json msg = {{"message_id", ++messages_},
                {"from", from},
                {"chat", {{"id", kGroup}, {"type", "supergroup"}}},
                {"date", static_cast<int64_t>(std::time(nullptr))},
                {"text", text}};
    if (text.rfind('/', 0) == 0) msg["entities"] = json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", len}}});
    tgpeers::FeedUpdates(botapi.port(), json::array({{{"message", msg}}}));
  }

  // Many group messages from one user, delivered to the Bot API fixture at once.
  void sayMany(int64_t userID, const std::string& username, const std::vector<std::string>& texts) {
    json updates = json::array();
    for (const auto& text : texts) {
      json msg = {{"message_id", ++messages_},
                  {"from", {{"id", userID}, {"is_bot", false}, {"first_name", username}, {"username", username}}},
                  {"chat", {{"id", kGroup}, {"type", "supergroup"}}},
                  {"date", static_cast<int64_t>(std::time(nullptr))},
                  {"text", text}};
      if (text.rfind('/', 0) == 0) {
        size_t cmd = text.find(' ');
        int len = static_cast<int>(cmd == std::string::npos ? text.size() : cmd);
        msg["entities"] = json::array({{{"type", "bot_command"}, {"offset", 0}, {"length", len}}});
      }
      updates.push_back({{"message", msg}});
    }
    tgpeers::FeedUpdates(botapi.port(), updates);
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
  // The same with UUIDs in text form, such as the bot's own (loginUUID).
  void listPlayers(const std::vector<std::pair<std::string, std::string>>& players) {
    json data = json::array();
    for (auto& [id, name] : players) {
      data.push_back({{"uuid", id}, {"player", {{"name", name}, {"properties", json::array()}}}, {"listed", 1}});
    }
    write("player_info", {{"action", {{"add_player", true}, {"update_listed", true}}}, {"data", data}});
  }
  // The UUID the server gave a player at login, in text form; empty when it
  // has not logged in.
  std::string loginUUID(const std::string& username) {
    sent("");
    for (auto& e : server_.events()) {
      if (e.value("event", "") == "login" && e.value("username", "") == username) return e.value("uuid", "");
    }
    return {};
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
  // Lets time pass while taking the server's events as they come, so that
  // the server never waits on a full pipe to report what the bot sent.
  void idleUntil(std::chrono::steady_clock::time_point until) {
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      server_.next(std::min<std::chrono::milliseconds>(
          100ms, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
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
  // Stops the game server and starts a new one with `options` ("port" keeps
  // the address); the new one's events start afresh.
  void replaceServer(const json& options) {
    server_.~NodePeer();
    new (&server_) e2e::NodePeer("server/game_server.js", {options.dump()});
  }
  // Every posted line (merged messages split at their line feeds) that
  // begins with `prefix`, once at least one has come or `limit` has passed.
  std::vector<std::string> linesStartingWith(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> found;
    tgpeers::WaitFor([&] {
      found.clear();
      for (auto& p : posts()) {
        std::istringstream in(p);
        for (std::string line; std::getline(in, line);) {
          if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
      }
      return !found.empty();
    }, limit);
    return found;
  }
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

  // Threads of the running service (/proc/PID/task), 0 when it is not running.
  size_t threads() const {
    if (pid_ <= 0) return 0;
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  pid_t pid() const { return pid_; }
  // When each login happened, as the server reported it, in order.
  std::vector<std::chrono::steady_clock::time_point> loginTimes() {
    sent("");
    std::vector<std::chrono::steady_clock::time_point> out;
    for (size_t i = 0; i < server_.events().size(); ++i) {
      if (server_.events()[i].value("event", "") == "login") out.push_back(server_.times()[i]);
    }
    return out;
  }

  // Sends a signal to the running service.
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Variables added to the service's environment by start(), replacing a
  // default of the same name.
  std::vector<std::string> extraEnv;
  std::string dir = tgpeers::tempDir("cg-svc-");
  tgpeers::Peer botapi = tgpeers::StartBotAPI(dir, kToken, "craft_bot");

 private:
  tgpeers::Peer proxy_;
  std::string proxyURL_;
  e2e::NodePeer server_;
  pid_t pid_ = 0;
  int messages_ = 0;
};

// Starts the service and waits for its game start.
inline void startService(Service& s) {
  ASSERT_TRUE(s.server().ok()) << s.server().error();
  s.start();
  ASSERT_TRUE(s.loggedIn(1)) << s.log();
  ASSERT_TRUE(tgpeers::WaitFor([&] { return s.log().find("Game start") != std::string::npos; }, 20s)) << s.log();
}

// Binds a Telegram user to a player name (status 1) in the service's database.
inline void bindPlayer(Service& s, int64_t tgID, const std::string& name) {
  s.sql(fmt::format("insert into users (created_at, updated_at, tg_id, mc_name, status) values "
                    "('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', {}, '{}', 1)",
                    tgID, name));
}

// The game server's events of one kind, read so far.
inline std::vector<json> events(Service& s, const std::string& kind) {
  s.sent("", 0ms);
  std::vector<json> out;
  for (auto& e : s.server().events()) {
    if (e.value("event", "") == kind) out.push_back(e);
  }
  return out;
}

// The bot's commands as the server's parser read them (targets resolved).
inline std::vector<json> botCommands(Service& s) {
  std::vector<json> out;
  for (auto& e : events(s, "command")) {
    if (e.value("username", "") == kBot) out.push_back(e);
  }
  return out;
}

// tests/e2e/player/player.js: one mineflayer player on the harness.
class GamePlayer {
 public:
  GamePlayer(int port, const std::string& name)
      : peer_("player/player.js", {json{{"host", "127.0.0.1"}, {"port", port}, {"username", name}}.dump()}) {}

  bool ok() const { return peer_.ok(); }
  void chat(const std::string& text) { peer_.send({{"cmd", "chat"}, {"text", text}}); }
  void quit() { peer_.send({{"cmd", "quit"}}); }

  // The first event, already read or still to come, that matches; null when
  // none comes within `limit`.
  json seen(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = 30s) {
    for (const json& e : peer_.events()) {
      if (match(e)) return e;
    }
    return peer_.waitFor(match, limit);
  }
  json seen(const std::string& event, std::chrono::milliseconds limit = 30s) {
    return seen([&](const json& e) { return e.value("event", "") == event; }, limit);
  }
  json message(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return seen([&](const json& e) { return e.value("event", "") == "message" && e.value("text", "") == text; },
                limit);
  }
  // Where an event stands among all read so far; -1 when it has not been read.
  int position(const json& event) const {
    const auto& all = peer_.events();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == event) return static_cast<int>(i);
    }
    return -1;
  }
  // The chat and system lines read so far, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const json& e : peer_.events()) {
      if (e.value("event", "") == "message") out.push_back(e.value("text", ""));
    }
    return out;
  }

 private:
  e2e::NodePeer peer_;
};

}  // namespace svc
