/*
 * Answers the panel's file calls: looking at, creating, deleting and writing files, probing the
 * render directory and registering sources. Handlers that create or write take only names from the
 * caller, sanitize them and choose the directory themselves; deletion takes a whole path and
 * checks it against two directories. The state they share is in the context: the directory layout,
 * and the set of sources that the read fence later consults.
 */
#include "rpc/file_methods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "json/utf8.h"
#include "platform/clock.h"
#include "platform/dir_layout.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "rpc/allowed_sources.h"
#include "rpc/replace_file.h"
#include "rpc/sanitize_file_name.h"

namespace brimvale {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

JsonValue path_result(const std::filesystem::path& path) {
  return object_from_pairs({{"path", decode_utf8_lossy(path.native())}});
}

// C calls such as stat end a path at its first NUL, so "/a\0b" would be taken as "/a".
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Creates an empty file that did not exist before. "exists" when the name
// is taken, "file_write" for any other failure.
Result<void> create_empty_exclusively(const std::filesystem::path& path) {
  // O_EXCL makes the test for the name and its creation one step, so two callers cannot both get
  // the same file. The "exists" error is passed on as it is because file_create retries on that
  // kind alone.
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return fd.error().kind == ErrorKind::Exists ? fail(fd.error()) : fail("file_write");
  if (!fd->close()) return fail("file_write");
  return {};
}

}  // namespace

// Any failure of stat counts as not existing, a refused permission or a dangling link included. A
// directory does exist here.
RpcOutcome file_stat(RpcContext&, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string path, required_text(params, "path"));
  struct stat st {};
  if (holds_nul(path) || ::stat(path.c_str(), &st) != 0) {
    return object_from_pairs({{"exists", false}});
  }
  return object_from_pairs({{"exists", true}, {"size", static_cast<double>(st.st_size)}});
}

RpcOutcome file_create(RpcContext& ctx, const JsonValue& params) {
  const DirLayout& dirs = ctx.dirs;
  ensure_dir(dirs.tmpDir);
  const std::string seconds = std::to_string(unix_now_secs());
  constexpr std::size_t kClashPrefixBytes = 9;  // the 8 hex digits and hyphen of a retry
  // Reserves room for the longest prefix: with ten-digit seconds that is 10 + 1 + 9 = 20 bytes, so
  // a retry can use the same name without cutting it again.
  const std::string name = sanitize_file_name(params.get("name").as_text().value_or("file"),
                                              seconds.size() + 1 + kClashPrefixBytes);

  std::filesystem::path path = dirs.tmpDir / (seconds + "-" + name);
  auto created = create_empty_exclusively(path);
  // The plain name is taken: another caller may be filling that file. A few
  // random names make a clash as good as impossible.
  for (int attempt = 0; !created && created.error().kind == ErrorKind::Exists && attempt < 4; ++attempt) {
    path = dirs.tmpDir / (seconds + "-" + random_hex(4) + "-" + name);
    created = create_empty_exclusively(path);
  }
  // Four retries that all clash end here too, so a caller never sees "exists".
  if (!created) return fail("file_write");
  return path_result(path);
}

// The answer is ok even when nothing was removed, so deleting a file twice is no error.
RpcOutcome file_delete(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string path, required_text(params, "path"));
  const DirLayout& dirs = ctx.dirs;
  if (!path_within(path, dirs.workDir.native()) && !path_within(path, dirs.renderDir.native())) {
    return fail("path_not_allowed");
  }
  // unlink, not remove: an empty directory must stay.
  (void)::unlink(path.c_str());
  return ok_result();
}

RpcOutcome file_write_text(RpcContext& ctx, const JsonValue& params) {
  BRIMVALE_ASSIGN_OR_RETURN(std::string raw_name, required_text(params, "name"));
  const DirLayout& dirs = ctx.dirs;
  std::filesystem::path folder = dirs.captionsDir;
  // Any other folder value, or none, means captionsDir and is not an error.
  if (params.get("folder").as_text() == std::optional<std::string_view>("exports")) {
    folder = dirs.exportsDir /
             sanitize_file_name(params.get("subfolder").as_text().value_or("Captions"));
  }
  ensure_dir(folder);
  const std::filesystem::path path = folder / sanitize_file_name(raw_name);

  std::string content;
  if (params.get("bom").as_bool() == std::optional<bool>(true)) content = kByteOrderMark;
  // Without a text the file is still written, empty or with the byte order mark alone.
  if (auto text = params.get("text").as_text()) content += *text;

  // Replaced whole, never truncated in place: a write that fails (a full
  // disk) leaves the earlier caption file as it was.
  BRIMVALE_TRY(replace_file(path, content, {.keepTargetMode = true}));
  return path_result(path);
}

RpcOutcome file_render_dir(RpcContext& ctx, const JsonValue&) {
  const DirLayout& dirs = ctx.dirs;
  // A directory that cannot be written is reported as "ok": false, not as an error of the call.
  const bool writable = static_cast<bool>(probe_writable(dirs.renderDir));
  return object_from_pairs(
      {{"ok", writable}, {"path", decode_utf8_lossy(dirs.renderDir.native())}});
}

// Elements that are not text are skipped, and a missing or non-array "paths" registers nothing;
// the answer is ok in both cases.
RpcOutcome file_allow_sources(RpcContext& ctx, const JsonValue& params) {
  if (const JsonValue::Array* paths = params.get("paths").as_array()) {
    std::vector<std::string> texts;
    texts.reserve(paths->size());
    for (const JsonValue& element : *paths) {
      if (auto text = element.as_text()) texts.emplace_back(*text);
    }
    ctx.sources.add_all(texts);
  }
  return ok_result();
}

MethodRows file_method_rows() {
  return {
      {"file.stat", file_stat},
      {"file.create", file_create},
      {"file.delete", file_delete},
      {"file.writeText", file_write_text},
      {"file.renderDir", file_render_dir},
      {"file.allowSources", file_allow_sources},
  };
}

}  // namespace brimvale
