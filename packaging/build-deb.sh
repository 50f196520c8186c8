#!/usr/bin/env bash
# Builds qelvo-scale-reader_<version>_<arch>.deb and qelvo-scale-reader-tools_<version>_<arch>.deb
# from an optimised build in build/deb. The version comes from project() in CMakeLists.txt.
# Output: build/deb/*.deb; compiler output goes to build/deb/build.log. DEB_COMPRESS=gzip
# packs faster than the default xz; DEB_VERSION overrides the package version (the upgrade
# check of check-deb.sh builds a later one from the same binaries).
# ARCH=arm64 or ARCH=armhf cross-builds for the board in build/cross-ARCH with Debian's cross
# toolchain and cmake/ARCH.cmake (scripts/install-deps.sh --cross ARCH sets them up); that
# build directory also holds the test programs (make cross-test) and the demo's gateway.
#   build-deb.sh --compile-only TARGET...   configure and compile only (all: everything)
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(qelvo-scale-reader qelvo-scale-sim qelvo-cs-sim qelvo-camera-sim)
COMPILE_ONLY=0
if [ "${1:-}" = --compile-only ]; then
  COMPILE_ONLY=1
  shift
  TARGETS=("$@")
  [ "${#TARGETS[@]}" -gt 0 ] || { echo "usage: $0 --compile-only TARGET..." >&2; exit 2; }
fi
NATIVE_ARCH=$(dpkg --print-architecture)
ARCH=${ARCH:-$NATIVE_ARCH}
CROSS=
STRIP=strip
BUILD=${BUILD_DEB:-build/deb}
if [ "$ARCH" != "$NATIVE_ARCH" ]; then
  [ -f "cmake/$ARCH.cmake" ] || { echo "deb: no toolchain file cmake/$ARCH.cmake (arm64 and armhf are known)" >&2; exit 1; }
  CROSS=$ARCH
  STRIP=$(dpkg-architecture -a "$ARCH" -qDEB_HOST_GNU_TYPE 2>/dev/null)-strip
  # dpkg-shlibdeps looks the libraries up for this architecture.
  export DEB_HOST_ARCH=$ARCH
  BUILD=${BUILD_DEB:-build/cross-$ARCH}
fi
JOBS=${JOBS:-$(nproc)}
say() { printf 'deb: %s\n' "$*"; }

VERSION=${DEB_VERSION:-$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt | head -1)}
[ -n "$VERSION" ] || { echo "deb: no VERSION in project() of CMakeLists.txt" >&2; exit 1; }
case "$VERSION" in
  *[!0-9A-Za-z.+~-]* | [!0-9]*) echo "deb: '$VERSION' is not a Debian version" >&2; exit 1 ;;
esac

mkdir -p "$BUILD"
LOG="$PWD/$BUILD/build.log"
: >"$LOG"
# DEB_BINDIR=dir packs binaries built elsewhere (qelvo-scale-reader, qelvo-scale-sim,
# qelvo-cs-sim, qelvo-camera-sim) instead of compiling here.
BINDIR=${DEB_BINDIR:-$BUILD/bin}
if [ -z "${DEB_BINDIR:-}" ]; then
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
say "configuring $BUILD (version $VERSION, $ARCH${CROSS:+, cross-built on $NATIVE_ARCH})"
# Debian's hardening: stack protector, fortified libc calls, read-only relocations bound now.
HARDEN_CXX="-fstack-protector-strong -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2"
HARDEN_LD="-Wl,-z,relro -Wl,-z,now"
kind=(-DQELVO_TESTS=OFF)
if [ -n "$CROSS" ]; then
  # Tests configured too (compiled only when asked for), so that one build of the libraries
  # serves package, demo and tests; one translation unit per target with a precompiled
  # header compiles far faster than file by file.
  kind=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$ARCH.cmake" -DQELVO_TESTS=ON -DCMAKE_UNITY_BUILD=ON
    -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 -DQELVO_PCH=ON)
