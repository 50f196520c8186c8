#!/usr/bin/env bash
# Installs the Debian packages the build needs and, on request, what the tests and the
# package build need. Quiet and idempotent: does nothing when all is present.
#
#   install-deps.sh          compiler, CMake and libraries (make build, make demo)
#   install-deps.sh --test   also Node.js, npm, clang's sanitizer runtimes, lld and the
#                            node-opcua test controllers (make test, make fuzz)
#   install-deps.sh --deb    also the package tools: dpkg-dev, lintian, systemd (make deb)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=build
case "${1:-}" in
  "") ;;
  --test) mode="test" ;;
  --deb) mode="deb" ;;
  *) echo "usage: $0 [--test|--deb]" >&2; exit 2 ;;
esac

PKGS=(
  build-essential cmake ninja-build pkg-config clang
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev sqlite3
  libyaml-cpp-dev nlohmann-json3-dev libpugixml-dev libre2-dev libfmt-dev
  zlib1g-dev libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev ca-certificates curl lighttpd apache2-utils strace
)
[ "$mode" = deb ] && PKGS+=(dpkg-dev binutils lintian systemd)
# lld links the sanitizer test programs much faster than the default linker; clang's
# sanitizer runtimes are only a recommendation of clang, and the test build needs them.
# The status page tests load it in a headless browser and parse /metrics independently.
[ "$mode" = test ] && PKGS+=(lld libclang-rt-14-dev chromium python3-prometheus-client)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$mode" = test ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

# Runs a command quietly; on failure shows what it printed and which step failed.
run() {
  local what=$1
  shift
  local out
  if ! out=$("$@" 2>&1); then
    echo "install-deps: $what failed:" >&2
    printf '%s\n' "$out" | tail -n 40 >&2
    return 1
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=()
  [ "$(id -u)" -eq 0 ] || SUDO=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  run "apt-get update" "${SUDO[@]}" apt-get update -qq
  if ! run "apt-get install ${missing[*]}" "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    # Name the packages that are still missing, so the reader knows what to look at.
    still=()
    for p in "${missing[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || still+=("$p")
    done
    echo "install-deps: not installed: ${still[*]:-none}" >&2
    exit 1
  fi
fi

# node-opcua controllers for the OPC UA tests and simulators (pinned with a lock file)
if [ "$mode" = test ]; then
  for dir in tools/opcua-sim; do
    if [ -f "$dir/package-lock.json" ] && [ ! -f "$dir/node_modules/.package-lock.json" -o "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      echo "install-deps: npm ci in $dir"
      run "npm ci in $dir" bash -c "cd '$dir' && npm ci --no-audit --no-fund --loglevel=error"
    fi
  done
fi
exit 0
