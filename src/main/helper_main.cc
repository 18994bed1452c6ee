#include "main/helper_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/helper.h"
#include "main/helper_port_file.h"
#include "main/startup.h"
#include "main/startup_messages.h"
#include "platform/build_config.h"
#include "platform/desktop.h"
#include "platform/dir_layout.h"
#include "platform/environment.h"
#include "platform/random.h"
#include "platform/stop_signals.h"
#include "rpc/secure_store.h"
#include "rpc/settings_store.h"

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

// Every end of the process after start-up began: connection and worker
// threads may still run, so no destructor runs and the streams are flushed
// by hand.
[[noreturn]] void end_helper(HelperEnd end, std::string_view detail = {}) {
  int status = 0;
  switch (end) {
    case HelperEnd::HelperRunning:
    case HelperEnd::Idle:
    case HelperEnd::StopSignal:
      break;
    case HelperEnd::NoFreePort:
      std::fputs("Brimvale helper: no free local port\n", stderr);
      status = 1;
      break;
    case HelperEnd::ListenerSetup:
      std::fprintf(stderr, "Brimvale helper: helper listener nonblocking: %.*s\n", static_cast<int>(detail.size()),
                   detail.data());
      status = 1;
      break;
    case HelperEnd::BrokenLock:
      // Nothing can be admitted or decided any more.
      status = 70;
      break;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// The ports a running helper of this account may answer on, in the order
// they are asked: the one its port file names, then the default range.
std::vector<std::uint16_t> probe_order(const std::optional<PortFileEntry>& recorded) {
  std::vector<std::uint16_t> ports;
  if (recorded) ports.push_back(recorded->port);
  for (std::uint32_t port = kFirstDefaultPort; port <= kLastDefaultPort; ++port) {
    if (!recorded || port != recorded->port) ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

// The listener on the fixed port of the setting, or on the first free port
// of the default range after making sure no helper runs there or on the
// port its port file names (whose panel is then opened instead). When
// other programs hold every port of the range, the system chooses one. A
// setting that is no port number is named in a warning before the range is
// used.
std::expected<UniqueFd, HelperEnd> choose_listener(const EnvLookup& env, const DirLayout& dirs, bool no_browser) {
  std::optional<std::string> setting = env("BRIMVALE_HELPER_PORT");
  if (std::optional<std::uint16_t> fixed = setting ? parse_port_setting(*setting) : std::nullopt) {
    Result<UniqueFd> listener = bind_listener(*fixed);
    if (!listener) return std::unexpected(HelperEnd::NoFreePort);
    return std::move(*listener);
  }
  if (setting) print_message(port_setting_warning(*setting));
  for (const std::uint16_t port : probe_order(read_port_file(port_file_path(dirs)))) {
    if (!helper_answers_on(static_cast<std::uint16_t>(port))) continue;
    print_message(already_running_line(static_cast<std::uint16_t>(port)));
    if (!no_browser) (void)open_with_desktop(panel_url(static_cast<std::uint16_t>(port)));
    return std::unexpected(HelperEnd::HelperRunning);
  }
  for (std::uint32_t port = kFirstDefaultPort; port <= kLastDefaultPort; ++port) {
    Result<UniqueFd> listener = bind_listener(static_cast<std::uint16_t>(port));
    if (listener) return std::move(*listener);
  }
  // Another account can hold the whole range; the helper still starts, and
  // its port file tells where.
  if (Result<UniqueFd> listener = bind_listener(0)) return std::move(*listener);
  return std::unexpected(HelperEnd::NoFreePort);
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
  // A write past the file-size limit the helper was started under then
  // fails with EFBIG, and the call that made it answers its error, instead
  // of the signal ending the helper. Children get the default back.
  ::signal(SIGXFSZ, SIG_IGN);
  const CommandLine line = read_command_line(argc, argv);
  if (line.version) {
    std::string text(version_text());
    text.push_back('\n');
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  raise_open_file_limit();
  reserve_descriptor_table(kReservedDescriptors);
  const EnvLookup env = process_env();
  const DirLayout dirs = dir_layout_from_env(env);

  std::expected<UniqueFd, HelperEnd> listener = choose_listener(env, dirs, line.noBrowser);
  if (!listener) end_helper(listener.error());
  // Before any thread exists, so that every thread blocks the stop signals.
  // Without the descriptor they keep their default action; no child
  // outlives the helper either way.
  Result<UniqueFd> stop_signals = take_stop_signals();
  const std::uint16_t port = bound_port(listener->get()).value_or(kFirstDefaultPort);

  // The work directory and the secure store are the owner's alone.
  (void)ensure_private_dir(dirs.workDir);
  tighten_private_dir(dirs.secureDir);
  (void)ensure_dir(dirs.tmpDir);
  (void)ensure_dir(dirs.bridgeDir);
  const timespec cutoff = stale_file_cutoff();
  remove_stale_files(dirs.tmpDir, cutoff);
  remove_stale_files(dirs.renderDir, cutoff);
  // What a helper killed in the middle of a write left behind.
  remove_secret_temporaries(dirs);
  remove_settings_temporary(dirs);

  PanelSearch panel = find_panel_dir(env("BRIMVALE_PANEL_DIR"), executable_dir());
  if (!panel.found) print_message(missing_panel_warning(panel.looked));
  // Lives until the process ends: end_helper never returns.
  Helper helper(dirs, env, port, random_hex(24), std::move(panel.dir));

  if (!line.noBrowser) open_panel_in_background(panel_url(port));

  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    end_helper(HelperEnd::ListenerSetup, std::strerror(errno));
  }

  // Best effort: without it the script inside Resolve still looks at the
  // default range.
  const std::filesystem::path port_file = port_file_path(dirs);
  const pid_t pid = ::getpid();
  (void)write_port_file(port_file, PortFileEntry{pid, port});

  // Printed before the first connection can be answered: whoever sees the
  // helper answer has the line too.
  print_message(serving_line(port));
  const HelperEnd end = helper.serve(listener->get(), stop_signals ? stop_signals->get() : -1);
  remove_port_file(port_file, pid);
  // Connections still queued on the listener are closed with the process.
  end_helper(end);
}

}  // namespace brimvale
