#include "account/endpoints.h"

namespace account {

namespace {

std::string base(const std::string& v, std::string_view fallback) {
  std::string out = v.empty() ? std::string(fallback) : v;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

base::Result<Endpoints> FromSettings(const conf::botSettings& s) {
  Endpoints e;
  e.msa = base(s.MSAURL, kDefaultMSA);
  e.xbl = base(s.XBLURL, kDefaultXBL);
  e.xsts = base(s.XSTSURL, kDefaultXSTS);
  e.services = base(s.MCServicesURL, kDefaultServices);
  e.session = base(s.MCSessionURL, kDefaultSession);
  e.clientId = s.MSAClientID.empty() ? std::string(kDefaultClientID) : s.MSAClientID;
  if (s.MCAuthProxy.empty()) return e;
  const bool telegrams = s.MCAuthProxy == "HTTP_PROXY";
  const std::string& raw = telegrams ? s.HTTPProxy : s.MCAuthProxy;
  const char* name = telegrams ? "MC_AUTH_PROXY=HTTP_PROXY: HTTP_PROXY" : "MC_AUTH_PROXY";
  if (raw.empty()) return base::errorf("account: {} is empty", name);
  auto url = services::tgbot::ParseProxyURL(raw);
  if (!url) return base::Error::wrap(std::string("account: ") + name + ": ", url.error());
  auto curl = services::tgbot::CurlProxyFor(*url);
  if (!curl) return base::Error::wrap(std::string("account: ") + name + ": ", curl.error());
  e.http.proxy = std::move(*curl);
  e.proxyShown = url->Redacted();
  return e;
}

}  // namespace account
