#include "shell/headless/driver.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app_setup.h"
#include "app/app_state.h"
#include "backend/config.h"
#include "backend/google.h"
#include "backend/secret_store.h"
#include "backend/setup.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "lib/app_config.h"
#include "lib/program.h"
#include "platform/audio_stream_capture.h"
#include "platform/linux/ble_bluez.h"
#include "platform/secret.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/ble_sim.h"
#include "platform/sim/contacts_sim.h"
#include "platform/sim/file_picker_sim.h"
#include "platform/sim/hotkey_sim.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/log.h"

namespace tallowmere::shell::headless {

namespace {

using json::Json;
using json::OrderedJson;

constexpr auto k_drain_limit = std::chrono::seconds(30);

// The longest input line taken; a longer one is answered with an error and
// skipped without being held in memory.
constexpr std::size_t k_max_line = std::size_t{64} << 20;
// Of a line too long to take, this much is kept to find its id in.
constexpr std::size_t k_kept_of_long_line = std::size_t{64} << 10;
// An error never echoes more of the input than this.
constexpr std::size_t k_max_echo = 200;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence,
// marked when cut.
std::string short_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

// Reads the top-level "id" of a line that is not (all) valid JSON, as far
// as the line is readable: the parser stops at the first fault, and an id
// read before it is kept. Only a scalar id counts.
class IdFinder final : public nlohmann::json_sax<OrderedJson> {
 public:
  std::optional<OrderedJson> id;

  bool null() override { return scalar(OrderedJson(nullptr)); }
  bool boolean(bool v) override { return scalar(OrderedJson(v)); }
  bool number_integer(number_integer_t v) override { return scalar(OrderedJson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(OrderedJson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(OrderedJson(v)); }
  bool string(string_t& v) override { return scalar(OrderedJson(v)); }
  bool binary(binary_t&) override { return after_value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    id_next_ = depth_ == 1 && top_is_object_ && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(OrderedJson value) {
    if (id_next_ && !id) id = std::move(value);
    return after_value();
  }
  bool after_value() {
    id_next_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    ++depth_;
    id_next_ = false;
    return true;
  }
  bool close() {
    --depth_;
    id_next_ = false;
    return true;
  }
  int depth_ = 0;
  bool top_is_object_ = false;
  bool id_next_ = false;
};

std::optional<OrderedJson> readable_id(std::string_view text) {
  // JSON that only the strict reader refuses (a repeated key, a number out
  // of range) still has its id, whatever shape it takes.
  OrderedJson loose = OrderedJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!loose.is_discarded()) {
    if (loose.is_object() && loose.contains("id")) return loose["id"];
    return std::nullopt;
  }
  IdFinder finder;
  try {
    (void)OrderedJson::sax_parse(text.begin(), text.end(), &finder, nlohmann::json::input_format_t::json,
                                 /*strict=*/false);
  } catch (...) {
    // Whatever was read before the fault stays read.
  }
  return finder.id;
}

enum class LineRead { Line, TooLong, End };

// One line of at most k_max_line bytes (without its newline). A longer one
// is read to its end but only its first k_kept_of_long_line bytes are kept.
LineRead read_bounded_line(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  bool too_long = false;
  bool any = false;
  while (true) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (!any) return LineRead::End;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    if (line.size() == k_max_line) {
      too_long = true;
      line.resize(k_kept_of_long_line);
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return too_long ? LineRead::TooLong : LineRead::Line;
}

// One JSON object per line, whole lines only, from any thread.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  void line(std::string_view text) {
    std::lock_guard lock(mutex_);
    out_ << text << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Invocations that have not been answered yet.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    idle_.notify_all();
  }
  // True when everything was answered before the deadline.
  bool wait_idle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long count_ = 0;
};

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

struct Driver {
  Driver(std::ostream& out) : output(out) {}

