#include "main/helper_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "main/accept_loop.h"
#include "main/connection.h"
#include "main/connection_threads.h"
#include "main/helper_services.h"
#include "main/helper_state.h"
#include "main/startup.h"
#include "platform/build_config.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/dir_layout.h"
#include "platform/environment.h"
#include "platform/random.h"

namespace brimvale {
namespace {

struct CommandLine {
  bool version = false;
  bool noBrowser = false;
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") line.version = true;
    if (arg == "--no-browser") line.noBrowser = true;
  }
  return line;
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void no_free_port() {
  std::fputs("Brimvale helper: no free local port\n", stderr);
  exit_now(1);
}

std::string panel_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/open"; }

// The listener on the fixed port of the setting, or on the first free port
// of the default range after making sure no helper runs there. May end the
// process.
UniqueFd choose_listener(const EnvLookup& env, bool no_browser) {
  std::optional<std::string> setting = env("BRIMVALE_HELPER_PORT");
  if (std::optional<std::uint16_t> fixed = setting ? parse_port_setting(*setting) : std::nullopt) {
    Result<UniqueFd> listener = bind_listener(*fixed);
    if (!listener) no_free_port();
    return std::move(*listener);
  }
  for (std::uint32_t port = kFirstDefaultPort; port <= kLastDefaultPort; ++port) {
    if (!helper_answers_on(static_cast<std::uint16_t>(port))) continue;
    if (!no_browser) (void)open_with_desktop(panel_url(static_cast<std::uint16_t>(port)));
    exit_now(0);
  }
  for (std::uint32_t port = kFirstDefaultPort; port <= kLastDefaultPort; ++port) {
    Result<UniqueFd> listener = bind_listener(static_cast<std::uint16_t>(port));
    if (listener) return std::move(*listener);
  }
  no_free_port();
}

// The opener waits for the browser where no desktop session hands the URL
// on, so it runs beside the main loop, which must serve the browser.
void open_panel_in_background(std::string url) {
  try {
    std::thread([url = std::move(url)] {
      try {
        (void)open_with_desktop(url);
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // Opening the browser is best effort.
  }
}

}  // namespace

int helper_main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const CommandLine line = read_command_line(argc, argv);
  if (line.version) {
    std::string text(version_text());
    text.push_back('\n');
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  raise_open_file_limit();
  const EnvLookup env = process_env();

  UniqueFd listener = choose_listener(env, line.noBrowser);

  // Lives until the process ends: connection and worker threads reach it.
  auto* state = new HelperState;
  state->port = bound_port(listener.get()).value_or(kFirstDefaultPort);
  state->token = random_hex(24);
  state->panelDir = find_panel_dir(env("BRIMVALE_PANEL_DIR"), executable_dir());

  const DirLayout dirs = dir_layout_from_env(env);
  (void)ensure_dir(dirs.tmpDir);
  (void)ensure_dir(dirs.bridgeDir);
  const timespec cutoff = stale_file_cutoff();
  remove_stale_files(dirs.tmpDir, cutoff);
  remove_stale_files(dirs.renderDir, cutoff);

  HelperServices* services = make_helper_services(dirs, state->port);
  state->services = services;
  state->lastActivity.store(unix_now_secs(), std::memory_order_relaxed);

  if (!line.noBrowser) open_panel_in_background(panel_url(state->port));

  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "Brimvale helper: helper listener nonblocking: %s\n", std::strerror(errno));
    exit_now(1);
  }

  auto* threads = new ConnectionThreads([state](int fd) { handle_connection(fd, *state); });
  run_main_loop(listener.get(), *threads, [&] { return services->housekeeping_tick(*state); });
  listener.reset();
  exit_now(0);
}

}  // namespace brimvale
