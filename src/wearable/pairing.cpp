/*
 * Keeps the remembered wearable in a small JSON file and moves an older copy to its present place.
 * Loading goes through deserialize_pairing, and a missing, unreadable or malformed file ends as an
 * empty Pairing, so callers need only test the id. Writing and deleting return no result; the
 * migration therefore looks at the disk before it removes the old copy.
 */
#include "wearable/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace tallowmere::wearable {

namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view k_target = "omi";

// The outer optional tells whether the type is acceptable, the inner one holds the value: null
// gives an engaged outer with an empty inner, "abc" gives both engaged, and 5 gives nullopt.
std::optional<std::optional<std::string>> text_or_null(const json::Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return std::nullopt;
}

// The legacy file's bytes, only when it is a regular file of ours (a link
// planted in a shared temporary folder must not make us read elsewhere).
std::optional<std::string> read_own_regular_file(const stdfs::path& path) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // The checks use the open descriptor, so they describe the very file that is read, even if the
  // path is replaced meanwhile. The size must be below 1 MiB (1,048,576 bytes).
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size < (1 << 20)) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        bytes.clear();
        break;
      }
      if (n == 0) {
        // The text is set only at end of file, so a read error halfway yields nullopt, never a
        // partial text.
        text = std::move(bytes);
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<Pairing, std::string> deserialize_pairing(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected("not JSON");
  Pairing pairing;
  if (value->is_object()) {
    for (const char* key : {"id", "name"}) {
      if (!value->contains(key)) continue;
      auto field = text_or_null((*value)[key]);
      if (!field) return std::unexpected(fmt::format("`{}` is neither text nor null", key));
      (std::string_view(key) == "id" ? pairing.id : pairing.name) = *field;
    }
    return pairing;
  }
  if (value->is_array() && value->size() == 2) {
    auto id = text_or_null((*value)[0]);
    auto name = text_or_null((*value)[1]);
    if (!id || !name) return std::unexpected("array elements are neither text nor null");
    pairing.id = *id;
    pairing.name = *name;
    return pairing;
  }
  return std::unexpected("neither an object nor a pair");
}

std::string serialize_pairing(const Pairing& pairing) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = pairing.id ? json::OrderedJson(*pairing.id) : json::OrderedJson(nullptr);
  out["name"] = pairing.name ? json::OrderedJson(*pairing.name) : json::OrderedJson(nullptr);
  return json::dump(out);
}

stdfs::path pairing_file_path() {
  const stdfs::path data = fs::data_dir();
  if (data.empty()) return {};
  return data / "omi" / k_pairing_file;
}

Pairing load_pairing(const stdfs::path& path) {
  if (path.empty()) return {};
  auto text = fs::read_file(path);
  if (!text) return {};
  return deserialize_pairing(*text).value_or(Pairing{});
}

Pairing load_pairing() { return load_pairing(pairing_file_path()); }

void persist_pairing(const stdfs::path& path, const Pairing& pairing) {
  if (path.empty()) return;
  if (auto made = fs::ensure_dir(path.parent_path()); !made) {
    log::warn(k_target, "pairing persist: write failed", {{"error", made.error()}});
    return;
  }
  if (auto written = fs::atomic_write(path, serialize_pairing(pairing)); !written) {
    log::warn(k_target, "pairing persist: write failed", {{"error", written.error()}});
  }
}

void forget_pairing(const stdfs::path& path) {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing; a file already gone is no error.
  if (!path.empty()) stdfs::remove(path, ec);
}

void migrate_legacy_pairing(const stdfs::path& legacy, const stdfs::path& current) {
  std::error_code ec;
  if (legacy.empty() || current.empty()) return;
  // A pairing already at the new place wins, and the legacy file is then left untouched.
  if (stdfs::exists(current, ec)) return;
  if (stdfs::weakly_canonical(legacy, ec) == stdfs::weakly_canonical(current, ec)) return;
  auto text = read_own_regular_file(legacy);
  if (!text) return;
  auto pairing = deserialize_pairing(*text);
  if (!pairing) return;
  if (!pairing->id) {
    stdfs::remove(legacy, ec);
    return;
  }
  persist_pairing(current, *pairing);
  // persist_pairing only logs a failure, so the file's presence is the proof that it was written.
  // Deleting the legacy copy without this test could lose the pairing.
  if (stdfs::exists(current, ec)) {
    stdfs::remove(legacy, ec);
    log::info(k_target, "migrated Omi pairing from temp dir to roaming profile");
  }
}

}  // namespace tallowmere::wearable
