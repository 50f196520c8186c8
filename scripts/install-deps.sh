#!/usr/bin/env bash
# Installs the Debian packages a make target needs, and nothing more. Quiet and idempotent:
# does nothing when all is present.
#
#   install-deps.sh          the build: compiler, CMake and the libraries (make build)
#   install-deps.sh --demo   also what the demo runs: Node.js with the node-opcua
#                            controllers, sqlite3, curl (make demo)
#   install-deps.sh --bench  also Google Benchmark, strace, sqlite3, curl (make bench)
#   install-deps.sh --test   also clang with its sanitizer runtimes, lld, GoogleTest, Node.js
#                            with node-opcua, lighttpd and htdigest (camera Digest tests),
#                            chromium and the Prometheus parser (status page tests), sqlite3
#                            (make test, make tsan, make fuzz)
#   install-deps.sh --deb    also the package tools: dpkg-dev, lintian, systemd, sqlite3 (make deb)
#   install-deps.sh --cross ARCH
#                            the build for arm64 or armhf on this machine: Debian's cross
#                            toolchain, the emulator, the package tools and the ARCH
#                            libraries (multiarch), with yaml-cpp's development files in
#                            build/sysroot/ARCH (make deb/demo/cross-test ARCH=...)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=build
case "${1:-}" in
  "") ;;
  --demo) mode="demo" ;;
  --bench) mode="bench" ;;
  --test) mode="test" ;;
  --deb) mode="deb" ;;
  --cross)
    mode="cross"
    CROSS=${2:-}
    case "$CROSS" in
      arm64 | armhf) ;;
      *) echo "usage: $0 --cross arm64|armhf" >&2; exit 2 ;;
    esac
    ;;
  *) echo "usage: $0 [--demo|--bench|--test|--deb|--cross arm64|armhf]" >&2; exit 2 ;;
esac

# What every build compiles against (the gateway and the simulators).
PKGS=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libyaml-cpp-dev nlohmann-json3-dev libpugixml-dev libre2-dev libfmt-dev
  zlib1g-dev libexpected-dev libcpp-httplib-dev ca-certificates
)
case "$mode" in
  demo) PKGS+=(sqlite3 curl python3) ;;
  bench) PKGS+=(libbenchmark-dev strace sqlite3 curl) ;;
  # lld links the sanitizer test programs much faster than the default linker; clang's
  # sanitizer runtimes are only a recommendation of clang, and the test build needs them.
  # The camera tests run lighttpd behind Digest (htdigest makes its password file); the
  # status page tests load it in a headless browser and parse /metrics independently.
  test) PKGS+=(clang lld libclang-rt-14-dev libgtest-dev libgmock-dev sqlite3 curl lighttpd apache2-utils
    chromium python3-prometheus-client) ;;
  # The install round of deb-check seeds and reads weighings.db.
  deb) PKGS+=(dpkg-dev binutils lintian systemd sqlite3) ;;
esac
# The ARCH libraries install beside this machine's own (Multi-Arch: same); header-only and
# Architecture: all packages serve both. libyaml-cpp-dev is Multi-Arch: none: its ARCH copy
# would remove the amd64 one and break the native build, so only its runtime library comes
# from apt here and the development files are unpacked into build/sysroot/ARCH below.
FOREIGN=(libboost1.81-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev libpugixml-dev libre2-dev
  libfmt-dev zlib1g-dev libcpp-httplib-dev libgtest-dev libgmock-dev libyaml-cpp0.7)
if [ "$mode" = cross ]; then
  # The cross build configures its tests too; the packages' install round needs sqlite3.
  PKGS+=(dpkg-dev binutils lintian systemd file sqlite3 "crossbuild-essential-$CROSS" qemu-user-static)
  for p in "${FOREIGN[@]}"; do PKGS+=("$p:$CROSS"); done
