// The Microsoft account's OAuth 2.0 side: the device authorization grant
// that signs it in, and the refresh grant that renews it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "account/endpoints.h"
#include "base/error.h"
#include "base/result.h"

namespace account {

// The refresh token was refused (revoked, expired, the password changed):
// only a new `craftgram-tool login` helps.
inline constexpr base::Kind kInvalidGrant{"invalid grant"};

struct DeviceCode {
  std::string deviceCode;  // secret: never shown
  std::string userCode;
  std::string verificationUri;
  std::chrono::seconds interval{5};
  std::chrono::seconds expiresIn{900};
};

struct MsaTokens {
  std::string access;
  std::string refresh;
};

base::Result<DeviceCode> StartDeviceGrant(const Endpoints& e);

// Polls the token endpoint at the interval given (5 s more after each
// slow_down) until the user signs in, refuses, or the code expires. `sleep`
// waits between polls.
base::Result<MsaTokens> PollDeviceGrant(const Endpoints& e, const DeviceCode& code,
                                        const std::function<void(std::chrono::seconds)>& sleep);

// The refresh grant; a refusal carries kInvalidGrant. Microsoft rotates the
// refresh token: the answer's one replaces the old.
base::Result<MsaTokens> RefreshGrant(const Endpoints& e, const std::string& refreshToken);

}  // namespace account
