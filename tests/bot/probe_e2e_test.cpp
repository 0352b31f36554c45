// craftgram-tool probe against the real 1.20.1 server.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "../e2e/node_peer.h"

namespace {

// Keeps status at -1 when the command could not be started or did not exit normally, so an
// expected exit code of 0 or 1 can't match by accident.
struct ProbeRun {
  int status = -1;
  std::string out;
};

// Runs the tool through the shell and blocks until it has exited. The arguments are pasted in
// unquoted, so a space in them separates two arguments, and stderr is merged into the captured
// text.
ProbeRun probe(const std::string& args) {
  ProbeRun r;
  std::string cmd = std::string(CG_BINARY_DIR) + "/src/craftgram-tool probe " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool haveTool() {
  struct stat st;
  return stat((std::string(CG_BINARY_DIR) + "/src/craftgram-tool").c_str(), &st) == 0;
}

TEST(ProbeE2E, ReportsEachStepAndThePacketsReceived) {
  if (!haveTool()) GTEST_SKIP() << "craftgram-tool is not built";
  e2e::NodePeer server("server/game_server.js", {R"({"compressionThreshold":256})"});
  ASSERT_TRUE(server.ok()) << server.error();
  ProbeRun r = probe(server.address() + " cg_probe");
  e2e::json login = server.waitFor("login");
  ASSERT_FALSE(login.is_null());
  EXPECT_EQ(r.status, 0) << r.out;
  std::string want = "connected: " + server.address() +
                     "\n"
                     "compression threshold: 256\n"
                     "encryption: off\n"
                     "login success: name cg_probe, UUID " +
                     login["uuid"].get<std::string>() + "\n";
  // Only the opening lines are compared exactly; the packet lines after them are searched for by
  // name.
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_NE(r.out.find("\npacket ClientboundLogin ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\npacket ClientboundPlayerPosition ("), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("disconnected\n")) << r.out;
}

TEST(ProbeE2E, LoginFailurePrintsTheErrorAndExitsOne) {
  if (!haveTool()) GTEST_SKIP() << "craftgram-tool is not built";
  e2e::NodePeer server("server/game_server.js", {R"({"compressionThreshold":-1,"kickOnLogin":"Go away"})"});
  ASSERT_TRUE(server.ok()) << server.error();
  ProbeRun r = probe(server.address());
  EXPECT_EQ(r.status, 1);
  // The whole output is compared here: with a threshold of -1 no compression line is expected, and
  // the error follows the connection line directly.
  EXPECT_EQ(r.out, "connected: " + server.address() + "\nbot: disconnect error: disconnect because: Go away\n");
  e2e::json start = server.waitForPacket("login_start");
  ASSERT_FALSE(start.is_null());
  // No name was passed on the command line, so this is the tool's own default.
  EXPECT_EQ(start["params"]["username"], "craftgram-probe");
}

}  // namespace
