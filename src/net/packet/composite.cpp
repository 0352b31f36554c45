/*
 * Builds the errors of the composite field templates: wrapTuple puts position and type before a
 * cause, aryTooLong starts a new error.
 */
#include "net/packet/composite.h"

namespace net::packet::detail {

base::Error wrapTuple(size_t i, const std::string& type, base::Error cause) {
  return base::Error::wrap(fmt::format("decode tuple[{}] {} error: ", i, type), std::move(cause));
}

base::Error aryTooLong(int64_t n, size_t remaining) {
  return base::errorf("net/packet: Ary of {} elements does not fit in the {} bytes left", n, remaining);
}

}  // namespace net::packet::detail
