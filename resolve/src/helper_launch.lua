-- Finding a running helper, and starting one when none answers. A helper
-- answers GET /ping on one of the ports 47821 to 47830 with
-- {"app":"brimvale-resolve-helper"}. The probe talks to the port through
-- LuaJIT's FFI where it is there, otherwise through curl.
local helper = {}

helper.FIRST_PORT, helper.LAST_PORT = 47821, 47830
helper.NAME = "brimvale-resolve-helper"
local SIGNATURE = '"app":"brimvale-resolve-helper"'

local has_ffi, ffi = pcall(require, "ffi")
local C
if has_ffi then
  -- One declaration at a time: a name the host declared already stays usable.
  for _, decl in ipairs({
    "struct brimvale_sockaddr_in { unsigned short family; unsigned short port; unsigned int addr; char zero[8]; };",
    "struct brimvale_timeval { long sec; long usec; };",
    "int socket(int domain, int type, int protocol);",
    "int connect(int fd, const void *addr, unsigned int len);",
    "int setsockopt(int fd, int level, int name, const void *value, unsigned int len);",
    "long send(int fd, const void *buf, unsigned long len, int flags);",
    "long recv(int fd, void *buf, unsigned long len, int flags);",
    "int close(int fd);",
    "int access(const char *path, int mode);",
  }) do
    pcall(ffi.cdef, decl)
  end
  C = ffi.C
  has_ffi = pcall(function() return C.socket and C.access and ffi.sizeof("struct brimvale_timeval") end)
end

-- Text in single quotes for the shell: nothing inside is expanded.
function helper.shell_quote(text)
  return "'" .. text:gsub("'", "'\\''") .. "'"
end

local function htons(port) return (port % 256) * 256 + math.floor(port / 256) end

local function ping_ffi(port, timeout_secs)
  local fd = C.socket(2, 1 + 524288, 0) -- AF_INET, SOCK_STREAM | SOCK_CLOEXEC
  if fd < 0 then return false end
  local tv = ffi.new("struct brimvale_timeval", math.floor(timeout_secs), (timeout_secs % 1) * 1e6)
  C.setsockopt(fd, 1, 20, tv, ffi.sizeof(tv)) -- SO_RCVTIMEO
  C.setsockopt(fd, 1, 21, tv, ffi.sizeof(tv)) -- SO_SNDTIMEO (bounds connect too)
  local addr = ffi.new("struct brimvale_sockaddr_in")
  addr.family = 2
  addr.port = htons(port)
  addr.addr = 0x0100007F -- 127.0.0.1 in network order on little-endian hosts
  if ffi.abi("be") then addr.addr = 0x7F000001 end
  local answer = ""
  if C.connect(fd, addr, ffi.sizeof(addr)) == 0 then
    local request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" .. port .. "\r\nConnection: close\r\n\r\n"
    if C.send(fd, request, #request, 0x4000) == #request then -- MSG_NOSIGNAL
      local buf = ffi.new("char[4096]")
      while #answer < 65536 do
        local n = C.recv(fd, buf, 4096, 0)
        if n <= 0 then break end
        answer = answer .. ffi.string(buf, n)
      end
    end
  end
  C.close(fd)
  return answer:find(SIGNATURE, 1, true) ~= nil
end

local function ping_curl(port, timeout_secs)
  if not (io and io.popen) then return false end
  local url = "http://127.0.0.1:" .. port .. "/ping"
  local pipe = io.popen("curl -s -m " .. timeout_secs .. " " .. helper.shell_quote(url) .. " 2>/dev/null")
  if not pipe then return false end
  local answer = pipe:read("*a") or ""
  pipe:close()
  return answer:find(SIGNATURE, 1, true) ~= nil
end

-- Whether a helper answers GET /ping on `port`.
function helper.ping(port, timeout_secs)
  timeout_secs = timeout_secs or 1
  if has_ffi then return ping_ffi(port, timeout_secs) end
  return ping_curl(port, timeout_secs)
end

-- The first port of the default range where a helper answers, or nil.
function helper.find_port()
  for port = helper.FIRST_PORT, helper.LAST_PORT do
    if helper.ping(port) then return port end
  end
  return nil
end

local function executable(path)
  if has_ffi then return C.access(path, 1) == 0 end -- X_OK
  local f = io and io.open(path, "rb")
  if f then f:close() return true end
  return false
end

local function dir_of(path)
  return path:match("^(.*)/[^/]*$") or "."
end

-- Where the helper program may be, in order: beside the script in a build
-- folder (<build>/resolve/Brimvale.lua beside <build>/<helper>), in an
-- installed tree (<prefix>/share/brimvale-resolve/resolve/Brimvale.lua and
-- <prefix>/bin/<helper>), the path the installer recorded, then PATH.
function helper.candidates(script_path, recorded, path_var)
  local list = {}
  if script_path then
    local dir = dir_of(script_path)
    list[#list + 1] = dir .. "/../" .. helper.NAME
    list[#list + 1] = dir .. "/../../../bin/" .. helper.NAME
  end
  if recorded and recorded ~= "" then list[#list + 1] = recorded end
  for entry in ((path_var or "") .. ":"):gmatch("([^:]*):") do
    if entry ~= "" then list[#list + 1] = entry .. "/" .. helper.NAME end
  end
  return list
end

function helper.find_program(script_path, recorded, path_var)
  for _, path in ipairs(helper.candidates(script_path, recorded, path_var)) do
    if executable(path) then return path end
  end
  return nil
end

-- The shell line that starts `program` detached from the script: its own
-- session where setsid exists, no terminal, output dropped.
function helper.launch_command(program)
  local q = helper.shell_quote(program)
  return "if command -v setsid >/dev/null 2>&1; then setsid " .. q .. " </dev/null >/dev/null 2>&1 & " ..
    "else " .. q .. " </dev/null >/dev/null 2>&1 & fi"
end

-- Makes sure a helper runs: the port of a running one, or starts one and
-- answers "started" and the program's path, or nil and a reason.
function helper.ensure(script_path, recorded, getenv)
  local port = helper.find_port()
  if port then return "running", port end
  local program = helper.find_program(script_path, recorded, (getenv or os.getenv)("PATH"))
  if not program then return nil, "the helper program " .. helper.NAME .. " was not found" end
  if not (os and os.execute) then return nil, "this Resolve lets scripts start no programs" end
  os.execute(helper.launch_command(program))
  return "started", program
end

return helper