  void error_line(std::string_view message, const OrderedJson* id) {
    OrderedJson line = OrderedJson::object();
    if (id != nullptr) line["id"] = *id;
    line["error"] = message;
    // Through the loop, so the line keeps its place among the answers.
    shell.post([this, text = json::dump(line)] { output.line(text); });
  }

  // Handles one input line on the reader thread: checks it and posts the
  // work to the main loop.
  void handle_line(std::string_view text) {
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto parsed = json::parse_strict_ordered(text);
    if (!parsed) {
      // The reader's message quotes what it last read; it is cut short so a
      // huge line is never sent back whole.
      const auto id = readable_id(text);
      return error_line(short_prefix(fmt::format("invalid JSON: {}", parsed.error()), k_max_echo),
                        id ? &*id : nullptr);
    }
    if (!parsed->is_object()) return error_line("expected a JSON object", nullptr);
    OrderedJson& line = *parsed;
    const OrderedJson* id = line.contains("id") ? &line["id"] : nullptr;

    if (line.contains("cmd")) return handle_command(line, id);
    if (line.contains("deeplink")) return handle_deeplink(line["deeplink"], id);
    if (line.contains("sim")) return handle_sim(line, id);
    return error_line("expected \"cmd\", \"deeplink\" or \"sim\"", id);
  }

  void handle_command(OrderedJson& line, const OrderedJson* id) {
    if (!line["cmd"].is_string()) return error_line("\"cmd\" must be a string", id);
    if (line.contains("args") && line.contains("bytes")) return error_line("give \"args\" or \"bytes\", not both", id);

    ipc::Invocation invocation;
    invocation.name = line["cmd"].get<std::string>();
    invocation.window = std::string(k_main_window);
    invocation.shell = &shell;
    if (line.contains("bytes")) {
      const auto& bytes = line["bytes"];
      if (!bytes.is_string()) return error_line("\"bytes\" must be a base64 string", id);
      auto decoded = decode_base64(bytes.get_ref<const std::string&>());
      if (!decoded) return error_line("\"bytes\" is not valid base64", id);
      invocation.payload = ipc::RawBytes{std::move(*decoded)};
    } else if (line.contains("args")) {
      invocation.payload = Json(line["args"]);
    } else {
      invocation.payload = Json::object();
    }

    const std::string id_text = id ? json::dump(*id) : "null";
    outstanding.add();
    invocation.responder = ipc::Responder([this, id_text](std::expected<std::string, OrderedJson> answer) {
      if (answer) {
        output.line(fmt::format("{{\"id\":{},\"ok\":{}}}", id_text, *answer));
      } else {
        output.line(fmt::format("{{\"id\":{},\"err\":{}}}", id_text, json::dump(answer.error())));
      }
      outstanding.done();
    });
    shell.post([invocation = std::move(invocation)]() mutable { ipc::bridge_invoke(std::move(invocation)); });
  }

  // {"sim": "microphone", "wav": "<path>"}: the simulated microphone plays
  // that file at its next recording ("wav": null goes back to silence).
  void handle_sim(const OrderedJson& line, const OrderedJson* id) {
    if (!line["sim"].is_string()) return error_line("\"sim\" must be a string", id);
    if (line["sim"].get_ref<const std::string&>() == "file_picker") return handle_file_picker(line, id);
    if (line["sim"].get_ref<const std::string&>() == "key") return handle_key(line, id);
    if (line["sim"].get_ref<const std::string&>() == "contacts") return handle_contacts(line, id);
    if (line["sim"].get_ref<const std::string&>() == "focus") return handle_focus(line, id);
    if (platform::sim::is_ble_line(line["sim"].get_ref<const std::string&>())) return handle_ble(line, id);
    if (line["sim"].get_ref<const std::string&>() != "microphone") return error_line("unknown sim input", id);
    if (!line.contains("wav") || !(line["wav"].is_string() || line["wav"].is_null())) {
      return error_line("\"wav\" must be a file path or null", id);
    }
    std::optional<std::filesystem::path> wav;
    if (line["wav"].is_string()) wav = line["wav"].get<std::string>();
    auto state = shell.app_state();
    auto* capture = state ? dynamic_cast<platform::StreamCapture*>(state->audio_capture.get()) : nullptr;
    auto layer = capture ? std::dynamic_pointer_cast<platform::sim::SimAudioInputLayer>(capture->layer()) : nullptr;
    if (!layer) return error_line("no simulated microphone", id);
    shell.post([layer, wav = std::move(wav)] { layer->set_next_wav(wav); });
  }

