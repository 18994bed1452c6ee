# Sourced by the run, test, benchmark and package scripts: installs the
# Debian packages that are missing, with apt-get when run as root; otherwise
# (or with BRIMVALE_NO_APT set, as the tests set it) prints the exact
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
  if [ "$(id -u)" -eq 0 ] && [ -z "${BRIMVALE_NO_APT:-}" ]; then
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
# What building the Debian package needs on top (dpkg-shlibdeps).
BRIMVALE_PACKAGE_PACKAGES=(dpkg-dev)
# What the whole test suite needs on top: the package tests build the
# package and check it with lintian, desktop-file-validate and man.
BRIMVALE_TEST_PACKAGES=(libgtest-dev libgmock-dev python3 openssl clang-16 libclang-rt-16-dev chromium nodejs
  unicode-data iproute2 luajit
  "${BRIMVALE_PACKAGE_PACKAGES[@]}" lintian desktop-file-utils man-db)

# What every benchmark build needs on top (CMake finds them all whichever
# benchmark is built); the scripts add the programs they compare with.
BRIMVALE_BENCH_PACKAGES=(libbenchmark-dev nlohmann-json3-dev rapidjson-dev python3)

# The browser tests drive Chromium with playwright-core from npm, pinned by
# tests/panel/package-lock.json (it downloads no browser of its own).
brimvale_require_node_modules() {
  if [ ! -d tests/panel/node_modules/playwright-core ]; then
    (cd tests/panel && npm ci --no-audit --no-fund)
  fi
}
