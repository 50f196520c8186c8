#!/usr/bin/env bash
# The README is the operator's manual for the installed box: every command and path it shows
# must exist there. Takes the commands and paths out of the README's code (indented and fenced
# blocks, `inline code`) and checks them against the packages' file lists, the directories the
# maintainer scripts make, and the options the installed programs' help lists.
#   check-readme.sh README.md ROOT MAIN.deb TOOLS.deb
# ROOT is the packages unpacked (dpkg --root or dpkg-deb -x). EMULATOR (words) runs the
# binaries of another architecture; without one the options are not checked. Exit code 1
# when something the README shows is not on the box.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -eq 4 ] || { echo "usage: $0 README ROOT MAIN.deb TOOLS.deb" >&2; exit 2; }
README=$1 ROOT=$2 MAIN=$3 TOOLS=$4
read -r -a EMU <<<"${EMULATOR:-}"
say() { printf 'readme-check: %s\n' "$*"; }
bad=0
miss() {
  say "MISSING: $*" >&2
  bad=1
}

# Paths in the packages, without the leading "." (directories without their trailing /).
files=$( (dpkg-deb -c "$MAIN"; dpkg-deb -c "$TOOLS") | awk '{print $6}' | sed 's#^\.##; s#/$##; s# -> .*##')
# Directories the maintainer scripts make at install; files below them appear at run time.
made=$(grep -ohE '(/var|/etc)/[A-Za-z0-9._/-]+' packaging/debian/postinst | sed 's#/$##' | sort -u)
# Paths any Debian box has, or that systemctl and the operator make.
system='^/(dev/null|etc/systemd/system(/.*)?|tmp(/.*)?|usr/local(/.*)?|etc/ssl/certs(/.*)?)$'

# The code of the README: indented blocks, fenced blocks, inline code; one piece per line.
code_blocks() {
  awk '/^```/ {fence = !fence; next} fence || /^    / {print}' "$README"
}
inline_code() {
  awk '/^```/ {fence = !fence; next} !fence && !/^    / {print}' "$README" | tr '\n' ' ' | grep -oE '`[^`]+`' | tr -d '`'
}

# --- paths ---
paths=$({ code_blocks; inline_code; } | grep -oE '(^|[^A-Za-z0-9._~$-])/(usr|etc|lib|var)/[A-Za-z0-9._/+@-]*' |
  sed -E 's#^[^/]##; s#[.,:;)]+$##; s#/$##' | sort -u)
n=0
while IFS= read -r p; do
  [ -n "$p" ] || continue
  n=$((n + 1))
  if grep -qxF -- "$p" <<<"$files"; then continue; fi
  # A directory the package ships something in.
  if grep -q -- "^$p/" <<<"$files"; then continue; fi
  found=0
  while IFS= read -r d; do
    [ -n "$d" ] || continue
    case "$p" in "$d" | "$d"/*) found=1 ;; esac
  done <<<"$made"
  [ "$found" = 1 ] && continue
  [[ "$p" =~ $system ]] && continue
  miss "path $p is not in the packages nor made by their maintainer scripts"
done <<<"$paths"
say "$n paths checked"
# Paths of the source tree (a build directory, the tools' sources) are not on the box.
while IFS= read -r p; do
  [ -n "$p" ] && miss "source-tree path $p"
done < <({ code_blocks; inline_code; } | grep -oE '(^|[ =(])(\./)?(build|tools|scripts|bench)/[A-Za-z0-9._/-]+' | sed -E 's/^[ =(]//' | sort -u)

# --- commands ---
# A command is a word qelvo-* at the start of a code line or after sudo, runuser ... --,
# sh -c ', &&, ; or |, with the options that follow it.
cmds=$(code_blocks | sed -E 's/^ +//; s/^\$ //; s#^ExecStart=(/usr/bin/)?##' | sed -E "s/( \| |&&|;|')/\n/g" |
  sed -E 's/^ +//; s/^(sudo|exec) +//; s/^runuser +-u +[a-z]+ +-- +//; s/^([A-Z_]+=[^ ]* +)+//' |
  grep -E '^qelvo-[a-z-]+( |$)' | sort -u || true)
n=0
declare -A help=()
while IFS= read -r line; do
  [ -n "$line" ] || continue
  n=$((n + 1))
  cmd=${line%% *}
  bin=""
  for dir in /usr/bin /usr/sbin; do
    if grep -qxF -- "$dir/$cmd" <<<"$files"; then bin="$dir/$cmd"; fi
  done
  if [ -z "$bin" ]; then
    miss "command $cmd (\"$line\") is not on the PATH of the installed box"
    continue
  fi
  if [ -z "${help[$cmd]+x}" ]; then
    if [ -n "${EMULATOR+x}" ] || [ "$(dpkg-deb -f "$MAIN" Architecture)" = "$(dpkg --print-architecture)" ]; then
      help[$cmd]=$("${EMU[@]}" "$ROOT$bin" -h 2>&1 || true)
    else
      help[$cmd]=""
    fi
  fi
  [ -n "${help[$cmd]}" ] || continue
  for opt in $(grep -oE '(^| |\[)--?[a-z][a-z0-9-]*' <<<"${line#* }" | tr -d ' [' | sort -u); do
    name=$(sed -E 's/^-+//' <<<"$opt")
    if ! grep -qE -- "(^|[^a-z0-9-])--?$name([^a-z0-9-]|$)" <<<"${help[$cmd]}"; then
      miss "option $opt of $cmd (\"$line\") is not in its help"
    fi
  done
done <<<"$cmds"
say "$n command lines checked"

# The manual page names every option of the help.
man=$(zcat "$ROOT/usr/share/man/man8/qelvo-scale-reader.8.gz" 2>/dev/null | sed 's/\\-/-/g' || true)
if [ -n "$man" ] && [ -n "${help[qelvo-scale-reader]:-}" ]; then
  for name in $(grep -oE '^ +-[a-z][a-z0-9-]*' <<<"${help[qelvo-scale-reader]}" | sed -E 's/^ +-//' | sort -u); do
    grep -qE -- "(^|[^a-z0-9-])-$name([^a-z0-9-]|$)" <<<"$man" || miss "option -$name is not in the manual page"
  done
fi
[ "$bad" = 0 ] || exit 1
say "ok"
