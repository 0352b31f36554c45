// Where the account's sign-in and renewals go: each service a setting that
// defaults to the real one, and the proxy they use, if any.
#pragma once

#include <string>
#include <string_view>

#include "account/http.h"
#include "base/result.h"
#include "conf/settings.h"

namespace account {

inline constexpr std::string_view kDefaultMSA = "https://login.microsoftonline.com";
inline constexpr std::string_view kDefaultXBL = "https://user.auth.xboxlive.com";
inline constexpr std::string_view kDefaultXSTS = "https://xsts.auth.xboxlive.com";
inline constexpr std::string_view kDefaultServices = "https://api.minecraftservices.com";
inline constexpr std::string_view kDefaultSession = "https://sessionserver.mojang.com";
// A public-client application for personal Microsoft accounts that the
// device grant with the XboxLive.signin scope accepts (see the README).
inline constexpr std::string_view kDefaultClientID = "389b1b32-b5d5-43b2-bddc-84ce938d6737";

struct Endpoints {
  std::string msa, xbl, xsts, services, session;  // base URLs, no trailing '/'
  std::string clientId;
  Http http;
  std::string proxyShown;  // the proxy for messages, password hidden; empty: direct
};

// From the settings. MC_AUTH_PROXY: empty for direct requests; "HTTP_PROXY"
// to use the Telegram proxy; or a proxy URL of its own. A proxy that is no
// usable URL is an error naming the setting.
base::Result<Endpoints> FromSettings(const conf::botSettings& s);

}  // namespace account
