// A Node peer for end-to-end tests: starts `node <script> <args...>` from
// tests/e2e with pipes on its standard input and output, reads the JSON lines
// it prints, sends it JSON commands and stops it by its PID.
//
//   NodePeer server("server/game_server.js", {R"({"compressionThreshold":-1})"});
//   int port = server.listening()["port"];
//   ... connect to 127.0.0.1:port ...
//   auto login = server.waitFor("login");
//   server.send({{"cmd", "close"}});
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

class NodePeer {
 public:
  NodePeer(const std::string& script, const std::vector<std::string>& args) {
    std::string dir = std::string(CG_SOURCE_DIR) + "/tests/e2e";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> argvs = {"node", script};
    argvs.insert(argvs.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvs) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot start node";
      return;
    }
    listening_ = waitFor("listening", 30s);
    if (listening_.is_null()) error_ = "the peer did not start listening";
  }

  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  ~NodePeer() { stop(); }

  // Closing its standard input ends the peer; if it lingers it gets SIGTERM,
  // then SIGKILL.
  void stop() {
    if (stdin_ >= 0) close(stdin_), stdin_ = -1;
    if (pid_ > 0) {
      auto deadline = std::chrono::steady_clock::now() + 3s;
      int status;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGTERM);
          usleep(200000);
          if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
          }
          break;
        }
        usleep(10000);
      }
      pid_ = -1;
    }
    if (stdout_ >= 0) close(stdout_), stdout_ = -1;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  const json& listening() const { return listening_; }
  int port() const { return listening_.is_null() ? 0 : listening_.value("port", 0); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  // Every event read so far, in order.
  const std::vector<json>& events() const { return events_; }
  // When each of events() was read.
  const std::vector<std::chrono::steady_clock::time_point>& times() const { return times_; }

  void send(const json& cmd) {
    std::string line = cmd.dump() + "\n";
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0 && stdin_ >= 0) {
      ssize_t w = write(stdin_, p, n);
      if (w <= 0) break;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  // The next event line, or null when none comes in time or the peer exited.
  json next(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;  // not ours: a library's console output
        events_.push_back(j);
        times_.push_back(std::chrono::steady_clock::now());
        return j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0) return nullptr;
      pollfd pfd{stdout_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t r = read(stdout_, chunk, sizeof chunk);
      if (r <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(r));
    }
  }

  // Reads events until one matches; null on time-out.
  json waitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      json j = next(left);
      if (j.is_null()) return nullptr;
      if (match(j)) return j;
    }
  }
  json waitFor(const std::string& event, std::chrono::milliseconds timeout = 10s) {
    return waitFor([&](const json& j) { return j.value("event", "") == event; }, timeout);
  }
  // The packet the client sent with this name (minecraft-data's name).
  json waitForPacket(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    return waitFor(
        [&](const json& j) { return j.value("event", "") == "packet" && j.value("name", "") == name; }, timeout);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
  std::string error_;
  json listening_;
  std::vector<json> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace e2e
