// C++ side of peers.sh for GoogleTest programs: the Bot API fixture, tinyproxy
// and microsocks on free loopback ports, stopped by PID when dropped, and the
// fixture's control endpoints (reached directly, never through a proxy).
// Needs CG_SOURCE_DIR and libcurl.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace tgpeers {

inline std::string script() { return std::string(CG_SOURCE_DIR) + "/tests/e2e/telegram/peers.sh"; }

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A fresh directory under the system's temporary directory.
inline std::string tempDir(const std::string& prefix = "cg-tg-") {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

class Peer {
 public:
  Peer() = default;
  // Runs `peers.sh <args>` and reads its "PID PORT" line.
  explicit Peer(const std::string& args) {
    // A peer that never reports fails the test in seconds instead of
    // blocking it until CTest's time-out.
    std::string cmd = "timeout 30 " + quote(script()) + " " + args;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) throw std::runtime_error("popen failed: " + cmd);
    long pid = 0;
    int port = 0;
    int n = fscanf(f, "%ld %d", &pid, &port);
    int rc = pclose(f);
    if (n != 2 || rc != 0) throw std::runtime_error("peer did not start: " + cmd);
    pid_ = static_cast<pid_t>(pid);
    port_ = port;
  }
  Peer(Peer&& o) noexcept : pid_(o.pid_), port_(o.port_) { o.pid_ = 0; }
  Peer& operator=(Peer&& o) noexcept {
    if (this != &o) {
      Stop();
      pid_ = o.pid_;
      port_ = o.port_;
      o.pid_ = 0;
    }
    return *this;
  }
  ~Peer() { Stop(); }

  void Stop() {
    if (pid_ <= 0) return;
    std::string cmd = "timeout 30 " + quote(script()) + " stop " + std::to_string(pid_);
    if (system(cmd.c_str()) != 0) kill(pid_, SIGKILL);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

inline Peer StartTinyproxy(const std::string& dir) { return Peer("tinyproxy " + quote(dir)); }
inline Peer StartMicrosocks(const std::string& dir) { return Peer("microsocks " + quote(dir)); }
// A TLS server whose certificate is self-signed, so that no CA vouches for it.
inline Peer StartSelfSignedTLS(const std::string& dir) { return Peer("tls " + quote(dir)); }
inline Peer StartBotAPI(const std::string& dir, const std::string& token,
                        const std::string& name = "fixture_bot") {
  return Peer("botapi " + quote(dir) + " " + quote(token) + " " + quote(name));
}

// A direct request to the fixture; returns the body.
inline std::string Direct(int port, const std::string& path, const std::string* postBody = nullptr) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (postBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("fixture request failed: " + url);
  return out;
}

// Every request the fixture has recorded so far.
inline nlohmann::json Requests(int port) { return nlohmann::json::parse(Direct(port, "/_fixture/requests")); }

// The recorded requests of one method.
inline nlohmann::json RequestsOf(int port, const std::string& method) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& r : Requests(port)) {
    if (r["method"] == method) out.push_back(r);
  }
  return out;
}

inline void FeedUpdates(int port, const nlohmann::json& updates) {
  std::string body = updates.dump();
  Direct(port, "/_fixture/updates", &body);
}

// The next call of `method` gets this answer.
inline void Script(int port, const std::string& method, int status, const std::string& body) {
  std::string s = nlohmann::json{{"method", method}, {"status", status}, {"body", body}}.dump();
  Direct(port, "/_fixture/script", &s);
}

// One more update whose text is `raw`, verbatim (it may be malformed).
inline void RawUpdate(int port, int64_t id, const std::string& raw) {
  Direct(port, "/_fixture/raw-update?id=" + std::to_string(id), &raw);
}

// sendMessage to a chat beyond `perWindow` accepted in the last `windowMs`
// is answered 429 with retry_after; 0 lifts the limit.
inline void Limit(int port, int perWindow, int windowMs = 60000) {
  std::string s = nlohmann::json{{"perWindow", perWindow}, {"windowMs", windowMs}}.dump();
  Direct(port, "/_fixture/limit", &s);
}

// "drop": the connection of every bot request is destroyed; "hang": none is
// ever answered; "none": back to normal. `methods` empty: all of them.
inline void Outage(int port, const std::string& mode, const std::vector<std::string>& methods = {}) {
  nlohmann::json o{{"mode", mode}};
  if (!methods.empty()) o["methods"] = methods;
  std::string s = o.dump();
  Direct(port, "/_fixture/outage", &s);
}

// The texts the Bot API accepted (status 200) for sendMessage, in order, and
// whether any sendMessage came inside a 429's retry_after.
struct Delivered {
  std::vector<std::string> texts;
  std::vector<std::string> lines;  // the texts cut at "\n"
  int early = 0;
  int refused429 = 0;
};
inline Delivered DeliveredTexts(int port, const std::string& chatID = "") {
  Delivered d;
  for (auto& r : Requests(port)) {
    if (r["method"] != "sendMessage") continue;
    if (!chatID.empty() && r["fields"].value("chat_id", "") != chatID) continue;
    if (r.value("early", false)) ++d.early;
    if (r.value("status", 0) == 429) ++d.refused429;
    if (r.value("status", 0) != 200) continue;
    std::string text = r["fields"].value("text", "");
    d.texts.push_back(text);
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      d.lines.push_back(text.substr(from, nl - from));
    }
    d.lines.push_back(text.substr(from));
  }
  return d;
}

// A known chat of the fixture (see bot_api_fixture.js: migration, membership, topics).
inline void KnownChat(int port, const nlohmann::json& chat) {
  std::string s = chat.dump();
  Direct(port, "/_fixture/chat", &s);
}

// sendMessage whose text matches the regular expression is refused with 400.
inline void RefuseMatching(int port, const std::string& pattern,
                           const std::string& description = "Bad Request: message text is refused") {
  std::string s = nlohmann::json{{"pattern", pattern}, {"description", description}}.dump();
  Direct(port, "/_fixture/refuse", &s);
}

// Every call of `method` is answered `ms` late.
inline void Delay(int port, const std::string& method, int ms) {
  std::string s = nlohmann::json{{"method", method}, {"ms", ms}}.dump();
  Direct(port, "/_fixture/delay", &s);
}

// The texts accepted for one chat and forum topic ("" : sent without one), in order.
inline std::vector<std::string> AcceptedIn(int port, const std::string& chatID, const std::string& thread) {
  std::vector<std::string> out;
  for (auto& r : Requests(port)) {
    if (r["method"] != "sendMessage" || r.value("status", 0) != 200) continue;
    if (r["fields"].value("chat_id", "") != chatID || r["fields"].value("message_thread_id", "") != thread) continue;
    out.push_back(r["fields"].value("text", ""));
  }
  return out;
}

inline void Reset(int port) {
  std::string empty;
  Direct(port, "/_fixture/reset", &empty);
}

// Polls `cond` every 20 ms until it holds or `limit` passes.
template <class F>
bool WaitFor(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace tgpeers
