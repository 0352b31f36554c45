/*
 * Support for the packet templates: ending the process on misuse, readable type names, and the
 * field index put before a decoding error.
 */
#include "net/packet/packet.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace net::packet {

void Panic(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

std::string DemangledName(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free; when it fails, the mangled
  // name is returned.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && p ? std::string(p.get()) : std::string(mangled);
}

base::Error Packet::wrapScan(int i, base::Error cause) {
  return base::Error::wrap(fmt::format("scanning packet field[{}] error: ", i), std::move(cause));
}

}  // namespace net::packet
