/*
 * Calls the minisign command line tool through the shell and reads back the files it writes. The
 * constructor makes the key pair that public_key() and sign() then rely on, so ok() should be
 * checked first.
 */
#include "support/release_signing.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "util/fs.h"

namespace tallowmere::test {

namespace {

std::string read_or_empty(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  return text ? *text : std::string();
}

}  // namespace

SigningKey::SigningKey(const std::filesystem::path& dir) : dir_(dir) {
  const std::string command =
      fmt::format("minisign -G -W -p '{}' -s '{}' > /dev/null 2>&1", pub().string(), sec().string());
  ok_ = std::system(command.c_str()) == 0;
}

std::string SigningKey::public_key() const { return read_or_empty(pub()); }

std::string SigningKey::sign(std::string_view bytes, std::string_view trusted, bool legacy) const {
  // Each call writes files of its own, payload-0 with payload-0.minisig, then payload-1, so
  // earlier ones stay as they were.
  const std::filesystem::path file = dir_ / fmt::format("payload-{}", counter_++);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the tool reads it.
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string command =
      fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}.minisig' -t '{}' > /dev/null 2>&1", legacy ? "-l" : "",
                  sec().string(), file.string(), file.string(), trusted);
  if (std::system(command.c_str()) != 0) return {};
  return read_or_empty(file.string() + ".minisig");
}

}  // namespace tallowmere::test
