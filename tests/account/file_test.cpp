// The account file: written whole with mode 0600 whatever the umask and
// whatever was there before, read back to the same account, and a missing or
// damaged file told apart.
#include "account/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "account/renew.h"

namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/cg-account-XXXXXX";
  return mkdtemp(tmpl);
}

account::Account sample() {
  account::Account a;
  a.refreshToken = "M.C5_BAY.refresh-secret";
  a.game = {"game-secret", 1800000000000, 1799990000000};
  a.profile = {"5e1f0c3a9b7d4e2f8a6c1b0d3e4f5a6b", "CraftBot"};
  a.key.privatePkcs8 = {1, 2, 3};
  a.key.publicSpki = {4, 5};
  a.key.signatureV2 = {6};
  a.key.expiresAtMs = 1800000001000;
  a.key.refreshedAfterMs = 1800000000500;
  return a;
}

TEST(AccountFile, RewrittenWholeWithMode0600) {
  const std::string dir = tempDir(), path = dir + "/account.json";
  // A file left world-readable by hand, and a permissive umask.
  std::ofstream(path) << "{}";
  chmod(path.c_str(), 0644);
  const mode_t old = umask(0);
  for (int round = 0; round < 2; ++round) {
    account::Account a = sample();
    a.refreshToken += std::to_string(round);
    ASSERT_TRUE(account::SaveAccount(path, a).ok());
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = account::LoadAccount(path);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->refreshToken, a.refreshToken);
    EXPECT_EQ(back->game.token, a.game.token);
    EXPECT_EQ(back->game.expiresAtMs, a.game.expiresAtMs);
    EXPECT_EQ(back->game.obtainedAtMs, a.game.obtainedAtMs);
    EXPECT_EQ(back->profile.name, "CraftBot");
    EXPECT_EQ(back->key.privatePkcs8, a.key.privatePkcs8);
    EXPECT_EQ(back->key.publicSpki, a.key.publicSpki);
    EXPECT_EQ(back->key.signatureV2, a.key.signatureV2);
    EXPECT_EQ(back->key.refreshedAfterMs, a.key.refreshedAfterMs);
  }
  umask(old);
  // Nothing but the file itself is left in the directory.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST(AccountFile, MissingAndDamagedFilesNameTheLogin) {
  const std::string dir = tempDir();
  auto missing = account::LoadAccount(dir + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(account::kNoAccount));
  for (const char* text : {"not json", "{}", R"({"refresh_token":"x","profile":{"id":"","name":"a"}})"}) {
    SCOPED_TRACE(text);
    std::ofstream(dir + "/bad.json") << text;
    auto bad = account::LoadAccount(dir + "/bad.json");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().is(account::kNoAccount));
    EXPECT_NE(bad.error().text().find("run craftgram-tool login"), std::string::npos);
  }
}

// A save that cannot be swapped in (the path is a directory) is an error
// and leaves no temporary file with the secrets behind.
TEST(AccountFile, FailedSaveLeavesNoSecretsBehind) {
  const std::string dir = tempDir();
  std::filesystem::create_directory(dir + "/account.json");
  auto err = account::SaveAccount(dir + "/account.json", sample());
  EXPECT_FALSE(err.ok());
  for (const auto& e : std::filesystem::directory_iterator(dir)) EXPECT_TRUE(e.is_directory()) << e.path();
  EXPECT_FALSE(account::SaveAccount("/proc/cg-no-such/account.json", sample()).ok());
}

TEST(AccountRenewal, DueTimesFollowTheServices) {
  account::Account a = sample();
  // A day-long token is renewed an hour before its end.
  a.game = {"t", 86'400'000, 0};
  EXPECT_FALSE(account::GameTokenDue(a, 86'400'000 - 3'600'001));
  EXPECT_TRUE(account::GameTokenDue(a, 86'400'000 - 3'600'000));
  // A 20-second token once three quarters of it have passed.
  a.game = {"t", 20'000, 0};
  EXPECT_FALSE(account::GameTokenDue(a, 14'999));
  EXPECT_TRUE(account::GameTokenDue(a, 15'000));
  a.game.token.clear();
  EXPECT_TRUE(account::GameTokenDue(a, 0));

  a.key.refreshedAfterMs = 1000;
  a.key.expiresAtMs = 2000;
  EXPECT_FALSE(account::KeyDue(a, 999));
  EXPECT_TRUE(account::KeyDue(a, 1000));
  a.key.privatePkcs8.clear();
  EXPECT_TRUE(account::KeyDue(a, 0));
}

}  // namespace
