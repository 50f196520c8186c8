#!/usr/bin/env bash
# Checks the packages in build/deb: listings, an unpack into an empty root with dpkg, the
# whole life of an installation in a throw-away root (install, upgrade, remove, purge; see
# lifecycle-deb.sh), the unit with systemd-analyze (verify, and the exposure score of
# security), and lintian. Exit code 1 when a check fails; lintian warnings are listed but do
# not fail. ARCH=arm64 or armhf checks the cross-built packages in build/cross-ARCH: the
# binaries run under qemu-user-static, and the install round takes this machine's ARCH
# libraries (multiarch) for their dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD_DEB:-build/deb}
VERSION=$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt | head -1)
NATIVE_ARCH=$(dpkg --print-architecture)
ARCH=${ARCH:-$NATIVE_ARCH}
EMULATOR=()
if [ "$ARCH" != "$NATIVE_ARCH" ]; then
  BUILD=${BUILD_DEB:-build/cross-$ARCH}
  case "$ARCH" in
    arm64) EMULATOR=(/usr/bin/qemu-aarch64-static) ELF="ARM aarch64" ;;
    armhf) EMULATOR=(/usr/bin/qemu-arm-static) ELF="ARM, EABI5" ;;
    *) echo "deb-check: no emulator known for $ARCH" >&2; exit 2 ;;
  esac
fi
MAIN="$BUILD/qelvo-scale-reader_${VERSION}_${ARCH}.deb"
TOOLS="$BUILD/qelvo-scale-reader-tools_${VERSION}_${ARCH}.deb"
say() { printf 'deb-check: %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  exit 1
}
for d in "$MAIN" "$TOOLS"; do [ -f "$d" ] || fail "$d is missing (make deb builds it)"; done

say "contents of $MAIN"
dpkg-deb -I "$MAIN" | sed 's/^/  /'
dpkg-deb -c "$MAIN" | awk '{print "  " $1, $2, $6}'
dpkg-deb -c "$TOOLS" | awk '{print "  " $1, $2, $6}'
listing=$(dpkg-deb -c "$MAIN")
for f in ./usr/bin/qelvo-scale-reader ./lib/systemd/system/qelvo-scale-reader.service \
  ./etc/qelvo-gateway/pakto-scale-config.yaml ./usr/share/doc/qelvo-scale-reader/examples/scale-config.example.yaml; do
  grep -q " $f\$" <<<"$listing" || fail "$f is not in the package"
done
[ "$(dpkg-deb -f "$MAIN" Version)" = "$VERSION" ] || fail "package version is not $VERSION"
dpkg-deb -I "$MAIN" conffiles | grep -qx /etc/qelvo-gateway/pakto-scale-config.yaml || fail "configuration is not a conffile"

# A temporary root: dpkg unpacks both packages there with its own database. Maintainer
# scripts are not run (they would act on this machine's users and systemd).
ROOT=$(mktemp -d /tmp/qelvo-deb-root.XXXXXX)
trap 'rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT/var/lib/dpkg/updates" "$ROOT/var/lib/dpkg/info"
: >"$ROOT/var/lib/dpkg/status"
say "unpacking into $ROOT"
# An empty dpkg database knows no foreign architecture: --force-architecture for the board's.
force=(--force-depends)
[ "${#EMULATOR[@]}" = 0 ] || force+=(--force-architecture)
dpkg --root="$ROOT" --force-not-root --force-script-chrootless --no-triggers "${force[@]}" --unpack "$MAIN" "$TOOLS" >/dev/null 2>&1 ||
  dpkg --root="$ROOT" --force-not-root --no-triggers "${force[@]}" --unpack "$MAIN" "$TOOLS"