fi
if ! cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELVO_BENCH=OFF "${kind[@]}" \
  -DCMAKE_C_FLAGS="$HARDEN_CXX" -DCMAKE_CXX_FLAGS="$HARDEN_CXX" -DCMAKE_EXE_LINKER_FLAGS="$HARDEN_LD" \
  "${launcher[@]}" >>"$LOG" 2>&1; then
  tail -n 30 "$LOG" >&2
  exit 1
fi
say "compiling (log: $BUILD/build.log)"
if ! cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}" >>"$LOG" 2>&1; then
  grep -E 'error|FAILED' "$LOG" | head -n 30 >&2 || tail -n 30 "$LOG" >&2
  exit 1
fi
fi
[ "$COMPILE_ONLY" = 0 ] || exit 0

STAGE="$PWD/$BUILD/stage"
rm -rf "$STAGE"

# Shared-library dependencies of the binaries, as dpkg-shlibdeps computes them.
shlibdeps() {
  local pkg=$1
  shift
  local tmp
  tmp=$(mktemp -d)
  mkdir -p "$tmp/debian"
  printf 'Source: qelvo-scale-reader\n\nPackage: %s\nArchitecture: any\n' "$pkg" >"$tmp/debian/control"
  (cd "$tmp" && dpkg-shlibdeps -O "$@" 2>>"$LOG") | sed -n 's/^shlibs:Depends=//p'
  rm -rf "$tmp"
}

doc() {
  local root=$1 pkg=$2
  install -d -m 0755 "$root/usr/share/doc/$pkg"
  install -m 0644 packaging/debian/copyright "$root/usr/share/doc/$pkg/copyright"
  sed "s/@VERSION@/$VERSION/" packaging/debian/changelog | gzip -9n >"$root/usr/share/doc/$pkg/changelog.gz"
  chmod 0644 "$root/usr/share/doc/$pkg/changelog.gz"
}

control() {
  local root=$1 pkg=$2 depends=$3 summary=$4 body=$5
  local size
  size=$(du -k -s --exclude=DEBIAN "$root" | cut -f1)
  install -d -m 0755 "$root/DEBIAN"
  {
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\n' "$pkg" "$VERSION" "$ARCH"
    printf 'Maintainer: qelvo-scale-reader developers <ops@qelvo.invalid>\n'
    printf 'Installed-Size: %s\nDepends: %s\nSection: net\nPriority: optional\n' "$size" "$depends"
    printf 'Description: %s\n%s\n' "$summary" "$body"
  } >"$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 -r md5sum) \
    >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
}

# --- qelvo-scale-reader ---
PKG=qelvo-scale-reader
R="$STAGE/$PKG"
install -d -m 0755 "$R/usr/bin" "$R/lib/systemd/system" "$R/etc/qelvo-gateway" "$R/usr/share/man/man8" \
  "$R/usr/share/doc/$PKG/examples"
install -m 0755 "$BINDIR/qelvo-scale-reader" "$R/usr/bin/"
"$STRIP" --strip-unneeded --remove-section=.comment --remove-section=.note "$R/usr/bin/qelvo-scale-reader"
install -m 0644 packaging/qelvo-scale-reader.service "$R/lib/systemd/system/"
install -m 0644 packaging/examples/pakto-scale-config.yaml packaging/examples/scale-config.yaml "$R/etc/qelvo-gateway/"
install -m 0644 packaging/examples/pakto-scale-config.yaml packaging/examples/scale-config.example.yaml \
  packaging/examples/env.example "$R/usr/share/doc/$PKG/examples/"
