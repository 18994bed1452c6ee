#!/bin/sh
# cmake --install puts the helper, the joined script and the install command
# in place; the command copies the script into Resolve's per-user Scripts
# folder, records the installed helper's path in the copy, and can run again.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0 failed=0
check() { # check NAME COMMAND...
  name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL $name"; fi
}

prefix="$scratch/pre fix"
cmake --install "$build" --prefix "$prefix" >/dev/null
check "helper installed" test -x "$prefix/bin/brimvale-resolve-helper"
check "script installed" test -f "$prefix/share/brimvale-resolve/resolve/Brimvale.lua"
check "command installed" test -x "$prefix/bin/brimvale-resolve-install-script"

home="$scratch/home"
mkdir -p "$home"
out=$(HOME=$home "$prefix/bin/brimvale-resolve-install-script")
target="$home/.local/share/DaVinciResolve/Fusion/Scripts/Utility/Brimvale.lua"
check "says where it went" test "$out" = "Installed the Brimvale script to $target"
check "copied" test -f "$target"
first=$(cat "$target")
HOME=$home "$prefix/bin/brimvale-resolve-install-script" >/dev/null
check "a second run gives the same file" test "$first" = "$(cat "$target")"
check "nothing else left behind" test "$(ls -A "$(dirname "$target")")" = "Brimvale.lua"
cat > "$scratch/recorded.lua" <<'LUA'
local text = io.open(arg[1]):read("*a")
local hex = text:match('local BRIMVALE_RECORDED_HELPER_HEX = "(%x+)"') or ""
io.write((hex:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end)))
LUA
recorded=$(luajit "$scratch/recorded.lua" "$target")
check "the helper's path is recorded" test "$recorded" = "$prefix/bin/brimvale-resolve-helper"
check "the copy compiles" luajit -bl "$target" /dev/null
other="$scratch/elsewhere"
HOME=$home "$prefix/bin/brimvale-resolve-install-script" "$other" >/dev/null
check "a folder can be named" test -f "$other/Brimvale.lua"

echo "$passed passed, $failed failed"
test "$failed" -eq 0