fi
NODE=no
case "$mode" in demo | test) NODE=yes ;; esac

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$NODE" = yes ]; then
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

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
export DEBIAN_FRONTEND=noninteractive
# The native build's yaml-cpp must survive every apt step of a cross set-up.
native_yaml_ok() {
  local s
  s=$(dpkg-query -W -f='${Status}' "libyaml-cpp-dev:$(dpkg --print-architecture)" 2>/dev/null) || return 1
  [ "$s" = "install ok installed" ]
}
if [ "$mode" = cross ] && ! grep -qx "$CROSS" <<<"$(dpkg --print-foreign-architectures)"; then
  echo "install-deps: adding the architecture $CROSS to dpkg"
  run "dpkg --add-architecture $CROSS" "${SUDO[@]}" dpkg --add-architecture "$CROSS"
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  yaml_before=no
  native_yaml_ok && yaml_before=yes
  run "apt-get update" "${SUDO[@]}" apt-get update -qq
  # --no-remove: a step that would take a package away (such as this machine's own
  # libyaml-cpp-dev for a foreign one) stops instead.
  if ! run "apt-get install ${missing[*]}" "${SUDO[@]}" apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"; then
    # Name the packages that are still missing, so the reader knows what to look at.
    still=()
    for p in "${missing[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || still+=("$p")
    done
    echo "install-deps: not installed: ${still[*]:-none}" >&2
    exit 1
  fi
  if [ "$yaml_before" = yes ] && ! native_yaml_ok; then
    echo "install-deps: libyaml-cpp-dev for $(dpkg --print-architecture) is gone after installing ${missing[*]}: the native build is broken (apt-get install libyaml-cpp-dev mends it)" >&2
    exit 1
  fi
fi

# yaml-cpp's headers and CMake files for ARCH, unpacked from its package (never installed).
if [ "$mode" = cross ]; then
  SYSROOT=build/sysroot/$CROSS
  ver=$(dpkg-query -W -f='${Version}' "libyaml-cpp0.7:$CROSS")
  stamp="$SYSROOT/.libyaml-cpp-dev_$ver"
  if [ ! -f "$stamp" ]; then
    echo "install-deps: unpacking libyaml-cpp-dev:$CROSS $ver into $SYSROOT"
    rm -rf "$SYSROOT"
    mkdir -p "$SYSROOT"
    dl=$(mktemp -d)
    # apt-get download writes into the current directory, as the user _apt when it can.
    chmod 0755 "$dl"
    run "apt-get download libyaml-cpp-dev:$CROSS=$ver" bash -c "cd '$dl' && apt-get download -qq 'libyaml-cpp-dev:$CROSS=$ver'"
    run "unpacking libyaml-cpp-dev" dpkg-deb -x "$dl"/libyaml-cpp-dev_*.deb "$SYSROOT"
    rm -rf "$dl"
    # Its CMake targets name the library beside them: link to the installed runtime copy.
    triplet=$(dpkg-architecture -a "$CROSS" -qDEB_HOST_MULTIARCH 2>/dev/null)
    for so in /usr/lib/"$triplet"/libyaml-cpp.so.*; do
      ln -sf "$so" "$SYSROOT/usr/lib/$triplet/"
    done
    touch "$stamp"
  fi
  native_yaml_ok || { echo "install-deps: libyaml-cpp-dev for $(dpkg --print-architecture) is not installed: the native build needs it" >&2; exit 1; }
fi

# node-opcua controllers for the OPC UA tests and the demo (pinned with a lock file)
if [ "$NODE" = yes ]; then
  for dir in tools/opcua-sim; do
    if [ -f "$dir/package-lock.json" ] && [ ! -f "$dir/node_modules/.package-lock.json" -o "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      echo "install-deps: npm ci in $dir"
      run "npm ci in $dir" bash -c "cd '$dir' && npm ci --no-audit --no-fund --loglevel=error"
    fi
  done
fi
exit 0