install -m 0644 README.md "$R/usr/share/doc/$PKG/README.md"
sed "s/@VERSION@/$VERSION/" packaging/debian/qelvo-scale-reader.8 | gzip -9n >"$R/usr/share/man/man8/qelvo-scale-reader.8.gz"
chmod 0644 "$R/usr/share/man/man8/qelvo-scale-reader.8.gz"
doc "$R" "$PKG"
deps=$(shlibdeps "$PKG" "$R/usr/bin/qelvo-scale-reader")
[ -n "$deps" ] || { echo "deb: dpkg-shlibdeps found no dependencies (see $BUILD/build.log)" >&2; exit 1; }
control "$R" "$PKG" "$deps, adduser" "weighbridge gateway between scales, cameras and a central system" \
" The gateway keeps a WebSocket link to a central system, reads TCP scale
 terminals (Rhewa, Systec/Toledo, RLWS) and OPC UA weighing controllers
 (SIWAREX, PTM) on request, stores each weighing in SQLite and gathers
 camera snapshots and licence-plate readings for it.
 .
 Runs as the systemd service qelvo-scale-reader under the user qelvo;
 qelvo-scale-reader -check tries every configured device before going live."
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$R/DEBIAN/"
printf '/etc/qelvo-gateway/pakto-scale-config.yaml\n/etc/qelvo-gateway/scale-config.yaml\n' >"$R/DEBIAN/conffiles"
chmod 0644 "$R/DEBIAN/conffiles"

# --- qelvo-scale-reader-tools ---
TPKG=qelvo-scale-reader-tools
T="$STAGE/$TPKG"
install -d -m 0755 "$T/usr/lib/qelvo-scale-reader"
for b in qelvo-scale-sim qelvo-cs-sim qelvo-camera-sim; do
  install -m 0755 "$BINDIR/$b" "$T/usr/lib/qelvo-scale-reader/"
  "$STRIP" --strip-unneeded --remove-section=.comment --remove-section=.note "$T/usr/lib/qelvo-scale-reader/$b"
done
# On the PATH under names that say what they are; one manual page for the three.
install -d -m 0755 "$T/usr/bin" "$T/usr/share/man/man1"
for pair in qelvo-scale-sim:qelvo-scale-sim qelvo-camera-sim:qelvo-camera-sim qelvo-cs-sim:qelvo-central-system-sim; do
  ln -s "../lib/qelvo-scale-reader/${pair%%:*}" "$T/usr/bin/${pair##*:}"
done
sed "s/@VERSION@/$VERSION/" packaging/debian/qelvo-simulators.1 | gzip -9n >"$T/usr/share/man/man1/qelvo-scale-sim.1.gz"
for name in qelvo-camera-sim qelvo-central-system-sim; do
  printf '.so man1/qelvo-scale-sim.1\n' | gzip -9n >"$T/usr/share/man/man1/$name.1.gz"
done
chmod 0644 "$T"/usr/share/man/man1/*.gz
doc "$T" "$TPKG"
install -m 0644 tools/scale_sim/README.md "$T/usr/share/doc/$TPKG/README.scale-sim.md"
install -m 0644 tools/camera_sim/README.md "$T/usr/share/doc/$TPKG/README.camera-sim.md"
tdeps=$(shlibdeps "$TPKG" "$T"/usr/lib/qelvo-scale-reader/qelvo-*)
control "$T" "$TPKG" "$tdeps" "commissioning simulators for qelvo-scale-reader" \
" A scale terminal simulator (qelvo-scale-sim: Rhewa, Systec/Toledo, RLWS,
 with faults), a network camera simulator (qelvo-camera-sim: snapshot,
 plate event list, optics) and a console that plays the central system
 (qelvo-central-system-sim), on the PATH, for commissioning a gateway
 without the real scales, cameras or central system."

OUT="$PWD/$BUILD"
for p in "$PKG" "$TPKG"; do
  deb="$OUT/${p}_${VERSION}_${ARCH}.deb"
  dpkg-deb --root-owner-group -Z"${DEB_COMPRESS:-xz}" --build "$STAGE/$p" "$deb" >>"$LOG"
  say "built $deb"
done
