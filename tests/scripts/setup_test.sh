#!/usr/bin/env bash
# scripts/setup against stand-ins for the package tools and Node.js, on a copy of the
# script in a temporary tree without the page's packages, with a PATH that holds only the
# stand-ins and the few plain tools the script uses: it asks the package manager for
# nothing when every package is there; when one is missing it installs only that one,
# waiting for the package manager's lock instead of failing at once; `--run` leaves the
# test tools out; a Node.js without npm gets Debian's npm; a Node.js too old for the
# page's build (the one on PATH, or the distribution's when there is none yet) stops the
# script with one line that names what to install, before anything is installed.
set -euo pipefail
SETUP="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin" "$work/sys"
cp "$SETUP" "$work/repo/scripts/setup"
for tool in bash dirname grep cmp cp id cat chmod; do ln -s "$(command -v "$tool")" "$work/sys/$tool"; done

# dpkg-query answers "installed" for every package except those named in $MISSING.
cat > "$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
pkg="${@: -1}"
for m in ${MISSING:-}; do [ "$m" = "$pkg" ] && exit 1; done
printf 'install ok installed'
STUB
# apt-get writes down how it was called; installing npm brings the npm command, and
# installing nodejs a node of the distribution's version.
cat > "$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$CALLS"
for a in "$@"; do
  if [ "$a" = npm ]; then printf '#!/bin/sh\necho "npm $*" >> "$CALLS"\n' > "$STUBS/npm"; chmod +x "$STUBS/npm"; fi
  if [ "$a" = nodejs ]; then printf '#!/bin/sh\necho v%s\n' "$DISTRO_NODE" > "$STUBS/node"; chmod +x "$STUBS/node"; fi
done
STUB
# apt-cache names the distribution's nodejs as the candidate, as Debian writes it.
cat > "$work/bin/apt-cache" <<'STUB'
#!/usr/bin/env bash
[ "$*" = "policy nodejs" ] || exit 1
printf 'nodejs:\n  Installed: (none)\n  Candidate: %s+dfsg-6~deb12u2\n' "$DISTRO_NODE"
STUB
cat > "$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
exec "$@"
STUB
chmod +x "$work/bin/"*

fail() { echo "FAIL: $*" >&2; exit 1; }
# run_setup MISSING NODE_VERSION HAS_NPM [ARGS...]; leaves the status in $status.
# NODE_VERSION "absent": no node on PATH; the distribution's nodejs is $DISTRO_NODE.
run_setup() {
  local missing="$1" version="$2" has_npm="$3"
  shift 3
  : > "$work/calls"
  rm -f "$work/bin/npm" "$work/bin/node"
  if [ "$has_npm" = yes ]; then printf '#!/bin/sh\necho "npm $*" >> "$CALLS"\n' > "$work/bin/npm"; chmod +x "$work/bin/npm"; fi
  if [ "$version" != absent ]; then printf '#!/bin/sh\necho "$NODE_VERSION"\n' > "$work/bin/node"; chmod +x "$work/bin/node"; fi
  status=0
  CALLS="$work/calls" STUBS="$work/bin" MISSING="$missing" NODE_VERSION="$version" DISTRO_NODE="${DISTRO_NODE:-20.19.2}" \
    PATH="$work/bin:$work/sys" "$work/sys/bash" "$work/repo/scripts/setup" "$@" > "$work/out" 2> "$work/err" || status=$?
}
installed_packages() {
  local line
  line="$(grep ' install ' "$work/calls")" || fail "no install: $(cat "$work/calls")"
  echo "$line" | tr ' ' '\n' | grep -v '^-' | grep -v '^install$' | grep -v 'Timeout' | sort | tr '\n' ' '
}

# Everything present: no package manager call at all, and nothing said about installing.
run_setup "" v20.20.2 yes
[ "$status" -eq 0 ] || fail "setup failed: $(cat "$work/out" "$work/err")"
[ ! -s "$work/calls" ] || fail "apt-get was called with everything installed: $(cat "$work/calls")"
! grep -q installing "$work/out" || fail "setup claims to install: $(cat "$work/out")"

# Two missing: one update and one install of exactly those two, both waiting for the lock.
run_setup "wrk xauth" v20.20.2 yes
[ "$status" -eq 0 ] || fail "setup failed: $(cat "$work/out" "$work/err")"
[ "$(wc -l < "$work/calls")" -eq 2 ] || fail "expected update and install: $(cat "$work/calls")"
while read -r line; do
  case "$line" in
    *"-o DPkg::Lock::Timeout="[1-9]*) ;;
    *) fail "apt-get called without waiting for the lock: $line" ;;
  esac
