// craftgram-tool chat JSON: the rendering with escape sequences on the first
// line, the plain rendering on the second.
#include <cstdio>
#include <string>

#include "chat/message.h"
#include "tool/commands.h"

namespace tool {

int chatCommand(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: craftgram-tool chat JSON\n");
    return 2;
  }
  auto m = chat::ParseJSON(argv[1]);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().text().c_str());
    return 1;
  }
  std::string out = m->String();
  out += '\n';
  m->AppendClearString(out);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace tool
