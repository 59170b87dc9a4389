// The program's folders and its one way of writing files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tallowmere::fs {

namespace stdfs = std::filesystem;

// The roaming application-data folder: $XDG_DATA_HOME, else ~/.local/share.
// Empty when neither can be resolved.
stdfs::path roaming_dir();
// <roaming>/ai.tallowmere.app and <roaming>/com.tallowmere (not created).
stdfs::path app_dir();
stdfs::path data_dir();
// A private per-user temporary folder (mode 0700, owned by us), under
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, named "tallowmere-<uid>";
// created on first use, refused if it exists with another owner or mode.
std::expected<stdfs::path, std::string> private_temp_dir();

// Creates a folder and its parents (mode 0700 for the ones it creates).
std::expected<void, std::string> ensure_dir(const stdfs::path& dir);

// "<name>.tmp": the temporary sibling used by atomic_write.
stdfs::path temp_sibling(const stdfs::path& target);

enum class RenameFallback {
  Fail,         // a failed rename fails the write; the temporary file is removed
  WriteDirect,  // a failed rename writes the target directly, then removes the temporary file
};

// A failed step of atomic_write: "open", "chmod", "write", "fsync",
// "close" or "rename", the path it worked on and the OS error.
struct WriteFailure {
  std::string step;
  stdfs::path path;
  int error_number = 0;
  // "write /a/x.tmp: No space left on device"
  std::string text() const;
};

// Writes bytes to "<target>.tmp", created with mode `mode` (never widened by
// an older file's mode), fsyncs it, renames it over the target and fsyncs
// the folder, so a crash or a full disk leaves either the old or the whole
// new content, never a part. A failed write removes its temporary file. A
// named pipe or other special file left at the temporary name is replaced,
// never opened. The folder must exist. Writers of the same target inside
// this process are serialised, so they never share a half-written
// temporary file. The error text is WriteFailure::text().
std::expected<void, std::string> atomic_write(const stdfs::path& target, std::string_view bytes,
                                              mode_t mode = 0600,
                                              RenameFallback fallback = RenameFallback::Fail);
// The same write, failing with the step for callers whose error texts are
// their own.
std::expected<void, WriteFailure> atomic_write_steps(const stdfs::path& target, std::string_view bytes,
                                                     mode_t mode = 0600,
                                                     RenameFallback fallback = RenameFallback::Fail);

// Writes every byte to an open file descriptor, going on after short and
// interrupted writes. Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes);

// Reads a whole file. Error text: the OS error's text; a missing file is
// reported with errno ENOENT in `missing`.
struct ReadError {
  std::string message;
  bool missing = false;
};
// Opens an existing regular file for reading without ever blocking: a named
// pipe where a data file belongs would otherwise hang the caller in open or
// read for good, and a device could stream without end. Anything that is
// not a regular file (after following links) is refused with the message
// "not a regular file". The descriptor is blocking again once it is known
// to be a file, and closes on exec. The "_at" form opens `name` relative to
// an open folder.
std::expected<int, ReadError> open_regular_file(const stdfs::path& path);
std::expected<int, ReadError> open_regular_file_at(int folder, const char* name);
// Reads a whole regular file, opened with open_regular_file.
std::expected<std::string, ReadError> read_file(const stdfs::path& path);

namespace testing {
// Makes every rename of atomic_write fail with `error_number` while it
// lives, so that the fallbacks can be exercised. Not thread safe; tests only.
class ScopedRenameFailure {
 public:
  explicit ScopedRenameFailure(int error_number);
  ~ScopedRenameFailure();
  ScopedRenameFailure(const ScopedRenameFailure&) = delete;
  ScopedRenameFailure& operator=(const ScopedRenameFailure&) = delete;
};
}  // namespace testing

}  // namespace tallowmere::fs
