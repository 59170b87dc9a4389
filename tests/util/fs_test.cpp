/*
 * Exercises the filesystem helpers against the real kernel, with real modes, symlinks, named pipes
 * and a writer process that gets killed. Files are created inside temporary folders, and
 * environment variables are changed through a scoped helper that puts them back when the test
 * ends. The private-folder tests share a fixture that redirects the runtime directory and works
 * out in advance which path the code should choose. Many assertions spell out error texts, so
 * rewording a message in the helpers breaks tests here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/named_pipe.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace fs = tallowmere::fs;
namespace stdfs = std::filesystem;
using tallowmere::test::TempDir;

namespace {

// Sets or unsets environment variables for one test and restores them.
class ScopedEnv {
 public:
  // A nullopt removes the variable, while an empty string leaves it set but empty. The old value
  // is recorded on the first call for a name only, so a test that overrides what the fixture's
  // SetUp set still ends with the value from before SetUp.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The old value is copied into a string before setenv runs, because the pointer from getenv
      // may stop being valid once the environment changes.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An inner nullopt means the variable did not exist before, so the destructor must unset it
  // instead of leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// lstat reports on a symlink itself, not on what it points to. The mask drops the file type bits:
// 0100644 becomes 0644. If lstat fails, the zeroed struct yields mode 0 and the test is already
// marked as failed.
mode_t mode_of(const stdfs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A failed read is recorded as a test failure and then yields an empty string, so the caller
// carries on instead of reading through an error.
std::string read(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path << ": " << (bytes ? "" : bytes.error().message);
  return bytes.value_or("");
}

TEST(Folders, RoamingFolderFollowsXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    std::string roaming;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data"},
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {"relative/path", "/home/u", "/home/u/.local/share"},  // XDG: relative values are ignored
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each case has its variables restored before the next one sets its
    // own.
    ScopedEnv env;
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("HOME", c.home);
    EXPECT_EQ(fs::roaming_dir(), stdfs::path(c.roaming)) << c.data_home.value_or("<unset>");
    // Without a base folder the derived paths must be empty too. Joining onto an empty base would
    // give the relative path "com.tallowmere", which would land in whatever the working directory
    // happens to be.
    if (c.roaming.empty()) {
      EXPECT_TRUE(fs::app_dir().empty());
      EXPECT_TRUE(fs::data_dir().empty());
    } else {
      EXPECT_EQ(fs::app_dir(), stdfs::path(c.roaming) / "ai.tallowmere.app");
      EXPECT_EQ(fs::data_dir(), stdfs::path(c.roaming) / "com.tallowmere");
    }
  }
}

TEST(Folders, EnsureDirCreatesParentsPrivatelyAndAcceptsExisting) {
  TempDir temp;
  const auto leaf = temp / "a" / "b" / "c";
  ASSERT_TRUE(fs::ensure_dir(leaf).has_value());
  EXPECT_TRUE(stdfs::is_directory(leaf));
  // The outermost new parent is checked as well as the leaf, since a parent made with a wider mode
  // would go unnoticed if only the last folder were looked at.
  EXPECT_EQ(mode_of(temp / "a"), 0700u);
  EXPECT_EQ(mode_of(leaf), 0700u);
  EXPECT_TRUE(fs::ensure_dir(leaf).has_value());

  // A regular file in the middle of the path cannot be entered, so creating "sub" below it must
  // fail with the system's text for ENOTDIR.
  ASSERT_TRUE(fs::atomic_write(temp / "file", "x").has_value());
  auto blocked = fs::ensure_dir(temp / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find("Not a directory"), std::string::npos) << blocked.error();
}

// Points the runtime directory at a fresh folder and computes the expected path, for example
// "tallowmere-1000" for effective user 1000, without creating it. Since env_ is declared after
// temp_, it is destroyed first and the variable stops naming the folder before temp_ goes.
class PrivateTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_RUNTIME_DIR", temp_.path().string());
    expected_ = temp_ / ("tallowmere-" + std::to_string(::geteuid()));
  }
  TempDir temp_;
  ScopedEnv env_;
  stdfs::path expected_;
};

TEST_F(PrivateTempDir, CreatedWithMode0700AndReused) {
  const mode_t old_umask = ::umask(0277);  // would leave 0500 without the explicit chmod
  auto dir = fs::private_temp_dir();
  ::umask(old_umask);
  // The umask belongs to the whole process, so it is restored before this first ASSERT. A failing
  // ASSERT returns from the test at once and would otherwise leave the odd mask to later tests.
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, expected_);
  EXPECT_EQ(mode_of(*dir), 0700u);
  // The second call finds the folder already there and must accept it, because its owner and mode
  // are right.
  auto again = fs::private_temp_dir();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, expected_);
}

// Removes the variable SetUp provided, so expected_ does not apply here and only the parent folder
// is compared.
TEST_F(PrivateTempDir, BaseFallsBackFromRuntimeDirToTmpdir) {
  env_.set("XDG_RUNTIME_DIR", std::nullopt);
  TempDir other;
  env_.set("TMPDIR", other.path().string());
  auto dir = fs::private_temp_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(dir->parent_path(), other.path());
}

TEST_F(PrivateTempDir, RefusesWhatIsNotOurPrivateFolder) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> plant;
    const char* error_part;
  };
  TempDir elsewhere;
  // chmod follows mkdir because mkdir's mode is narrowed by the umask: under 0077 a request for
  // 0755 would create 0700, and the case would test nothing. The symlink case shows that the name
  // itself is judged, not the folder behind it.
  const Case cases[] = {
      {"wide mode", [](const stdfs::path& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0755); }, "has mode 0755"},
      {"group bit", [](const stdfs::path& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0710); }, "has mode 0710"},
      {"symlink to a private folder",
       [&](const stdfs::path& p) { stdfs::create_directory_symlink(elsewhere.path(), p); }, "symbolic link"},
      {"plain file", [](const stdfs::path& p) { (void)fs::atomic_write(p, "x"); }, "not a folder"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case planted. On a symlink remove_all deletes the link and does not
    // follow it, so the folder "elsewhere" survives.
    stdfs::remove_all(expected_);
    c.plant(expected_);
    auto dir = fs::private_temp_dir();
    ASSERT_FALSE(dir.has_value()) << c.name;
    EXPECT_NE(dir.error().find(c.error_part), std::string::npos) << c.name << ": " << dir.error();
  }
}

TEST_F(PrivateTempDir, RefusesAFolderOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  // Mode 0700 is already acceptable, which leaves the owner as the only reason to refuse.
  ASSERT_EQ(::mkdir(expected_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(expected_.c_str(), 65534, 65534), 0);
  auto dir = fs::private_temp_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().find("belongs to another user"), std::string::npos) << dir.error();
}

// The suffix goes after the full name instead of replacing the extension, so x.json and x.bin get
// different temporary names. Staying in the same folder matters because rename cannot move a file
// between filesystems.
TEST(AtomicWrite, TemporarySiblingAppendsTmp) {
  EXPECT_EQ(fs::temp_sibling("/a/name.json"), stdfs::path("/a/name.json.tmp"));
  EXPECT_EQ(fs::temp_sibling("/a/secrets.bin"), stdfs::path("/a/secrets.bin.tmp"));
  EXPECT_EQ(fs::temp_sibling("noext"), stdfs::path("noext.tmp"));
}

TEST(AtomicWrite, WritesContentWithExactModeAndLeavesNoTemporary) {
  TempDir temp;
  const auto target = temp / "x.json";
  // Under this umask a mode passed only at creation would come out as 0600, since 0644 & ~0077 is
  // 0600.
  const mode_t old_umask = ::umask(0077);
  auto first = fs::atomic_write(target, "first", 0644);
  ::umask(old_umask);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);  // the umask does not narrow the asked mode

  // A leftover temporary file from a crash (with a wide mode) is neither kept nor trusted.
  ASSERT_TRUE(fs::atomic_write(fs::temp_sibling(target), "stale", 0666).has_value());
  // The content is 196613 bytes, several 64 KiB blocks plus an odd tail, so a short write or a
  // lost remainder would show. No mode is passed, and the result must be 0600 although the old
  // target had 0644 and the leftover was written with 0666.
  ASSERT_TRUE(fs::atomic_write(target, std::string(3 * 65536 + 5, 'z')).has_value());
  EXPECT_EQ(read(target), std::string(3 * 65536 + 5, 'z'));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(stdfs::exists(fs::temp_sibling(target)));

  // Empty content is a valid write that empties the file, not a request to do nothing.
  ASSERT_TRUE(fs::atomic_write(target, "").has_value());
  EXPECT_EQ(read(target), "");
}

TEST(AtomicWrite, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir temp;
  const auto outside = temp / "outside";
  ASSERT_TRUE(fs::atomic_write(outside, "keep").has_value());
  const auto target = temp / "x.json";
  stdfs::create_symlink(outside, target);
  // Both names lead to the same outside file. Opening the temporary name through its link would
  // overwrite "keep", whereas rename replaces the link at the target name without following it.
  stdfs::create_symlink(outside, fs::temp_sibling(target));
  ASSERT_TRUE(fs::atomic_write(target, "new").has_value());
  EXPECT_EQ(read(outside), "keep");
  EXPECT_FALSE(stdfs::is_symlink(target));
  EXPECT_EQ(read(target), "new");
}

TEST(AtomicWrite, RenameFailureFollowsTheChosenFallback) {
  TempDir temp;
  const auto target = temp / "queue.json";
  ASSERT_TRUE(fs::atomic_write(target, "old").has_value());
  {
    // Rename fails with EACCES while this object lives. The enclosing braces end it before the
    // last write, which has to succeed in the normal way.
    fs::testing::ScopedRenameFailure failing(EACCES);
    // With Fail, the old content stays, the temporary file is removed and the error names the
    // temporary path, which is the source of the rename.
    auto failed = fs::atomic_write(target, "new", 0600, fs::RenameFallback::Fail);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "rename " + fs::temp_sibling(target).string() + ": Permission denied");
    EXPECT_EQ(read(target), "old");
    EXPECT_FALSE(stdfs::exists(fs::temp_sibling(target)));

    // WriteDirect gives up atomic replacement and still gets the new content into the target.
    auto direct = fs::atomic_write(target, "new", 0600, fs::RenameFallback::WriteDirect);
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(stdfs::exists(fs::temp_sibling(target)));
  }
  ASSERT_TRUE(fs::atomic_write(target, "after").has_value());
  EXPECT_EQ(read(target), "after");
}

TEST(AtomicWrite, FailuresNameTheStepAndKeepTheTarget) {
  TempDir temp;
  // The parent folder is not created on demand. The first step to fail is opening the temporary
  // file, so the error names x.json.tmp and not x.json.
  auto missing_folder = fs::atomic_write(temp / "nope" / "x.json", "data");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error(),
            "open " + (temp / "nope" / "x.json.tmp").string() + ": No such file or directory");

  // The target is a folder: the rename fails, the folder is untouched and
  // the direct fallback cannot write either.
  const auto folder = temp / "folder";
  stdfs::create_directory(folder);
  // The temporary file folder.tmp can be created beside the folder, so the failure comes only at
  // the rename, and the temporary file must be cleaned up under either fallback.
  for (auto fallback : {fs::RenameFallback::Fail, fs::RenameFallback::WriteDirect}) {
    auto result = fs::atomic_write(folder, "data", 0600, fallback);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(stdfs::is_directory(folder));
    EXPECT_FALSE(stdfs::exists(fs::temp_sibling(folder)));
  }
}

TEST(ReadFile, ReportsMissingSeparatelyFromOtherErrors) {
  TempDir temp;
  auto missing = fs::read_file(temp / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  auto folder = fs::read_file(temp.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(folder.error().missing);
  EXPECT_EQ(folder.error().message, "Is a directory");

  // The explicit length keeps the bytes after the NUL, where a plain literal would stop at "a".
  // The four bytes must come back unchanged, which rules out any treatment as text.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(fs::atomic_write(temp / "bin", binary).has_value());
  EXPECT_EQ(read(temp / "bin"), binary);
}

// Whatever sits where a data file belongs, reading it answers at once:
// a named pipe without a writer would otherwise hold the reader for good.
TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir temp;
  ASSERT_TRUE(tallowmere::test::make_named_pipe(temp / "pipe"));
  ASSERT_TRUE(fs::atomic_write(temp / "file", "data").has_value());
  stdfs::create_symlink(temp / "pipe", temp / "link-to-pipe");
  stdfs::create_symlink(temp / "file", temp / "link-to-file");
  struct Case {
    stdfs::path path;
    std::optional<std::string> content;  // none: refused with the message
    std::string message;
  };
  // A symlink is judged by what it leads to: the link to a regular file is read, the link to a
  // pipe is refused.
  const Case cases[] = {
      {temp / "pipe", std::nullopt, "not a regular file"},
      {temp / "link-to-pipe", std::nullopt, "not a regular file"},
      {"/dev/null", std::nullopt, "not a regular file"},
      {temp.path(), std::nullopt, "Is a directory"},
      {temp / "link-to-file", "data", ""},
  };
  for (const auto& c : cases) {
    // Starts out holding a value, so a refusal case cannot pass unless the read really ran and
    // stored an error.
    std::expected<std::string, fs::ReadError> got = std::string();
    const bool returned = tallowmere::test::returns_without_a_writer(temp / "pipe", [&] { got = fs::read_file(c.path); });
    EXPECT_TRUE(returned) << c.path;
    if (c.content) {
      EXPECT_EQ(got.value_or("<refused>"), *c.content) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message, c.message) << c.path;
      EXPECT_FALSE(got.error().missing) << c.path;
    }
  }
}

// A pipe left at the temporary name, read by someone or not, is replaced:
// the write neither waits for a reader nor pours the content into the pipe.
TEST(AtomicWrite, ReplacesANamedPipeAtTheTemporaryName) {
  TempDir temp;
  const auto target = temp / "x.json";
  ASSERT_TRUE(tallowmere::test::make_named_pipe(fs::temp_sibling(target)));
  std::expected<void, std::string> written;
  // Opening a pipe for writing normally waits until a reader appears, so a write that opened the
  // leftover pipe would hang here.
  EXPECT_TRUE(tallowmere::test::returns_without_a_writer(fs::temp_sibling(target),
                                                         [&] { written = fs::atomic_write(target, "new"); }));
  ASSERT_TRUE(written.has_value()) << written.error();
  // symlink_status looks at the target name itself. Had the pipe been reused and renamed, the
  // target would now be a pipe.
  ASSERT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(target)));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
}

// A process killed at any moment while rewriting a file leaves the file
// whole: either the old or the new content, never a mix or a truncation.
TEST(AtomicWrite, KilledWriterLeavesOneWholeContent) {
  TempDir temp;
  const auto target = temp / "state.json";
  // Each content is 1 MiB of a single letter, so a truncated or mixed file equals neither string,
  // and a write lasts long enough to be interrupted.
  const std::string contents[2] = {std::string(1 << 20, 'A'), std::string(1 << 20, 'B')};
  ASSERT_TRUE(fs::atomic_write(target, contents[0]).has_value());

  // The fixed seed repeats the same write counts and spin lengths on each run, though the exact
  // moment of the kill still depends on scheduling.
  std::mt19937 random(20261217);
  for (int round = 0; round < 20; ++round) {
    // Carries one byte from the child to the parent for each finished write.
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (unsigned i = 1;; ++i) {
        // The child leaves through _exit, since returning would run the destructors and the
        // remaining tests in a second copy of the process.
        if (!fs::atomic_write(target, contents[i % 2])) ::_exit(3);
        char done = 'w';
        if (::write(progress[1], &done, 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    // Let the child finish a random number of writes, then kill it after a
    // random amount of extra work, somewhere inside a later write.
    const int writes = 1 + static_cast<int>(random() % 3);
    // Because the parent has closed its own write end, read returns 0 if the child dies early
    // instead of waiting forever.
    for (int i = 0; i < writes; ++i) {
      char byte = 0;
      ASSERT_EQ(::read(progress[0], &byte, 1), 1) << "writer stopped early in round " << round;
    }
    // volatile keeps the compiler from removing the delay loop.
    volatile unsigned spin = 0;
    const unsigned spins = random() % 2'000'000;
    for (unsigned i = 0; i < spins; ++i) spin = spin + 1;
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child makes sure that no write is still running when the file is read. A
    // temporary file it left behind is for the next round's write to deal with.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    const std::string now = read(target);
    EXPECT_TRUE(now == contents[0] || now == contents[1])
        << "round " << round << ": " << now.size() << " bytes, not one of the two contents";
  }
}

}  // namespace
