#!/usr/bin/env bash
# Install, upgrade, remove and purge of the packages in a throw-away root, run by check-deb.sh
# inside a private mount namespace (unshare -m). The root is a copy-on-write overlay of this
# system on a tmpfs: dpkg --root runs the maintainer scripts chrooted there for real (adduser,
# owners and modes, the unit's state), and nothing reaches the real system.
# Usage: lifecycle-deb.sh MAIN.deb TOOLS.deb LATER-MAIN.deb LATER-TOOLS.deb
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 MAIN.deb TOOLS.deb LATER-MAIN.deb LATER-TOOLS.deb" >&2; exit 2; }
main=$1 tools=$2 latermain=$3 latertools=$4
# QELVO_EMULATOR: the user-mode emulator that runs a cross-built binary in the root.
emu=${QELVO_EMULATOR:+$QELVO_EMULATOR }
say() { printf 'deb-check: lifecycle: %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  exit 1
}

T=$(mktemp -d /tmp/qelvo-lifecycle.XXXXXX)
R=$T/root
cleanup() {
  umount -R "$R/dev" 2>/dev/null || true
  umount "$R/proc" 2>/dev/null || true
  umount "$R" 2>/dev/null || true
  umount "$T" 2>/dev/null || true
  rmdir "$T" 2>/dev/null || true
}
trap cleanup EXIT
mount -t tmpfs -o mode=0700 qelvo-lifecycle "$T"
mkdir "$T/upper" "$T/work" "$R"
mount -t overlay qelvo-lifecycle -o "lowerdir=/,upperdir=$T/upper,workdir=$T/work" "$R"
# The scripts write to /dev/null and programs read /proc; everything else stays inside the
# overlay.
mount --rbind /dev "$R/dev"
mount -t proc proc "$R/proc"

in_root() { chroot "$R" "$@"; }
pkg() { DEBIAN_FRONTEND=noninteractive dpkg --root="$R" "$@" </dev/null >>"$T/dpkg.log" 2>&1 || { cat "$T/dpkg.log" >&2; fail "dpkg $*"; }; }
status() {
  local s
  s=$(dpkg-query --root="$R" -W -f='${Status} ${Version}' "$1" 2>/dev/null) || s=not-installed
  case "$s" in *" not-installed"*) s=not-installed ;; esac
  echo "$s"
}
# Owner, group and mode as the root's own user database names them.
owner() { in_root stat -c '%U:%G %a' "$1"; }
sum() { sha256sum <"$R$1" | cut -d' ' -f1; }
want() {
  local what=$1 got=$2 expected=$3
  [ "$got" = "$expected" ] || fail "$what: '$got', expected '$expected'"
}
# Links of the root point into the root: -L, not -e, for them.
present() { for f in "$@"; do [ -e "$R$f" ] || [ -L "$R$f" ] || fail "$f is missing"; done; }
absent() { for f in "$@"; do [ ! -e "$R$f" ] && [ ! -L "$R$f" ] || fail "$f is still there"; done; }

state=/var/lib/qelvo-scale-reader
conf=/etc/qelvo-gateway
wants=/etc/systemd/system/multi-user.target.wants/qelvo-scale-reader.service
version=$(dpkg-deb -f "$main" Version)
later=$(dpkg-deb -f "$latermain" Version)
dpkg --compare-versions "$later" gt "$version" || fail "$later is not later than $version"

# A copy of a machine that has the packages already is brought back to none first.
if [ "$(status qelvo-scale-reader)" != not-installed ]; then
  QELVO_PURGE_DATA=yes pkg --purge qelvo-scale-reader-tools qelvo-scale-reader
fi
in_root rm -rf "$state" "$conf" /var/log/brevik

say "install $version"
pkg --install "$main" "$tools"
want "status" "$(status qelvo-scale-reader)" "install ok installed $version"
want "tools status" "$(status qelvo-scale-reader-tools)" "install ok installed $version"
in_root getent passwd qelvo >/dev/null || fail "no user qelvo"
want "home of qelvo" "$(in_root getent passwd qelvo | cut -d: -f6)" "$state"
want "$state" "$(owner $state)" "qelvo:qelvo 750"
want "/var/log/brevik" "$(owner /var/log/brevik)" "qelvo:qelvo 755"
want "$conf" "$(owner $conf)" "root:qelvo 770"
want "$conf/pakto-scale-config.yaml" "$(owner $conf/pakto-scale-config.yaml)" "root:qelvo 640"
want "$conf/scale-config.yaml" "$(owner $conf/scale-config.yaml)" "root:qelvo 660"
present /lib/systemd/system/qelvo-scale-reader.service /usr/lib/qelvo-scale-reader/qelvo-camera-sim \
  /usr/bin/qelvo-scale-sim /usr/bin/qelvo-camera-sim /usr/bin/qelvo-central-system-sim
