// tallowmere-devservice: the fake service as a standalone HTTPS service on
// 127.0.0.1 for development, serving every route family with development
// data. The development build of the program points at it by default.
//
//   tallowmere-devservice [--port N] [--ca-out PATH] [--endpoints-out PATH]
//
// It writes the certificate authority of this run (a new one each run) to
// --ca-out, and an endpoints file for `tallowmere --headless --endpoints`
// to --endpoints-out; both default to the private temporary folder. It runs
// until SIGINT or SIGTERM.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <string_view>

#include "backend/google.h"
#include "build_endpoints.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/routes.h"
#include "util/fs.h"

namespace {

using namespace tallowmere;

struct Arguments {
  int port = build::k_dev_port;
  std::filesystem::path ca_out;
  std::filesystem::path endpoints_out;
};

void usage(std::FILE* to) {
  std::fputs("usage: tallowmere-devservice [--port N] [--ca-out PATH] [--endpoints-out PATH]\n", to);
}

std::expected<Arguments, std::string> parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) return std::unexpected(std::string(name) + " needs a value");
    std::string_view value = argv[++i];
    if (name == "--port") {
      int port = -1;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc{} || end != value.data() + value.size() || port < 0 || port > 65535) {
        return std::unexpected("--port must be a number from 0 to 65535");
      }
      args.port = port;
    } else if (name == "--ca-out") {
      args.ca_out = value;
    } else if (name == "--endpoints-out") {
      args.endpoints_out = value;
    } else {
      return std::unexpected("unknown option " + std::string(name));
    }
  }
  if (args.ca_out.empty() || args.endpoints_out.empty()) {
    auto dir = fs::private_temp_dir();
    if (!dir) return std::unexpected("no private temporary folder: " + dir.error());
    if (args.ca_out.empty()) args.ca_out = *dir / "devservice-ca.pem";
    if (args.endpoints_out.empty()) args.endpoints_out = *dir / "devservice-endpoints.json";
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "tallowmere-devservice: %s\n", args.error().c_str());
    usage(stderr);
    return 2;
  }

  // Block the stop signals before any server thread exists, so that every
  // thread inherits the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  test::FakeService service;
  // The certificate also covers Google's API hosts, which the program
  // reaches here through the endpoints file's google_api_address.
  if (auto started = service.start({.tls = true,
                                    .extra_dns_names = {std::string(backend::k_google_apis_host),
                                                        std::string(backend::k_gmail_api_host)},
                                    .port = args->port});
      !started) {
    std::fprintf(stderr, "tallowmere-devservice: %s\n", started.error().c_str());
    return 1;
  }
  test::RouteWorld world{.service = &service, .development = true};
  test::install_route_families(world);

  if (auto written = fs::atomic_write(args->ca_out, service.ca_pem(), 0644); !written) {
    std::fprintf(stderr, "tallowmere-devservice: %s\n", written.error().c_str());
    return 1;
  }
  const std::string base = service.base_url();
  backend::EndpointsFile endpoints = test::endpoints_for(service);
  endpoints.extra_ca_file = args->ca_out;
  if (auto written = test::write_endpoints_file(endpoints, args->endpoints_out); !written) {
    std::fprintf(stderr, "tallowmere-devservice: %s\n", written.error().c_str());
    return 1;
  }

  std::printf("tallowmere-devservice listening on %s\n", base.c_str());
  std::printf("certificate authority: %s\n", args->ca_out.string().c_str());
  std::printf("endpoints file: %s\n", args->endpoints_out.string().c_str());
  std::printf("route families:");
  for (const auto& family : test::route_families()) std::printf(" %.*s", static_cast<int>(family.name.size()), family.name.data());
  std::printf("\n");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  std::printf("tallowmere-devservice: %s, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  service.stop();
  return 0;
}
