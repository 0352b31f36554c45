#include "account/game.h"

#include <nlohmann/json.hpp>

#include "account/answer.h"
#include "account/keys.h"

namespace account {

namespace {

using json = nlohmann::json;

// The uhs of DisplayClaims.xui[0].
std::string userHash(const json& j) {
  auto claims = j.find("DisplayClaims");
  if (claims == j.end() || !claims->is_object()) return {};
  auto xui = claims->find("xui");
  if (xui == claims->end() || !xui->is_array() || xui->empty() || !(*xui)[0].is_object()) return {};
  return Str((*xui)[0], "uhs");
}

// XSTS refusals carry an XErr; these are the ones an owner can act on.
base::Error xstsError(const Response& r) {
  json j = ParseAnswer(r);
  int64_t xerr = 0;
  if (auto it = j.find("XErr"); it != j.end() && it->is_number()) xerr = it->get<int64_t>();
  switch (xerr) {
    case 2148916233:
      return base::Error(
          "account: Xbox Live: the Microsoft account has no Xbox profile; sign in once at "
          "https://www.xbox.com to create one, then run craftgram-tool login again");
    case 2148916238:
      return base::Error(
          "account: Xbox Live: the Microsoft account belongs to a child; an adult must add it to a Microsoft "
          "family at https://account.microsoft.com/family, or use an adult's account for the bot");
    case 2148916235:
      return base::Error(
          "account: Xbox Live: Xbox Live is not available in the account's country; the bot needs an account "
          "registered in a country where it is");
    case 2148916236:
    case 2148916237:
      return base::Error(
          "account: Xbox Live: the account needs an adult's verification (South Korea); complete it at "
          "https://account.xbox.com, then run craftgram-tool login again");
    default:
      break;
  }
  if (xerr != 0) return base::errorf("account: Xbox Live: XSTS refused the account (XErr {})", xerr);
  return base::errorf("account: Xbox Live: XSTS answered HTTP {}", r.status);
}

std::string servicesMessage(const Response& r) {
  json j = ParseAnswer(r);
  std::string m = Str(j, "errorMessage");
  if (m.empty()) m = Str(j, "error");
  return m;
}

}  // namespace

base::Result<GameToken> LoginWithXbox(const Endpoints& e, const std::string& msaAccess, int64_t nowMs) {
  json xbl = {{"Properties", {{"AuthMethod", "RPS"}, {"SiteName", "user.auth.xboxlive.com"}, {"RpsTicket", "d=" + msaAccess}}},
              {"RelyingParty", "http://auth.xboxlive.com"},
              {"TokenType", "JWT"}};
  auto r = e.http.Post(e.xbl + "/user/authenticate", "application/json", xbl.dump());
  if (!r) return base::Error::wrap("account: Xbox Live: ", r.error());
  if (r->status != 200) return base::errorf("account: Xbox Live: sign-in refused (HTTP {})", r->status);
  json j = ParseAnswer(*r);
  const std::string xblToken = Str(j, "Token");
  const std::string uhs = userHash(j);
  if (xblToken.empty() || uhs.empty()) return base::Error("account: Xbox Live: the answer holds no token or user hash");

  json xsts = {{"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", json::array({xblToken})}}},
               {"RelyingParty", "rp://api.minecraftservices.com/"},
               {"TokenType", "JWT"}};
  r = e.http.Post(e.xsts + "/xsts/authorize", "application/json", xsts.dump());
  if (!r) return base::Error::wrap("account: Xbox Live: ", r.error());
  if (r->status != 200) return xstsError(*r);
  j = ParseAnswer(*r);
  const std::string xstsToken = Str(j, "Token");
  if (xstsToken.empty()) return base::Error("account: Xbox Live: the XSTS answer holds no token");
  const std::string hash = userHash(j).empty() ? uhs : userHash(j);

  json login = {{"identityToken", "XBL3.0 x=" + hash + ";" + xstsToken}};
  r = e.http.Post(e.services + "/authentication/login_with_xbox", "application/json", login.dump());
  if (!r) return base::Error::wrap("account: game services: ", r.error());
  if (r->status == 403 && servicesMessage(*r).find("Invalid app registration") != std::string::npos) {
    return base::Error(
        "account: game services: Invalid app registration: the game's services have not approved the "
        "application MSA_CLIENT_ID names; ask for its approval (https://aka.ms/mce-reviewappid) or unset "
        "MSA_CLIENT_ID to use the default one");
  }
  if (r->status != 200) {
    std::string m = servicesMessage(*r);
    return base::errorf("account: game services: login refused (HTTP {}{}{})", r->status, m.empty() ? "" : ": ",
                        m.substr(0, 200));
  }
  j = ParseAnswer(*r);
  GameToken t{Str(j, "access_token"), 0, nowMs};
  int64_t expiresIn = 86400;
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer()) expiresIn = it->get<int64_t>();
  t.expiresAtMs = nowMs + std::clamp<int64_t>(expiresIn, 0, 30 * 86400) * 1000;
  if (t.token.empty()) return base::Error("account: game services: the answer holds no access token");
  return t;
}

base::Result<Profile> FetchProfile(const Endpoints& e, const std::string& gameToken) {
  auto r = e.http.Get(e.services + "/minecraft/profile", gameToken);
  if (!r) return base::Error::wrap("account: game profile: ", r.error());
  if (r->status == 404) {
    return base::Error(
        "account: game profile: the account owns no copy of the game (Java Edition); buy it for this account, "
        "or sign in with one that owns it");
  }
  if (r->status != 200) return base::errorf("account: game profile: HTTP {}", r->status);
  json j = ParseAnswer(*r);
  Profile p{Str(j, "id"), Str(j, "name")};
  if (p.id.empty() || p.name.empty()) return base::Error("account: game profile: the answer holds no id or name");
  return p;
}

base::Result<Certificates> FetchCertificates(const Endpoints& e, const std::string& gameToken) {
  auto r = e.http.Post(e.services + "/player/certificates", "application/json", "", gameToken);
  if (!r) return base::Error::wrap("account: chat key: ", r.error());
  if (r->status != 200) return base::errorf("account: chat key: HTTP {}", r->status);
  json j = ParseAnswer(*r);
  auto pair = j.find("keyPair");
  if (pair == j.end() || !pair->is_object()) return base::Error("account: chat key: the answer holds no key pair");
  auto priv = PemBody(Str(*pair, "privateKey"));
  auto pub = PemBody(Str(*pair, "publicKey"));
  if (!priv || !pub) return base::Error("account: chat key: the key pair is not in PEM form");
  auto keys = ReadKeyPair(*priv, *pub);
  if (!keys) return keys.error();
  auto sig = Unbase64(Str(j, "publicKeySignatureV2"));
  auto expires = ParseTime(Str(j, "expiresAt"));
  auto refreshed = ParseTime(Str(j, "refreshedAfter"));
  if (!sig || sig->empty()) return base::Error("account: chat key: no valid publicKeySignatureV2");
  if (!expires) return base::Error::wrap("account: chat key: expiresAt: ", expires.error());
  if (!refreshed) return base::Error::wrap("account: chat key: refreshedAfter: ", refreshed.error());
  Certificates c;
  c.privatePkcs8 = std::move(keys->privatePkcs8);
  c.publicSpki = std::move(keys->publicSpki);
  c.signatureV2 = std::move(*sig);
  c.expiresAtMs = *expires;
  c.refreshedAfterMs = *refreshed;
  return c;
}

}  // namespace account