  // {"sim": "file_picker", "path": "<path>"}: the next open-file dialog
  // answers that file; "path": null cancels it, "fail": true makes it end
  // without an answer. Each dialog shown is reported as {"sim":"file_picker"}.
  void handle_file_picker(const OrderedJson& line, const OrderedJson* id) {
    platform::sim::SimFilePicker::Answer answer;
    if (line.contains("fail")) {
      if (!line["fail"].is_boolean()) return error_line("\"fail\" must be a boolean", id);
      answer.fail = line["fail"].get<bool>();
    }
    if (!answer.fail) {
      if (!line.contains("path") || !(line["path"].is_string() || line["path"].is_null())) {
        return error_line("\"path\" must be a file path or null", id);
      }
      if (line["path"].is_string()) answer.path = line["path"].get<std::string>();
    }
    file_picker->script(std::move(answer));
  }

  // {"sim": "contacts", "vcf": "<path>"}: the simulated address book holds
  // the cards of that file ("vcf": null empties it); {"sim": "contacts",
  // "denied": true} makes every opening of it fail (false allows it again).
  void handle_contacts(const OrderedJson& line, const OrderedJson* id) {
    const bool has_vcf = line.contains("vcf");
    const bool has_denied = line.contains("denied");
    if (!has_vcf && !has_denied) return error_line("give \"vcf\" or \"denied\"", id);
    if (has_vcf && !(line["vcf"].is_string() || line["vcf"].is_null())) {
      return error_line("\"vcf\" must be a file path or null", id);
    }
    if (has_denied && !line["denied"].is_boolean()) return error_line("\"denied\" must be a boolean", id);
    auto state = shell.app_state();
    auto* book = state ? platform::sim::sim_contacts(state->contacts_backend.get()) : nullptr;
    if (book == nullptr) return error_line("no simulated address book", id);
    if (has_vcf) {
      book->set_vcf(line["vcf"].is_string() ? std::optional<std::filesystem::path>(line["vcf"].get<std::string>())
                                            : std::nullopt);
    }
    if (has_denied) book->set_denied(line["denied"].get<bool>());
  }

  // {"sim": "key", "vk": 165, "down": true}: one key transition, seen by
  // the keyboard hook at once, here on the reader thread, as the machine's
  // hook thread would see it (the main loop is not involved, as it is not
  // for a real key). Key-down repeats are allowed.
  void handle_key(const OrderedJson& line, const OrderedJson* id) {
    if (!line.contains("vk") || !line["vk"].is_number_unsigned() || line["vk"].get<std::uint64_t>() > 0xFFFFFFFFu) {
      return error_line("\"vk\" must be a virtual-key code (0 to 4294967295)", id);
    }
    if (!line.contains("down") || !line["down"].is_boolean()) return error_line("\"down\" must be a boolean", id);
    auto state = shell.app_state();
    auto* keyboard = state ? platform::sim::sim_keyboard(state->hotkey_backend.get()) : nullptr;
    if (keyboard == nullptr) return error_line("no simulated keyboard", id);
    keyboard->key(static_cast<std::uint32_t>(line["vk"].get<std::uint64_t>()), line["down"].get<bool>());
  }

