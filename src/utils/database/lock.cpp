#include "utils/database/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace utils::database {
namespace {

struct flock wholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;  // to the end, however long the file grows
  return l;
}

}  // namespace

std::string LockPathOf(sqlite3* c) {
  const char* f = c ? sqlite3_db_filename(c, "main") : nullptr;
  if (f == nullptr || *f == '\0') return {};
  return std::string(f) + ".lock";
}

ServiceLock& ServiceLock::operator=(ServiceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

ServiceLock::~ServiceLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<ServiceLock> ServiceLock::Take(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::errorf("cannot open the lock file {}: {}", path, std::strerror(errno));
  struct flock l = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) {
      return base::Error(fmt::format("{} is locked: another craftgram service uses this database", path), &kLockHeld);
    }
    return base::errorf("cannot lock {}: {}", path, std::strerror(e));
  }
  ServiceLock out;
  out.fd_ = fd;
  out.path_ = path;
  return out;
}

base::Result<bool> LockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return base::errorf("cannot open the lock file {}: {}", path, std::strerror(errno));
  }
  struct flock l = wholeFile(F_WRLCK);
  const int rc = ::fcntl(fd, F_OFD_GETLK, &l);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return base::errorf("cannot ask about the lock on {}: {}", path, std::strerror(e));
  return l.l_type != F_UNLCK;
}

}  // namespace utils::database
