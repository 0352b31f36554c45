// What a piece of code writes to the process's standard error (file
// descriptor 2, so both loggers and anything else writing there are caught).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace support {

template <class F>
std::string captureStderr(F body) {
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) {
    ADD_FAILURE() << "cannot create a temporary file to capture stderr";
    return {};
  }
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(capture);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, capture)) out.append(buf, n);
  std::fclose(capture);
  return out;
}

}  // namespace support