  // {"sim": "focus", "app": "NAME", "field": "editable", "value": "…",
  // "caret": N, "title": "…", "screen": ["…"]}: the foreground window and
  // its focused field from now on. Applied through the loop so that it
  // keeps its place among the commands before and after it.
  void handle_focus(const OrderedJson& line, const OrderedJson* id) {
    auto focus = platform::sim::parse_sim_focus(line);
    if (!focus) return error_line(focus.error(), id);
    auto state = shell.app_state();
    auto* text = state ? dynamic_cast<platform::sim::SimText*>(state->text_backend.get()) : nullptr;
    if (text == nullptr) return error_line("no simulated text field", id);
    shell.post([state, text, focus = std::move(*focus)]() mutable { text->focus(std::move(focus)); });
  }

  // {"sim":"ble","device":ID,"name":…,"battery":N}: a wearable comes into
  // range; "ble_button" presses its button, "ble_audio" streams a 16 kHz
  // mono WAV ("wav") as Opus at real time, "ble_drop" drops its link.
  void handle_ble(const OrderedJson& line, const OrderedJson* id) {
    // Under --ble bluez the wearable is a real one (or BlueZ's stand-in):
    // nothing here can script it.
    if (!ble) return error_line("no simulated Bluetooth", id);
    if (auto handled = platform::sim::handle_ble_line(*ble, line); !handled) return error_line(handled.error(), id);
  }

  void handle_deeplink(const OrderedJson& urls, const OrderedJson* id) {
    if (!urls.is_array()) return error_line("\"deeplink\" must be an array of strings", id);
    for (const auto& url : urls) {
      if (!url.is_string()) return error_line("\"deeplink\" must be an array of strings", id);
    }
    std::string payload = json::dump(urls);
    shell.post([this, payload = std::move(payload)] {
      if (auto emitted = shell.emit(ipc::events::k_new_deep_link, payload); !emitted) {
        log::warn("tallowmere_lib", "deep link announcement failed", {{"error", emitted.error()}});
      }
    });
  }

  Output output;
  Outstanding outstanding;
  HeadlessShell shell;
  std::shared_ptr<platform::sim::SimFilePicker> file_picker;
  std::shared_ptr<platform::sim::SimBleCentral> ble;
};

struct Options {
  std::optional<std::string> endpoints_file;
  // The wearable's radio: the simulated one, or BlueZ on the system bus
  // (DBUS_SYSTEM_BUS_ADDRESS, as for any D-Bus client, may name another).
  bool bluez = false;
};

std::expected<Options, std::string> parse_options(std::span<char*> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--endpoints") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--endpoints needs a file"));
      options.endpoints_file = args[++i];
      continue;
    }
    if (arg == "--ble") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--ble needs `sim` or `bluez`"));
      const std::string_view radio = args[++i];
      if (radio != "sim" && radio != "bluez") {
        return std::unexpected(fmt::format("--ble: `{}` is neither `sim` nor `bluez`", radio));
      }
      options.bluez = radio == "bluez";
      continue;
    }
    return std::unexpected(fmt::format("unknown argument `{}`", arg));
  }
  return options;
}

// The endpoints of the file given, else those of the build.
std::expected<backend::EndpointsFile, std::string> endpoints(const Options& options) {
  if (!options.endpoints_file) return backend::EndpointsFile{backend::resolve_backend_config(), std::nullopt};
  auto loaded = backend::load_endpoints_file(*options.endpoints_file);
  if (!loaded) return std::unexpected(fmt::format("--endpoints {}: {}", *options.endpoints_file, loaded.error()));
  return loaded;
}

}  // namespace

int run_driver(std::span<char*> args) { return run_driver(args, std::cin, std::cout); }