[ -x "$ROOT/usr/bin/qelvo-scale-reader" ] || fail "binary not installed in the temporary root"
dpkg --root="$ROOT" -L qelvo-scale-reader >/dev/null || fail "dpkg does not know the package in the temporary root"
if [ "${#EMULATOR[@]}" -gt 0 ]; then
  kind=$(file -b "$ROOT/usr/bin/qelvo-scale-reader")
  say "binary: $kind"
  grep -q "$ELF" <<<"$kind" || fail "the binary is not for $ARCH ($ELF)"
fi
got=$("${EMULATOR[@]}" "$ROOT/usr/bin/qelvo-scale-reader" -version) || fail "-version of the installed binary failed"
[ "$got" = "qelvo-scale-reader $VERSION" ] || fail "-version printed '$got'"
say "installed binary says: $got"
# Every command and path the operator's README shows is on the box.
EMULATOR="${EMULATOR[*]}" bash packaging/check-readme.sh README.md "$ROOT" "$MAIN" "$TOOLS" || fail "README.md shows what the packages do not have"

# The life of an installation, with the maintainer scripts run for real in a copy-on-write
# overlay of this system: needs root, mount namespaces and overlayfs.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null && grep -qw overlay /proc/filesystems && command -v sqlite3 >/dev/null; then
  # A later version of the same binaries, for the upgrade.
  LATER_VERSION="$VERSION+check1"
  LATER="$BUILD/later"
  rm -rf "$LATER"
  mkdir -p "$LATER/x" "$LATER/bin"
  dpkg-deb -x "$MAIN" "$LATER/x"
  dpkg-deb -x "$TOOLS" "$LATER/x"
  cp "$LATER/x/usr/bin/qelvo-scale-reader" "$LATER"/x/usr/lib/qelvo-scale-reader/qelvo-* "$LATER/bin/"
  ARCH=$ARCH DEB_COMPRESS=gzip DEB_VERSION="$LATER_VERSION" BUILD_DEB="$LATER" DEB_BINDIR="$LATER/bin" \
    bash packaging/build-deb.sh >/dev/null || fail "building the $LATER_VERSION packages for the upgrade"
  QELVO_EMULATOR="${EMULATOR[*]}" unshare -m --propagation private bash packaging/lifecycle-deb.sh "$MAIN" "$TOOLS" \
    "$LATER/qelvo-scale-reader_${LATER_VERSION}_${ARCH}.deb" "$LATER/qelvo-scale-reader-tools_${LATER_VERSION}_${ARCH}.deb" ||
    fail "install, upgrade, remove and purge"
  rm -rf "$LATER"
else
  say "install, upgrade, remove and purge need root, unshare, overlayfs and sqlite3: not checked"
fi

if command -v systemd-analyze >/dev/null 2>&1; then
  UNIT="$ROOT/lib/systemd/system/qelvo-scale-reader.service"
  # verify needs the ExecStart binary at its path: check the unit against the temporary root.
  sed "s#/usr/bin/qelvo-scale-reader#$ROOT/usr/bin/qelvo-scale-reader#" "$UNIT" >"$ROOT/qelvo-scale-reader.service"
  say "systemd-analyze verify"
  if ! out=$(systemd-analyze verify --man=no "$ROOT/qelvo-scale-reader.service" 2>&1); then
    printf '%s\n' "$out" >&2
    fail "systemd-analyze verify"
  fi
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/  /'
  score=$(systemd-analyze security --offline=yes "$UNIT" 2>/dev/null | tail -n 1 || true)
  say "systemd-analyze security: ${score:-not available}"
else
  say "systemd-analyze is not installed: unit not verified"
fi

if command -v lintian >/dev/null 2>&1; then
  say "lintian"
  out=$(lintian --tag-display-limit 0 "$MAIN" "$TOOLS" 2>&1 || true)
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/  /'
  if grep -q '^E:' <<<"$out"; then fail "lintian reported errors"; fi
  say "lintian: no errors ($(grep -c '^W:' <<<"$out" || true) warnings)"
else
  say "lintian is not installed (make deb installs it)"
fi
say "ok"
