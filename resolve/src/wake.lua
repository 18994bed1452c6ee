-- Waiting for the helper's next request without polling: where the host's
-- LuaJIT offers its FFI, an inotify watch on the bridge folder ends a wait
-- as soon as request.lua is renamed into place (or a stop file appears), so
-- an answer starts within a millisecond of the request instead of at the
-- next poll, and an idle script wakes once a second. Without the FFI the
-- loop polls (main.lua).
--
-- Measured by bench/bridge/script_run (the script under LuaJIT against the
-- stub Resolve, with the real helper, main's script and this one in one
-- run, on a shared 15-processor machine; two runs): resolve.ping 53.7 ms
-- median with main's 50 ms poll, 3.2 ms with this wait; the 5,000-item
-- context (the answer and its chunks, each a request) 955-972 ms, 219 ms
-- with this wait and the faster encoders in json.lua and hex.lua; the idle
-- script 0.1-0.2 % of one processor, under 0.01 % here (one wake a second).
local need = ...

local wake = {}

local IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x8, 0x80, 0x100
local IN_NONBLOCK, IN_CLOEXEC = 0x800, 0x80000
local POLLIN = 1

-- The FFI, however this host gives it (nil when it does not).
function wake.ffi()
  local ffi = rawget(_G, "ffi")
  if type(ffi) == "table" then return ffi end
  local loaded = type(package) == "table" and type(package.loaded) == "table" and package.loaded.ffi
  if type(loaded) == "table" then return loaded end
  if type(require) == "function" then
    local ok, f = pcall(require, "ffi")
    if ok and type(f) == "table" then return f end
  end
  return nil
end

local declared = false
local function declare(ffi)
  if declared then return true end
  -- One declaration at a time: a name the host declared already stays usable.
  for _, decl in ipairs({
    "struct brimvale_pollfd { int fd; short events; short revents; };",
    "struct brimvale_inotify_event { int wd; unsigned int mask; unsigned int cookie; unsigned int len; };",
    "int inotify_init1(int flags);",
    "int inotify_add_watch(int fd, const char *path, unsigned int mask);",
    "int poll(struct brimvale_pollfd *fds, unsigned long n, int timeout);",
    "long read(int fd, void *buf, unsigned long len);",
    "int close(int fd);",
  }) do
    pcall(ffi.cdef, decl)
  end
  declared = pcall(function()
    return ffi.C.inotify_init1 and ffi.C.inotify_add_watch and ffi.C.poll and ffi.C.read and
      ffi.sizeof("struct brimvale_pollfd") and ffi.sizeof("struct brimvale_inotify_event")
  end)
  return declared
end

-- A watcher of folder `dir`, or nil when the FFI or inotify is not there:
--   w.wait(secs)  returns after `secs`, or at once when something was
--                 written, created or renamed into the folder: true when
--                 that named one of `names` (not the helper's temporary
--                 file or the heartbeat)
--   w.pending()   whether such an event is waiting (does not block)
--   w.close()
function wake.watcher(dir, names, ffi)
  ffi = ffi or wake.ffi()
  if not ffi or not declare(ffi) then return nil end
  local C = ffi.C
  local ok, fd = pcall(C.inotify_init1, IN_NONBLOCK + IN_CLOEXEC)
  if not ok or fd < 0 then return nil end
  if C.inotify_add_watch(fd, dir, IN_CLOSE_WRITE + IN_MOVED_TO + IN_CREATE) < 0 then
    C.close(fd)
    return nil
  end
  local pfd = ffi.new("struct brimvale_pollfd[1]")
  local SIZE = 4096
  local buffer = ffi.new("char[?]", SIZE)
  local header = ffi.sizeof("struct brimvale_inotify_event")
  local wanted = {}
  for _, name in ipairs(names) do wanted[name] = true end
  local self = {}

  -- Reads the queued events; whether one names a wanted file (or the
  -- queue overflowed).
  local function drain()
    local relevant = false
    while true do
      local n = tonumber(C.read(fd, buffer, SIZE))
      if not n or n <= 0 then return relevant end
      local at = 0
      while at + header <= n do
        local event = ffi.cast("struct brimvale_inotify_event *", buffer + at)
        local len = tonumber(event.len)
        if bit and bit.band(tonumber(event.mask), 0x4000) ~= 0 then relevant = true end -- IN_Q_OVERFLOW
        if len > 0 and wanted[ffi.string(buffer + at + header)] then relevant = true end
        at = at + header + len
      end
    end
  end

  local function poll(ms)
    pfd[0].fd, pfd[0].events, pfd[0].revents = fd, POLLIN, 0
    return C.poll(pfd, 1, ms) > 0 and drain()
  end

  -- An event of another file ends the wait too, answering false.
  function self.wait(secs)
    return poll(math.max(0, math.floor(secs * 1000 + 0.5)))
  end

  function self.pending()
    return poll(0)
  end

  function self.close()
    if fd >= 0 then C.close(fd) end
    fd = -1
  end

  return self
end

return wake
