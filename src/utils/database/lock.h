// The service's presence, made known on the machine: for its whole life the
// service holds a lock on a file beside its database (the database's own
// path + ".lock"), so that a tool run in the same place can tell that it
// runs without disturbing it. The lock is an open-file-description lock: it
// belongs to the open file, ends with the process however it ends, and can
// be asked about without taking it.
#pragma once

#include <string>

#include <sqlite3.h>

#include "base/error.h"
#include "base/result.h"

namespace utils::database {

// The lock file of the database a connection has open ("main"): its full
// path + ".lock"; empty for an in-memory or temporary database.
std::string LockPathOf(sqlite3* c);

// A lock held until the object goes.
class ServiceLock {
 public:
  ServiceLock() = default;
  ServiceLock(ServiceLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  ServiceLock& operator=(ServiceLock&& o) noexcept;
  ~ServiceLock();

  // Takes the lock on `path`, creating the file. Held by another process:
  // an error of kind kLockHeld.
  static base::Result<ServiceLock> Take(const std::string& path);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

inline constexpr base::Kind kLockHeld{"the lock is held"};

// Whether a process holds the lock on `path` (a missing file: nobody).
// Only asks; never takes it.
base::Result<bool> LockHeld(const std::string& path);

}  // namespace utils::database
