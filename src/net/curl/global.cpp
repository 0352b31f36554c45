/*
 * Sets libcurl up once; call_once makes simultaneous callers wait for it.
 */
#include "net/curl/global.h"

#include <mutex>

#include <curl/curl.h>

namespace net::curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace net::curl
