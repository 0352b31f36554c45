// The account's services (tests/e2e/auth/ms_services.js), an online-mode
// game server with enforce-secure-chat that trusts their key service, and
// the service signed in to them with craftgram-tool login; with readers for
// what secure chat made of the bot's lines and checks that no secret shows.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/auth/issued.h"
#include "e2e/service/service_fixture.h"
#include "e2e/service/tool_run.h"

namespace online {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using svc::Service;

inline constexpr const char* kAccountName = "CraftBot";
inline const std::string kLost = "游戏账号登录已失效，请运行 craftgram-tool login 重新登录";

// The account's services, an online-mode server that trusts their key
// service, and a signed account file in the service's directory.
struct Online {
  e2e::NodePeer services;
  std::string url;
  Service s;

  explicit Online(json serviceOptions, json serverExtra = json::object())
      : services("auth/ms_services.js", {serviceOptions.dump()}),
        url(services.listening().value("url", "")),
        s(Service::Proxy::Socks, serverOptions(services, serverExtra)) {
    s.extraEnv = env();
  }

  static json serverOptions(e2e::NodePeer& services, json extra) {
    json o = {{"players", true},
              {"onlineMode", true},
              {"sessionServer", services.listening().value("url", "")},
              {"signedChat", true},
              {"secureChat", {{"trustKey", services.listening().value("keyService", "")}}}};
    o.update(extra);
    return o;
  }

  std::vector<std::string> env() const {
    return {"MSA_URL=" + url, "XBL_URL=" + url, "XSTS_URL=" + url, "MC_SERVICES_URL=" + url,
            "MC_SESSION_URL=" + url, "MC_ACCOUNT_FILE=bot-account.json"};
  }

  bool signIn() {
    std::vector<std::string> e = env();
    e.push_back("PATH=/usr/bin:/bin");
    toolrun::ToolRun r = toolrun::Run(s.dir, e, {"login"}, 30s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0;
  }

  // The game server's events of one kind so far.
  std::vector<json> events(const std::string& kind) {
    s.sent("");
    std::vector<json> out;
    for (const json& e : s.server().events()) {
      if (e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }
  bool waitEvents(const std::string& kind, size_t n, std::chrono::milliseconds limit = 20s) {
    return tgpeers::WaitFor([&] { return events(kind).size() >= n; }, limit);
  }
  // Secure chat's verdicts on what the bot sent: every one must be "signed".
  std::vector<json> verdicts() { return events("secure_chat"); }
  bool signedLine(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return tgpeers::WaitFor([&] {
      for (const json& v : verdicts()) {
        if (v.value("verdict", "") == "signed" && v.value("text", "").find(text) != std::string::npos) return true;
      }
      return false;
    }, limit);
  }
  void expectNothingRefused() {
    for (const json& v : verdicts()) EXPECT_EQ(v.value("verdict", ""), "signed") << v.dump();
    for (const json& v : events("chat_violation")) ADD_FAILURE() << v.dump();
  }
  // The log, the group's posts and, when METRICS_ADDR is set, /metrics.
  void expectNoSecretShown() {
    const std::string log = s.log();
    std::string shown;  // posts and /metrics
    for (const std::string& p : s.posts()) shown += p + "\n";
    std::smatch m;
    if (std::regex_search(log, m, std::regex("serving /metrics on port ([0-9]+)"))) {
      const std::string cmd = "curl -s --noproxy '*' http://127.0.0.1:" + m[1].str() + "/metrics";
      std::string metrics;
      if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) metrics.append(buf, n);
        pclose(f);
      }
      EXPECT_THAT(metrics, HasSubstr("craftgram_"));
      shown += metrics;
    }
    for (const std::string& t : e2e::IssuedTokens(services)) {
      EXPECT_THAT(log, Not(HasSubstr(t)));
      EXPECT_THAT(shown, Not(HasSubstr(t)));
    }
    EXPECT_THAT(log, Not(HasSubstr("PRIVATE")));
    EXPECT_THAT(log, Not(HasSubstr("private_pkcs8")));
  }
  json accountFile() {
    struct stat st{};
    EXPECT_EQ(stat((s.dir + "/bot-account.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return json::parse(toolrun::slurp(s.dir + "/bot-account.json"), nullptr, false);
  }
  std::string lastRefreshToken() {
    std::vector<std::string> all = e2e::IssuedTokens(services, "refresh");
    return all.empty() ? std::string() : all.back();
  }
};

}  // namespace online
