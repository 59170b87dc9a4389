#include "util/fs.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tallowmere::fs {

namespace {

// Set by testing::ScopedRenameFailure: every rename fails with this errno.
int g_forced_rename_error = 0;

std::string os_error(int error_number) { return std::strerror(error_number); }

std::string step_error(std::string_view step, const stdfs::path& path, int error_number) {
  return fmt::format("{} {}: {}", step, path.string(), os_error(error_number));
}

// A non-empty environment value, else nothing.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// Writers of one target share its temporary name, so they take one of these
// locks, picked by the target's path, for the whole write.
std::mutex& lock_for(const stdfs::path& target) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(target.string()) % locks.size()];
}

int open_for_write(const stdfs::path& path, mode_t mode) {
  // Non-blocking, so that a named pipe at the path fails at once (ENXIO when
  // nothing reads it) instead of waiting for a reader.
  const int flags = O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0 && (errno == ELOOP || errno == ENXIO)) {
    // A symbolic link or a pipe left where our file belongs: replace it
    // rather than write through it, and rather than fail every write from
    // now on.
    if (::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags | O_EXCL, mode);
  }
  if (fd < 0) return fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    // A pipe somebody reads, or a device: never ours to write into.
    ::close(fd);
    if (::unlink(path.c_str()) != 0) return -1;
    fd = ::open(path.c_str(), flags | O_EXCL, mode);
    if (fd < 0) return fd;
  }
  // Regular files ignore the flag; clearing it keeps later writes plain.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Creates or truncates `path`, writes the bytes with the exact `mode` (the
// umask and the mode of an older file do not apply) and fsyncs it.
std::expected<void, WriteFailure> write_whole_file(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  int fd = open_for_write(path, mode);
  if (fd < 0) return std::unexpected(WriteFailure{"open", path, errno});
  int error = 0;
  std::string_view step;
  // The mode is set before the first byte: a file that existed keeps its
  // old mode on open, and the umask may have taken bits away.
  if (::fchmod(fd, mode) != 0) {
    error = errno;
    step = "chmod";
  } else if ((error = write_all(fd, bytes)) != 0) {
    step = "write";
  } else if ((error = fsync_retrying(fd)) != 0) {
    step = "fsync";
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) {
    error = errno;
    step = "close";
  }
  if (error != 0) return std::unexpected(WriteFailure{std::string(step), path, error});
  return {};
}

void fsync_folder(const stdfs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems cannot sync a folder; the rename has been made either
  // way, so there is nothing better to do than to carry on.
  (void)fsync_retrying(fd);
  ::close(fd);
}

int rename_file(const stdfs::path& from, const stdfs::path& to) {
  if (g_forced_rename_error != 0) return g_forced_rename_error;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

stdfs::path roaming_dir() {
  if (const char* data_home = env_value("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/') {
    return stdfs::path(data_home);
  }
  if (const char* home = env_value("HOME"); home != nullptr && home[0] == '/') {
    return stdfs::path(home) / ".local" / "share";
  }
  return {};
}

stdfs::path app_dir() {
  auto roaming = roaming_dir();
  return roaming.empty() ? roaming : roaming / "ai.tallowmere.app";
}

stdfs::path data_dir() {
  auto roaming = roaming_dir();
  return roaming.empty() ? roaming : roaming / "com.tallowmere";
}

std::expected<stdfs::path, std::string> private_temp_dir() {
  const char* base = env_value("XDG_RUNTIME_DIR");
  if (base == nullptr) base = env_value("TMPDIR");
  if (base == nullptr) base = "/tmp";
  const uid_t uid = ::geteuid();
  stdfs::path dir = stdfs::path(base) / fmt::format("tallowmere-{}", uid);

  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder must be exactly 0700.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(step_error("chmod", dir, errno));
  } else if (errno != EEXIST) {
    return std::unexpected(step_error("create folder", dir, errno));
  }

  // Whatever is there now must be our own private folder: a link, another
  // owner or wider permissions could let someone else read or plant files.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(step_error("stat", dir, errno));
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(fmt::format("private temp folder {} is a symbolic link", dir.string()));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(fmt::format("private temp folder {} is not a folder", dir.string()));
  }
  if (info.st_uid != uid) {
    return std::unexpected(fmt::format("private temp folder {} belongs to another user", dir.string()));
  }
  if ((info.st_mode & 07777) != 0700) {
    return std::unexpected(
        fmt::format("private temp folder {} has mode {:04o}, not 0700", dir.string(), info.st_mode & 07777));
  }
  return dir;
}

std::expected<void, std::string> ensure_dir(const stdfs::path& dir) {
  if (dir.empty()) return std::unexpected(std::string("create folder: empty path"));
  // Mostly the folder is there already: one look instead of a creation
  // attempt for every folder on the way down.
  if (struct stat existing {}; ::stat(dir.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  stdfs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int error = errno;
    if (error != EEXIST) return std::unexpected(step_error("create folder", current, error));
    struct stat info {};
    if (::stat(current.c_str(), &info) != 0) return std::unexpected(step_error("create folder", current, errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(step_error("create folder", current, ENOTDIR));
  }
  return {};
}

stdfs::path temp_sibling(const stdfs::path& target) {
  stdfs::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

std::string WriteFailure::text() const { return step_error(step, path, error_number); }

std::expected<void, WriteFailure> atomic_write_steps(const stdfs::path& target, std::string_view bytes, mode_t mode,
                                                     RenameFallback fallback) {
  std::lock_guard lock(lock_for(target));
  const stdfs::path tmp = temp_sibling(target);

  if (auto written = write_whole_file(tmp, bytes, mode); !written) {
    ::unlink(tmp.c_str());
    return written;
  }

  if (int error = rename_file(tmp, target); error != 0) {
    if (fallback == RenameFallback::Fail) {
      ::unlink(tmp.c_str());
      return std::unexpected(WriteFailure{"rename", tmp, error});
    }
    auto direct = write_whole_file(target, bytes, mode);
    ::unlink(tmp.c_str());
    return direct;
  }

  fsync_folder(target.parent_path());
  return {};
}

std::expected<void, std::string> atomic_write(const stdfs::path& target, std::string_view bytes, mode_t mode,
                                              RenameFallback fallback) {
  auto written = atomic_write_steps(target, bytes, mode, fallback);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<int, ReadError> open_regular_file_at(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(ReadError{os_error(error), error == ENOENT});
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(ReadError{os_error(error), false});
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError{S_ISDIR(info.st_mode) ? os_error(EISDIR) : "not a regular file", false});
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<int, ReadError> open_regular_file(const stdfs::path& path) {
  return open_regular_file_at(AT_FDCWD, path.c_str());
}

std::expected<std::string, ReadError> read_file(const stdfs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  std::string out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(ReadError{os_error(error), false});
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

namespace testing {
ScopedRenameFailure::ScopedRenameFailure(int error_number) { g_forced_rename_error = error_number; }
ScopedRenameFailure::~ScopedRenameFailure() { g_forced_rename_error = 0; }
}  // namespace testing

}  // namespace tallowmere::fs
