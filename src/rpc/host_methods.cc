/*
 * Answers the RPC methods about the host and its desktop: what it runs on, which tools it finds,
 * and requests to show a path or open a URL. The handlers keep no state and take directories and
 * port from the context. The two that reach the desktop check their argument first: a refusal is
 * an RPC error, while a desktop call that fails is an answer with ok false.
 */
#include "rpc/host_methods.h"

#include <array>

#include "json/utf8.h"
#include "platform/build_config.h"
#include "platform/desktop.h"
#include "platform/dir_layout.h"
#include "platform/environment.h"
#include "platform/find_tool.h"
#include "platform/paths.h"
#include "rpc/url_rules.h"

namespace brimvale {
namespace {

constexpr std::array<std::string_view, 3> kFfmpegFallbacks = {"/opt/homebrew/bin", "/usr/local/bin",
                                                              "/usr/bin"};
constexpr std::array<std::string_view, 3> kCurlFallbacks = {"/usr/bin", "/bin", "/usr/local/bin"};

}  // namespace

// Turns "en_US.UTF-8" into "en-US": everything from the first dot is cut, then underscores become
// hyphens. Without a dot the whole value is kept, so "C" stays "C". An unset or invalid value
// gives an empty text.
std::string locale_from_lang(const std::optional<std::string>& lang) {
  if (!lang || !is_valid_utf8(*lang)) return std::string();
  std::string locale = lang->substr(0, lang->find('.'));
  for (char& c : locale) {
    if (c == '_') c = '-';
  }
  return locale;
}

RpcOutcome host_info(RpcContext& ctx, const JsonValue&) {
  const DirLayout& dirs = ctx.dirs;
  const EnvLookup env = process_env();
  // The result is ignored, so the call still answers when the directory can't be made.
  ensure_private_dir(dirs.workDir);
  return object_from_pairs({
      {"kind", "helper"},
      {"os", "linux"},
      {"appVersion", version_text()},
      {"workDir", decode_utf8_lossy(dirs.workDir.native())},
      {"exportsDir", decode_utf8_lossy(dirs.exportsDir.native())},
      {"ffmpeg", find_tool("ffmpeg", kFfmpegFallbacks, env).has_value()},
      {"curl", find_tool("curl", kCurlFallbacks, env).has_value()},
      {"port", static_cast<double>(ctx.port)},
      {"locale", locale_from_lang(env("LANG"))},
  });
}

RpcOutcome shell_reveal(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string path, required_text(params, "path"));
  const DirLayout& dirs = ctx.dirs;
  if (!path_within(path, dirs.exportsDir.native()) && !path_within(path, dirs.workDir.native())) {
    return fail("path_not_allowed");
  }
  return object_from_pairs({{"ok", reveal_in_file_manager(path)}});
}

RpcOutcome shell_open_external(RpcContext&, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string url, required_text(params, "url"));
  // The opener's argument ends at a NUL byte, so a NUL would let the URL
  // that passed the check differ from the one opened.
  if (url.find('\0') != std::string::npos || !site_url_allowed(url)) {
    return fail("url_not_allowed");
  }
  return object_from_pairs({{"ok", open_with_desktop(url)}});
}

// Does nothing but answer ok, so callers get a result and not an error for an unknown method.
RpcOutcome window_focus(RpcContext&, const JsonValue&) { return ok_result(); }

MethodRows host_method_rows() {
  return {
      {"host.info", host_info},
      {"shell.reveal", shell_reveal},
      {"shell.openExternal", shell_open_external},
      {"window.focus", window_focus},
  };
}

}  // namespace brimvale
