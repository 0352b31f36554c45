#include "account/msa.h"

#include <nlohmann/json.hpp>

#include "account/answer.h"

namespace account {

namespace {

using json = nlohmann::json;

const char* kScope = "XboxLive.signin offline_access";

std::string oauthURL(const Endpoints& e, std::string_view what) {
  return e.msa + "/consumers/oauth2/v2.0/" + std::string(what);
}

// The OAuth error's code and Microsoft's description, which names the AADSTS
// error; neither holds a token.
base::Error oauthError(std::string_view step, const Response& r) {
  json j = ParseAnswer(r);
  std::string code = Str(j, "error");
  std::string desc = Str(j, "error_description");
  if (auto nl = desc.find_first_of("\r\n"); nl != std::string::npos) desc.resize(nl);
  if (code.empty()) return base::errorf("account: {}: HTTP {}", step, r.status);
  if (desc.empty()) return base::errorf("account: {}: {}", step, code);
  return base::errorf("account: {}: {} ({})", step, code, desc);
}

base::Result<MsaTokens> tokensFrom(std::string_view step, const Response& r) {
  json j = ParseAnswer(r);
  MsaTokens t{Str(j, "access_token"), Str(j, "refresh_token")};
  if (t.access.empty() || t.refresh.empty()) {
    return base::errorf("account: {}: the answer holds no access and refresh token", step);
  }
  return t;
}

}  // namespace

base::Result<DeviceCode> StartDeviceGrant(const Endpoints& e) {
  std::string body = "client_id=" + FormEscape(e.clientId) + "&scope=" + FormEscape(kScope);
  auto r = e.http.Post(oauthURL(e, "devicecode"), "application/x-www-form-urlencoded", body);
  if (!r) return base::Error::wrap("account: device code: ", r.error());
  if (r->status != 200) return oauthError("device code", *r);
  json j = ParseAnswer(*r);
  DeviceCode d;
  d.deviceCode = Str(j, "device_code");
  d.userCode = Str(j, "user_code");
  d.verificationUri = Str(j, "verification_uri");
  if (d.deviceCode.empty() || d.userCode.empty() || d.verificationUri.empty()) {
    return base::Error("account: device code: the answer lacks the code or the address to enter it at");
  }
  if (auto it = j.find("interval"); it != j.end() && it->is_number_integer()) {
    d.interval = std::chrono::seconds(std::clamp<int64_t>(it->get<int64_t>(), 0, 600));
  }
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer()) {
    d.expiresIn = std::chrono::seconds(std::clamp<int64_t>(it->get<int64_t>(), 1, 86400));
  }
  return d;
}

base::Result<MsaTokens> PollDeviceGrant(const Endpoints& e, const DeviceCode& code,
                                        const std::function<void(std::chrono::seconds)>& sleep) {
  const auto deadline = std::chrono::steady_clock::now() + code.expiresIn;
  std::chrono::seconds interval = code.interval;
  const std::string body = "grant_type=" + FormEscape("urn:ietf:params:oauth:grant-type:device_code") +
                           "&client_id=" + FormEscape(e.clientId) + "&device_code=" + FormEscape(code.deviceCode);
  for (;;) {
    sleep(interval);
    auto r = e.http.Post(oauthURL(e, "token"), "application/x-www-form-urlencoded", body);
    if (!r) return base::Error::wrap("account: sign-in: ", r.error());
    if (r->status == 200) return tokensFrom("sign-in", *r);
    const std::string err = Str(ParseAnswer(*r), "error");
    if (err == "authorization_pending") {
      // keeps the interval
    } else if (err == "slow_down") {
      interval += std::chrono::seconds(5);  // RFC 8628, section 3.5
    } else if (err == "expired_token") {
      return base::Error("account: sign-in: the code expired before it was entered; run craftgram-tool login again");
    } else if (err == "authorization_declined" || err == "access_denied") {
      return base::Error(
          "account: sign-in: the account refused the sign-in; run craftgram-tool login again and accept it");
    } else {
      return oauthError("sign-in", *r);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error("account: sign-in: the code expired before it was entered; run craftgram-tool login again");
    }
  }
}

base::Result<MsaTokens> RefreshGrant(const Endpoints& e, const std::string& refreshToken) {
  const std::string body = "grant_type=refresh_token&client_id=" + FormEscape(e.clientId) +
                           "&scope=" + FormEscape(kScope) + "&refresh_token=" + FormEscape(refreshToken);
  auto r = e.http.Post(oauthURL(e, "token"), "application/x-www-form-urlencoded", body);
  if (!r) return base::Error::wrap("account: refresh: ", r.error());
  if (r->status == 200) return tokensFrom("refresh", *r);
  if (Str(ParseAnswer(*r), "error") == "invalid_grant") {
    return base::Error(
        "account: the Microsoft account's sign-in is no longer valid (revoked, expired or the password "
        "changed); run craftgram-tool login",
        &kInvalidGrant);
  }
  return oauthError("refresh", *r);
}

}  // namespace account
