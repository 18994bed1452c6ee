#!/bin/sh
# brimvale-resolve-install-script [FOLDER]
#
# Copies the Brimvale script for DaVinci Resolve into Resolve's per-user
# Scripts folder (default: ~/.local/share/DaVinciResolve/Fusion/Scripts/Utility),
# where Resolve lists it as Workspace > Scripts > Utility > Brimvale after a
# restart. The copy records where the helper program of this installation
# is, so the script can start it. Running it again replaces the copy.
set -eu

bin_dir=$(cd "$(dirname "$0")" && pwd)
source_script="$bin_dir/../share/brimvale-resolve/resolve/Brimvale.lua"
helper="$bin_dir/brimvale-resolve-helper"
dest_dir=${1:-"${HOME:-.}/.local/share/DaVinciResolve/Fusion/Scripts/Utility"}

if [ ! -f "$source_script" ]; then
  echo "brimvale-resolve-install-script: $source_script is missing" >&2
  exit 1
fi
mkdir -p "$dest_dir"
target="$dest_dir/Brimvale.lua"
tmp="$dest_dir/.Brimvale.lua.tmp.$$"
# The helper's path goes in as hex text, so no character of it can break
# the Lua line it is written into.
helper_hex=$(printf '%s' "$helper" | od -An -v -tx1 | tr -d ' \n')
awk -v hex="$helper_hex" '
  /^local BRIMVALE_RECORDED_HELPER_HEX = / && !done {
    print "local BRIMVALE_RECORDED_HELPER_HEX = \"" hex "\" -- written by brimvale-resolve-install-script"
    done = 1
    next
  }
  { print }
' "$source_script" > "$tmp"
mv -f "$tmp" "$target"
echo "Installed the Brimvale script to $target"