done < "$work/calls"
grep -q ' update' "$work/calls" || fail "no update: $(cat "$work/calls")"
[ "$(installed_packages)" = "wrk xauth " ] || fail "installed '$(installed_packages)' instead of the two missing packages"

# Running needs neither the test tools nor the spreadsheet programs.
run_setup "wrk clang libreoffice-calc-nogui chromium dbus-x11" v22.12.0 yes --run
[ "$status" -eq 0 ] || fail "setup --run failed: $(cat "$work/out" "$work/err")"
[ "$(installed_packages)" = "dbus-x11 " ] || fail "setup --run installed '$(installed_packages)'"

# Debian 12: Node.js 18, without npm and with packages missing. One line says what
# Node.js the build needs, and the script stops before the package manager or npm is
# asked for anything.
for case in "v18.19.0 no wrk xauth" "v18.20.4 yes" "v18.19.0 no"; do
  read -r version has_npm missing <<< "$case"
  run_setup "$missing" "$version" "$has_npm"
  [ "$status" -ne 0 ] || fail "setup went on with Node.js $version"
  [ ! -s "$work/calls" ] || fail "setup installed before refusing Node.js $version: $(cat "$work/calls")"
  ! grep -q installing "$work/out" || fail "setup claims to install with Node.js $version: $(cat "$work/out")"
  [ "$(wc -l < "$work/err")" -eq 1 ] || fail "expected one line, got: $(cat "$work/err")"
  grep -q "Node.js 20.19 or newer on the 20 line, 22.12 or newer on the 22 line, or 23 and later is needed (found $version)" "$work/err" || fail "unclear refusal: $(cat "$work/err")"
done

# No Node.js yet on Debian 12: the distribution's nodejs would be 18, so nothing is
# installed; on a distribution whose nodejs fits, it is installed with the rest.
DISTRO_NODE=18.19.0 run_setup "nodejs wrk" absent no
[ "$status" -ne 0 ] || fail "setup went on towards the distribution's Node.js 18"
[ ! -s "$work/calls" ] || fail "setup installed before refusing the distribution's Node.js 18: $(cat "$work/calls")"
grep -q "Node.js 20.19 or newer on the 20 line, 22.12 or newer on the 22 line, or 23 and later is needed (the distribution's nodejs is 18.19.0)" "$work/err" ||
  fail "unclear refusal: $(cat "$work/err")"
DISTRO_NODE=20.19.2 run_setup "nodejs wrk" absent no
[ "$status" -eq 0 ] || fail "setup failed with the distribution's Node.js 20.19: $(cat "$work/out" "$work/err")"
[ "$(installed_packages)" = "nodejs npm wrk " ] || fail "installed '$(installed_packages)'"

# A Node.js that fits but came without npm: npm is installed and setup goes on.
run_setup "" v20.19.0 no
[ "$status" -eq 0 ] || fail "setup failed: $(cat "$work/out" "$work/err")"
[ "$(installed_packages)" = "npm " ] || fail "expected npm to be installed, got '$(installed_packages)'"

# Versions on either side of what the build tool takes; a refused one is told the line
# it is on needs more.
for v in v20.18.1 v21.7.3 v22.0.0 v22.5.0 v22.11.0 none; do
  run_setup "" "$v" yes
  [ "$status" -ne 0 ] || fail "setup accepted Node.js $v"
  grep -q "22.12 or newer on the 22 line" "$work/err" || fail "the refusal of $v does not say what the 22 line needs: $(cat "$work/err")"
done
for v in v20.19.0 v22.12.0 v23.1.0 v24.0.0; do
  run_setup "" "$v" yes
  [ "$status" -eq 0 ] || fail "setup refused Node.js $v: $(cat "$work/err")"
done
# clang's sanitizer runtime is the one of the clang the release ships, whatever its
# version; with it present nothing is installed.
printf '#!/bin/sh\necho "Debian clang version 19.1.7 (3+b1)"\n' > "$work/bin/clang"
chmod +x "$work/bin/clang"
run_setup "libclang-rt-19-dev" v20.20.2 yes
[ "$status" -eq 0 ] || fail "setup failed: $(cat "$work/out" "$work/err")"
[ "$(installed_packages)" = "libclang-rt-19-dev " ] || fail "expected clang 19's runtime, got '$(installed_packages)'"
run_setup "libclang-rt-19-dev" v20.20.2 yes --run
[ ! -s "$work/calls" ] || fail "setup --run installed the fuzzers' runtime: $(cat "$work/calls")"
run_setup "" v20.20.2 yes
[ ! -s "$work/calls" ] || fail "apt-get was called with clang's runtime installed: $(cat "$work/calls")"
rm -f "$work/bin/clang"
echo "setup: ok"
