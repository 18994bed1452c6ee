-- Finding a running helper, and starting one when none answers. A helper
-- answers GET /ping with {"app":"brimvale-resolve-helper"}; it records its
-- process and port in helper.json in its work folder, and otherwise listens
-- on one of the ports 47821 to 47830 (or on one the system chose, when
-- other programs hold them all: then only the file tells). The probe talks
-- to the port through LuaJIT's FFI where it is there, otherwise through
-- curl.
--
-- Any account on the machine can listen on a loopback port and answer like
-- a helper, so an answer counts only from a socket of this script's own
-- account: the uid of the listening socket in /proc/net/tcp (and tcp6), and
-- for the file's process the uid in /proc/<pid>/status, are compared with
-- the script's own. A host without io cannot read them; the script then
-- asks the range as it is.
local need = ...
local layout = need("layout")
local helper = {}

helper.FIRST_PORT, helper.LAST_PORT = 47821, 47830
helper.NAME = "brimvale-resolve-helper"
helper.PORT_FILE = "helper.json"
helper.PROC = "/proc" -- tests point this elsewhere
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

-- The text of the file at `path` (at most `limit` bytes), or nil where it
-- cannot be read or the host has no io.
function helper.read_file(path, limit)
  if not (type(io) == "table" and type(io.open) == "function") then return nil end
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read(limit or "*a")
  f:close()
  return text
end
local read_text = helper.read_file

-- The effective uid in the text of a /proc/<pid>/status file, or nil.
function helper.status_uid(text)
  local uid = text and text:match("\nUid:%s+%d+%s+(%d+)")
  return uid and tonumber(uid)
end

local function process_uid(pid)
  return helper.status_uid(read_text(helper.PROC .. "/" .. pid .. "/status", 65536))
end

-- Whether the process `pid` runs the helper program: its first argument
-- names it (the name the helper was started by, with or without a folder).
function helper.runs_helper(pid)
  local cmdline = read_text(helper.PROC .. "/" .. pid .. "/cmdline", 65536)
  local program = cmdline and cmdline:match("^([^%z]+)")
  if not program then return false end
  local name = program:match("([^/]+)$")
  return name == helper.NAME or name:sub(1, #helper.NAME + 1) == helper.NAME .. "-"
end

-- A local address of /proc/net/tcp or tcp6 on which a listener takes
-- connections to 127.0.0.1: that address (the kernel prints the
-- network-order word as a host integer, so both byte orders are taken; an
-- address in the other order only makes an own port look foreign), the
-- IPv4 any address, or their IPv6 forms (v4-mapped, and :: of a dual-stack
-- listener).
local LOOPBACK_ADDRESSES = {
  ["0100007F"] = true, ["7F000001"] = true, ["00000000"] = true,
  ["0000000000000000FFFF00000100007F"] = true, ["0000000000000000FFFF00007F000001"] = true,
  ["00000000000000000000FFFF0100007F"] = true, ["00000000000000000000FFFF7F000001"] = true,
  ["00000000000000000000000000000000"] = true,
}

-- The uids of the sockets in `table_text` (the text of /proc/net/tcp or
-- tcp6) that listen on `port` where 127.0.0.1 reaches them, appended to
-- `uids`. Sockets no process holds (inode 0) name nobody and are left out.
function helper.listener_uids(table_text, port, uids)
  uids = uids or {}
  local want = string.format("%04X", port)
  for line in (table_text or ""):gmatch("[^\n]+") do
    local addr, lport, state, uid, inode =
      line:match("^%s*%d+:%s+(%x+):(%x+)%s+%x+:%x+%s+(%x+)%s+%S+%s+%S+%s+%S+%s+(%d+)%s+%d+%s+(%d+)")
    if addr and lport:upper() == want and state:upper() == "0A" and LOOPBACK_ADDRESSES[addr:upper()] and
      inode ~= "0" then
      uids[#uids + 1] = tonumber(uid)
    end
  end
  return uids
end

-- Whether something listens on 127.0.0.1:`port` and every such socket is
-- of the account `uid`.
local function listener_is_own(port, uid)
  local uids = helper.listener_uids(read_text(helper.PROC .. "/net/tcp"), port)
  helper.listener_uids(read_text(helper.PROC .. "/net/tcp6"), port, uids)
  if #uids == 0 then return false end
  for _, owner in ipairs(uids) do
    if owner ~= uid then return false end
  end
  return true
end

-- A helper of the account `uid` answers on `port`: its socket is the
-- account's before the probe and still after it (so a port given up in
-- between is not taken for the helper's).
local function own_helper_answers(port, uid)
  return listener_is_own(port, uid) and helper.ping(port) and listener_is_own(port, uid)
end

-- The pid and port helper.json in the work folder records, or nil.
function helper.parse_port_file(text)
  local pid, port = (text or ""):match('^%s*{%s*"pid"%s*:%s*(%d+)%s*,%s*"port"%s*:%s*(%d+)%s*}%s*$')
  pid, port = tonumber(pid), tonumber(port)
  if not pid or pid < 1 or not port or port < 1 or port > 65535 then return nil end
  return pid, port
end

-- The port of this account's running helper, or nil: the one helper.json
-- names when its process runs the helper as this account and its socket is
-- this account's, else the first port of the default range whose socket is
-- this account's and where a helper answers.
function helper.find_port(getenv)
  if not (io and io.open) then
    for port = helper.FIRST_PORT, helper.LAST_PORT do
      if helper.ping(port) then return port end
    end
    return nil
  end
  local uid = helper.status_uid(read_text(helper.PROC .. "/self/status", 65536))
  if not uid then return nil end -- nothing can be checked, so nothing is trusted
  local file = layout.join(layout.work_dir(getenv or os.getenv), helper.PORT_FILE)
  local pid, port = helper.parse_port_file(read_text(file, 4096))
  if pid and process_uid(pid) == uid and helper.runs_helper(pid) and own_helper_answers(port, uid) then
    return port
  end
  for p = helper.FIRST_PORT, helper.LAST_PORT do
    if own_helper_answers(p, uid) then return p end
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
  getenv = getenv or os.getenv
  local port = helper.find_port(getenv)
  if port then return "running", port end
  local program = helper.find_program(script_path, recorded, getenv("PATH"))
  if not program then return nil, "the helper program " .. helper.NAME .. " was not found" end
  if not (os and os.execute) then return nil, "this Resolve lets scripts start no programs" end
  os.execute(helper.launch_command(program))
  return "started", program
end

return helper
