// craftgram-tool login: signs the bot's Microsoft account in with the device
// authorization grant and writes the account file (MC_ACCOUNT_FILE). Prints
// where to sign in and, at the end, who is signed in; never a token or key.
#include <cstdio>
#include <string>
#include <thread>

#include "account/endpoints.h"
#include "account/file.h"
#include "account/msa.h"
#include "account/renew.h"
#include "conf/dotenv.h"
#include "conf/settings.h"
#include "tool/commands.h"

namespace tool {

namespace {

int fail(const base::Error& e) {
  std::fprintf(stderr, "craftgram-tool login: %s\n", e.text().c_str());
  return 1;
}

// 32 hexadecimal digits as 8-4-4-4-12.
std::string dashed(const std::string& id) {
  if (id.size() != 32) return id;
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

}  // namespace

int loginCommand(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: craftgram-tool login\n");
    return 2;
  }
  (void)conf::LoadDotEnv(".env");
  conf::botSettings settings;
  conf::ReadEnv(settings);
  auto endpoints = account::FromSettings(settings);
  if (!endpoints) return fail(endpoints.error());

  auto code = account::StartDeviceGrant(*endpoints);
  if (!code) return fail(code.error());
  std::printf("To sign the bot's Microsoft account in, open %s and enter the code %s\n",
              code->verificationUri.c_str(), code->userCode.c_str());
  std::printf("Waiting for the sign-in...\n");
  std::fflush(stdout);

  auto tokens = account::PollDeviceGrant(*endpoints, *code, [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });
  if (!tokens) return fail(tokens.error());
  auto acc = account::Complete(*endpoints, *tokens, account::NowMillis());
  if (!acc) return fail(acc.error());
  if (base::Error e = account::SaveAccount(settings.AccountFile, *acc); !e.ok()) return fail(e);
  std::printf("signed in as %s (%s); the account is in %s\n", acc->profile.name.c_str(),
              dashed(acc->profile.id).c_str(), settings.AccountFile.c_str());
  if (!settings.MCBotName.empty() && settings.MCBotName != acc->profile.name) {
    std::printf("note: MC_BOT_NAME is %s, but the bot will play as %s, the account's name\n",
                settings.MCBotName.c_str(), acc->profile.name.c_str());
  }
  return 0;
}

}  // namespace tool
