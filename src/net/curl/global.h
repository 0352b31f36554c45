// libcurl's process-wide set-up, shared by every part that makes HTTP calls
// (the session-service join call and the Bot API client).
#pragma once

namespace net::curl {

// Runs curl_global_init once per process, before the first easy handle;
// every later call returns at once. Safe to call from any thread.
void GlobalInit();

}  // namespace net::curl
