# Sourced by the run and test scripts: installs the Debian packages that are
# missing, with apt-get when run as root; otherwise prints the exact
# apt-get line and stops.
brimvale_missing_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  printf '%s\n' "${missing[@]}"
}

brimvale_require_packages() {
  local missing
  mapfile -t missing < <(brimvale_missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  [ -z "${missing[0]}" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null || apt-get update
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    echo "These Debian packages are missing. Install them with:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
}

# What building and running the helper needs.
BRIMVALE_RUN_PACKAGES=(g++ cmake ninja-build curl ffmpeg xdg-utils procps ca-certificates)
# What the whole test suite needs on top.
BRIMVALE_TEST_PACKAGES=(libgtest-dev libgmock-dev python3 openssl clang-16 libclang-rt-16-dev chromium nodejs luajit)

# The browser tests drive Chromium with playwright-core from npm, pinned by
# tests/panel/package-lock.json (it downloads no browser of its own).
brimvale_require_node_modules() {
  if [ ! -d tests/panel/node_modules/playwright-core ]; then
    (cd tests/panel && npm ci --no-audit --no-fund)
  fi
}
