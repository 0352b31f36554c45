/*
 * Starts the metrics endpoint on loopback and reads it back over HTTP with libcurl, comparing the
 * reply with what the text renderer gives for the same process-wide counters. The counters are set
 * before the request and must stay unchanged until the comparison. Addresses that cannot be used
 * have to come back as errors that quote the address and say why.
 */
#include "services/metrics/endpoint.h"

#include <curl/curl.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/metrics/counters.h"
#include "services/metrics/text.h"

namespace {

using ::testing::HasSubstr;
namespace metrics = services::metrics;

TEST(MetricsEndpoint, RefusesAddressesItCannotUse) {
  struct Case {
    const char* addr;
    const char* why;
  } cases[] = {
      {"9464", "missing port"},
      {":9464", "missing host"},
      {"127.0.0.1:http", "not a number"},
      {"127.0.0.1:70000", "not a number"},
      {"::1:9464", "in brackets"},
      {"203.0.113.9:9464", "cannot listen"},  // not an address of this machine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto port = metrics::Serve(c.addr);
    ASSERT_FALSE(port);
    EXPECT_THAT(port.error().text(), HasSubstr(std::string("METRICS_ADDR ") + c.addr));
    EXPECT_THAT(port.error().text(), HasSubstr(c.why));
  }
}

TEST(MetricsEndpoint, ServesTheCountersInTheTextFormat) {
  metrics::counters.relayedPlayer = 7;
  metrics::counters.commandsBind = 2;
  // Port 0 lets the kernel pick a free port, so the URL below has to be built from the port Serve
  // returns.
  auto port = metrics::Serve("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  ASSERT_GT(*port, 0);

  std::string body, type;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/metrics";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps a proxy set in the environment from taking the loopback request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning anything other than s * n would make curl abort the
  // transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  long status = 0;
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  // The string belongs to the curl handle, so it is copied before the cleanup; it is null when the
  // reply has no Content-Type.
  type = ct ? ct : "";
  curl_easy_cleanup(c);
  EXPECT_EQ(status, 200);
  EXPECT_THAT(type, HasSubstr("text/plain; version=0.0.4"));
  EXPECT_EQ(body, metrics::Text(metrics::counters));
  EXPECT_THAT(body, HasSubstr("# TYPE craftgram_lines_relayed_total counter\n"));
  EXPECT_THAT(body, HasSubstr("craftgram_lines_relayed_total{kind=\"player\"} 7\n"));
  EXPECT_THAT(body, HasSubstr("craftgram_commands_total{command=\"bind\"} 2\n"));
  EXPECT_THAT(body, HasSubstr("# TYPE craftgram_lines_waiting gauge\n"));
  // The same port cannot be taken twice.
  auto again = metrics::Serve("127.0.0.1:" + std::to_string(*port));
  EXPECT_FALSE(again);
}

}  // namespace