absent "$wants" # needs its configuration first: not enabled by the install
want "-version" "$(in_root ${emu}/usr/bin/qelvo-scale-reader -version)" "qelvo-scale-reader $(dpkg-deb -f "$main" Version | sed 's/[+~].*//')"
# The README's commissioning command, as the service user: it must read the shipped
# configuration (empty, so nothing is dialled) and print its table.
checked=$(in_root runuser -u qelvo -- sh -c "cd /var/lib/qelvo-scale-reader && ${emu}/usr/bin/qelvo-scale-reader -check -config-path /etc/qelvo-gateway" 2>"$T/check.err") && fail "-check passed on the empty configuration"
grep -q '^central system .*control_centre_url is empty' <<<"$checked" || { cat "$T/check.err" >&2; fail "-check as qelvo printed: $checked"; }
# It only reads: the working directory is as empty as the install left it.
want "files -check left in $state" "$(ls -A "$R$state")" ""

# What a site adds: weighings, secrets, a changed configuration, logs, its own files, and the
# service enabled.
sqlite3 "$R$state/weighings.db" "CREATE TABLE weighings(id TEXT); INSERT INTO weighings VALUES('01J0000000000000000000000')"
printf "GATEWAY_PASSWORD='s3cr\$t'\n" >"$R$state/.env"
printf 'certificate\n' >"$R$state/cert.pem"
in_root chown qelvo:qelvo "$state/weighings.db" "$state/.env" "$state/cert.pem"
printf '# weighbridge 3, north gate\n' >>"$R$conf/pakto-scale-config.yaml"
printf 'services: []\n' >"$R$conf/scale-config.yaml"
printf 'who to call\n' >"$R$conf/site-notes.txt"
printf 'gateway log\n' >"$R/var/log/brevik/qelvo-scale-reader.log"
printf 'rotated\n' | gzip >"$R/var/log/brevik/qelvo-scale-reader-2026-12-01T00-00-00.000.log.gz"
printf 'another program of this site\n' >"$R/var/log/brevik/other.log"
systemctl --root="$R" enable qelvo-scale-reader.service >/dev/null 2>&1 || fail "systemctl enable"
present "$wants"
kept=("$state/weighings.db" "$state/.env" "$state/cert.pem" "$conf/pakto-scale-config.yaml" "$conf/scale-config.yaml"
  "$conf/site-notes.txt")
declare -A before mode
for f in "${kept[@]}"; do
  before[$f]=$(sum "$f")
  mode[$f]=$(owner "$f")
done
unchanged() {
  for f in "$@"; do
    present "$f"
    want "content of $f after $step" "$(sum "$f")" "${before[$f]}"
    want "owner and mode of $f after $step" "$(owner "$f")" "${mode[$f]}"
  done
}

step="upgrade to $later"
say "$step"
pkg --install "$latermain" "$latertools"
want "status" "$(status qelvo-scale-reader)" "install ok installed $later"
unchanged "${kept[@]}"
want "$state" "$(owner $state)" "qelvo:qelvo 750"
present "$wants" /var/log/brevik/qelvo-scale-reader.log
in_root ${emu}/usr/bin/qelvo-scale-reader -version >/dev/null || fail "binary after the upgrade"

step="remove"
say "$step"
pkg --remove qelvo-scale-reader-tools qelvo-scale-reader
want "status" "$(status qelvo-scale-reader)" "deinstall ok config-files $later"
absent /usr/bin/qelvo-scale-reader /lib/systemd/system/qelvo-scale-reader.service /usr/lib/qelvo-scale-reader
unchanged "${kept[@]}"
present /var/log/brevik/qelvo-scale-reader.log

step="purge"
say "$step (weighings kept)"
pkg --purge qelvo-scale-reader-tools qelvo-scale-reader
want "status" "$(status qelvo-scale-reader)" "not-installed"
# What the package made goes: its conffiles, its logs, the unit's links.
absent "$conf/pakto-scale-config.yaml" "$conf/scale-config.yaml" /var/log/brevik/qelvo-scale-reader.log \
  /var/log/brevik/qelvo-scale-reader-2026-12-01T00-00-00.000.log.gz "$wants" /etc/systemd/system/qelvo-scale-reader.service
# What the site made stays, and the directories that hold it.
unchanged "$state/weighings.db" "$state/.env" "$state/cert.pem" "$conf/site-notes.txt"
present /var/log/brevik/other.log

step="install over kept data"
say "$step"
pkg --install "$main" "$tools"
unchanged "$state/weighings.db" "$state/.env" "$state/cert.pem" "$conf/site-notes.txt"
want "rows in weighings.db" "$(sqlite3 "$R$state/weighings.db" 'SELECT count(*) FROM weighings')" "1"

say "purge with QELVO_PURGE_DATA=yes"
QELVO_PURGE_DATA=yes pkg --purge qelvo-scale-reader-tools qelvo-scale-reader
absent "$state"
present "$conf/site-notes.txt" /var/log/brevik/other.log
say "ok: weighings.db, .env, certificates and the operator's configuration survived install, upgrade and remove; purge removed only the package's files (weighings only when asked)"
