// Stands in for a new build in the restart tests: says how it was started
// (its version, arguments and any descriptor beyond the standard three it
// inherited), then echoes each input line until the input ends.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view k_version = "9.9.9";

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Descriptors open in this process besides 0, 1, 2 and the one reading
// the folder.
std::vector<int> inherited_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line = "{\"probe\":\"started\",\"version\":" + quoted(k_version) + ",\"args\":[";
  for (int i = 0; i < argc; ++i) line += (i ? "," : "") + quoted(argv[i]);
  line += "],\"fds\":[";
  const auto fds = inherited_descriptors();
  for (std::size_t i = 0; i < fds.size(); ++i) line += (i ? "," : "") + std::to_string(fds[i]);
  line += "]}";
  std::cout << line << std::endl;

  std::string input;
  while (std::getline(std::cin, input)) std::cout << "{\"probe\":\"echo\",\"line\":" << quoted(input) << "}" << std::endl;
  return 0;
}