int run_driver(std::span<char*> args, std::istream& in, std::ostream& out) {
  lib::start_logging();
  log::set_console_sink([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  });
  auto options_read = parse_options(args);
  std::expected<backend::EndpointsFile, std::string> service =
      options_read ? endpoints(*options_read) : std::unexpected(options_read.error());
  if (!service) {
    std::fprintf(stderr, "tallowmere --headless: %s\n", service.error().c_str());
    return 2;
  }

  // Never destroyed: the reader thread and tasks still running may use it
  // while the process exits (after tray_quit, or answers left outstanding).
  static Driver* driver = nullptr;
  driver = new Driver(out);
  Driver* d = driver;
  d->shell.set_recording(false);
  d->shell.set_broadcast_observer([d](const HeadlessShell::Broadcast& b) {
    d->output.line(fmt::format("{{\"event\":{},\"payload\":{}}}", json::dump(Json(b.event)), b.payload_json));
  });
  auto report = [d](const OrderedJson& sim) { d->output.line(json::dump(sim)); };
  d->shell.set_notification_observer([d](const HeadlessShell::Notification& n) {
    OrderedJson line = OrderedJson::object();
    line["sim"] = "notify";
    line["title"] = n.title;
    line["body"] = n.body;
    d->output.line(json::dump(line));
  });
  platform::set_launcher(std::make_shared<platform::sim::SimLauncher>(report));
  d->file_picker = std::make_shared<platform::sim::SimFilePicker>(report);
  platform::set_file_picker(d->file_picker);

  // The endpoints file may name the updater's settings (tests and the
  // development service); the build's stand otherwise.
  config::AppConfig app_config = config::build_app_config();
  if (service->updater_endpoints) app_config.updater.endpoints = *service->updater_endpoints;
  if (service->updater_pubkey) app_config.updater.pubkey = *service->updater_pubkey;

  // The same start-up as the desktop program: only the shell and the
  // simulated platform objects differ.
  lib::ProgramParts parts;
  parts.config = std::move(app_config);
  parts.make_platform = [report, d, bluez = options_read->bluez] {
    auto objects = platform::sim::make_platform(report);
    if (bluez) {
      objects.ble_central = platform::linux_ble::make_bluez_central();
    } else {
      d->ble = std::dynamic_pointer_cast<platform::sim::SimBleCentral>(objects.ble_central);
    }
    return objects;
  };
  // secrets.bin lives in the data folder as usual, sealed with a key held by
  // this process: a headless run needs no Secret Service.
  backend::SecretFile::Options file;
  file.protector = std::make_shared<platform::sim::SimDataProtector>();
  file.legacy = platform::linux_legacy_credentials();
  parts.backend.config = service->config;
  parts.backend.extra_ca_file = service->extra_ca_file;
  if (options_read->endpoints_file) {
    // A test run's stand-ins for Google's hosts, when the file names them.
    auto google = backend::google_connect_to_from_endpoints(*options_read->endpoints_file);
    if (!google) {
      std::fprintf(stderr, "tallowmere --headless: --endpoints %s: %s\n", options_read->endpoints_file->c_str(),
                   google.error().c_str());
      return 2;
    }
    parts.backend.connect_to = std::move(*google);
  }
  parts.backend.secret_file = std::make_shared<backend::SecretFile>(std::move(file));
  // A simulated screen.
  parts.screen = [] { return app::MonitorInfo{0, 0, 1920, 1080, 1.0}; };
  if (auto done = lib::set_up_program(d->shell, std::move(parts)); !done) {
    log::error("tallowmere_lib", "setup failed", {{"error", done.error()}});
    return 1;
  }

  std::thread reader([d, &in] {
    std::string line;
    while (true) {
      const LineRead read = read_bounded_line(in, line);
      if (read == LineRead::End) break;
      if (read == LineRead::TooLong) {
        const auto id = readable_id(line);
        d->error_line(fmt::format("line longer than {} bytes", k_max_line), id ? &*id : nullptr);
        continue;
      }
      d->handle_line(line);
    }
    if (!d->outstanding.wait_idle(k_drain_limit)) {
      log::warn("tallowmere_lib", "headless: answers still outstanding at end of input; exiting");
    }
    d->shell.request_exit(0);
  });
  // The loop also ends on tray_quit while input is still open; the reader
  // then stays blocked on its stream until the process ends.
  reader.detach();
  const int code = d->shell.run();
  d->shell.set_clean_up_before_exit(nullptr);
  lib::end_program(code);
  return code;
}

}  // namespace tallowmere::shell::headless
