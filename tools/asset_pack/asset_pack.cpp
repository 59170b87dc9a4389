// Build-time host tool: compresses every file of the web UI with Brotli and
// writes a C++ source holding the table the program serves its pages from.
//
//   tallowmere_asset_pack OUTPUT.cpp ROOT FILE...
//
// FILE paths are relative to ROOT; each becomes the asset "/<FILE>". The
// table is sorted by path so the program can look an asset up by binary
// search. Any failure exits with status 1 and a message on stderr, and no
// output file is left behind.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace {

struct Entry {
  std::string path;
  std::string mime;
  std::string compressed;
  std::size_t original_size = 0;
};

std::string mime_for(const std::string& path) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html"},         {".js", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"},  {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".ico", "image/x-icon"},       {".woff2", "font/woff2"},     {".woff", "font/woff"},
      {".txt", "text/plain"},         {".webp", "image/webp"},      {".wasm", "application/wasm"},
  };
  for (const auto& [ext, mime] : table) {
    std::string e(ext);
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return mime;
  }
  return "application/octet-stream";
}

bool read_all(const std::string& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp ROOT FILE...\n", argv[0]);
    return 1;
  }
  const std::string output = argv[1];
  const std::string root = argv[2];
  std::vector<Entry> entries;
  for (int i = 3; i < argc; ++i) {
    Entry e;
    e.path = std::string("/") + argv[i];
    std::string raw;
    if (!read_all(root + "/" + argv[i], raw)) {
      std::fprintf(stderr, "asset_pack: cannot read %s/%s\n", root.c_str(), argv[i]);
      return 1;
    }
    e.original_size = raw.size();
    e.mime = mime_for(e.path);
    if (!compress(raw, e.compressed)) {
      std::fprintf(stderr, "asset_pack: brotli failed on %s\n", argv[i]);
      return 1;
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::ostringstream src;
  src << "// Generated at build time from web/ by tallowmere_asset_pack. Do not edit.\n"
      << "#include \"lib/assets.h\"\n\nnamespace tallowmere::assets {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src << "constexpr unsigned char k_data_" << i << "[] = {";
    const auto& c = entries[i].compressed;
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j % 20 == 0) src << "\n ";
      src << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ',';
    }
    src << "\n};\n";
  }
  src << "constexpr EmbeddedAsset k_table[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    src << "  {\"" << escape(e.path) << "\", \"" << e.mime << "\", k_data_" << i << ", sizeof k_data_" << i
        << ", " << e.original_size << "},\n";
  }
  if (entries.empty()) src << "  {\"\", \"\", nullptr, 0, 0},\n";
  src << "};\n}  // namespace\n\n"
      << "std::span<const EmbeddedAsset> embedded_assets() {\n"
      << "  return std::span<const EmbeddedAsset>(k_table, " << entries.size() << ");\n}\n\n"
      << "}  // namespace tallowmere::assets\n";

  const std::string tmp = output + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out.flush()) {
      std::fprintf(stderr, "asset_pack: cannot write %s\n", tmp.c_str());
      std::remove(tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "asset_pack: cannot rename %s\n", tmp.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
