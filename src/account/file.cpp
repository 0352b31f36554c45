#include "account/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "account/keys.h"

namespace account {

namespace {

using json = nlohmann::json;

std::string sysErr(std::string_view what, const std::string& path) {
  return std::string("account: ") + std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error(sysErr("cannot write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<Account> LoadAccount(const std::string& path) {
  std::ifstream f(path);
  if (!f) {
    if (errno == ENOENT) return base::Error("account: no account file " + path + "; run craftgram-tool login", &kNoAccount);
    return base::Error(sysErr("cannot read", path));
  }
  std::stringstream s;
  s << f.rdbuf();
  json j = json::parse(s.str(), nullptr, false);
  auto bad = [&](std::string_view what) {
    return base::Error("account: " + path + " is damaged (" + std::string(what) + "); run craftgram-tool login");
  };
  if (!j.is_object()) return bad("not JSON");
  try {
    Account a;
    a.refreshToken = j.at("refresh_token").get<std::string>();
    a.profile.id = j.at("profile").at("id").get<std::string>();
    a.profile.name = j.at("profile").at("name").get<std::string>();
    a.game.token = j.value("game_token", "");
    a.game.expiresAtMs = j.value("game_token_expires_at", int64_t{0});
    a.game.obtainedAtMs = j.value("game_token_obtained_at", int64_t{0});
    if (auto k = j.find("chat_key"); k != j.end() && k->is_object()) {
      auto priv = Unbase64(k->at("private_pkcs8").get<std::string>());
      auto pub = Unbase64(k->at("public_spki").get<std::string>());
      auto sig = Unbase64(k->at("signature_v2").get<std::string>());
      if (!priv || !pub || !sig) return bad("chat key");
      a.key.privatePkcs8 = std::move(*priv);
      a.key.publicSpki = std::move(*pub);
      a.key.signatureV2 = std::move(*sig);
      a.key.expiresAtMs = k->at("expires_at").get<int64_t>();
      a.key.refreshedAfterMs = k->at("refreshed_after").get<int64_t>();
    }
    if (a.refreshToken.empty() || a.profile.id.empty() || a.profile.name.empty()) return bad("empty fields");
    return a;
  } catch (const json::exception&) {
    return bad("missing fields");
  }
}

base::Error SaveAccount(const std::string& path, const Account& a) {
  json j = {{"version", 1},
            {"profile", {{"id", a.profile.id}, {"name", a.profile.name}}},
            {"refresh_token", a.refreshToken},
            {"game_token", a.game.token},
            {"game_token_expires_at", a.game.expiresAtMs},
            {"game_token_obtained_at", a.game.obtainedAtMs}};
  if (!a.key.privatePkcs8.empty()) {
    j["chat_key"] = {{"private_pkcs8", Base64(a.key.privatePkcs8)},
                     {"public_spki", Base64(a.key.publicSpki)},
                     {"signature_v2", Base64(a.key.signatureV2)},
                     {"expires_at", a.key.expiresAtMs},
                     {"refreshed_after", a.key.refreshedAfterMs}};
  }
  const std::string text = j.dump(2) + "\n";
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error(sysErr("cannot create", tmp));
  base::Error err;
  // The mode does not depend on the umask, nor on a file left by an earlier run.
  if (::fchmod(fd, 0600) != 0) err = base::Error(sysErr("cannot set the mode of", tmp));
  if (err.ok()) err = writeAll(fd, text, tmp);
  if (err.ok() && ::fsync(fd) != 0) err = base::Error(sysErr("cannot sync", tmp));
  if (::close(fd) != 0 && err.ok()) err = base::Error(sysErr("cannot close", tmp));
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::Error(sysErr("cannot rename onto", path));
  if (!err.ok()) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (int dir = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace account
