// Release signing with the minisign tool itself (a real peer): a key pair
// made without a password, and .minisig texts for any bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallowmere::test {

class SigningKey {
 public:
  // Makes the key pair in `dir` (which must exist); ok() tells whether the
  // tool succeeded.
  explicit SigningKey(const std::filesystem::path& dir);
  bool ok() const { return ok_; }
  // The whole .pub file.
  std::string public_key() const;

  // The .minisig text for the bytes, with the given trusted comment; the
  // legacy form when `legacy`, else the prehashed one. Empty on failure.
  std::string sign(std::string_view bytes, std::string_view trusted, bool legacy) const;

 private:
  std::filesystem::path pub() const { return dir_ / "key.pub"; }
  std::filesystem::path sec() const { return dir_ / "key.sec"; }
  std::filesystem::path dir_;
  bool ok_ = false;
  mutable int counter_ = 0;
};

}  // namespace tallowmere::test
