#!/usr/bin/env bash
# scripts/setup against stand-ins for the package tools, on a copy of the script in a
# temporary tree without the page's packages: it asks the package manager for nothing
# when every package is there, and when one is missing it installs only that one,
# waiting for the package manager's lock (another install may be running) instead of
# failing at once.
set -euo pipefail
SETUP="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$SETUP" "$work/repo/scripts/setup"

# dpkg-query answers "installed" for every package except those named in $MISSING.
cat > "$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
pkg="${@: -1}"
for m in ${MISSING:-}; do [ "$m" = "$pkg" ] && exit 1; done
printf 'install ok installed'
STUB
# apt-get and sudo only write down how they were called.
cat > "$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$CALLS"
STUB
cat > "$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
exec "$@"
STUB
printf '#!/bin/sh\n' > "$work/bin/npm"
chmod +x "$work/bin/"*

fail() { echo "FAIL: $*" >&2; exit 1; }
run_setup() {
  : > "$work/calls"
  CALLS="$work/calls" MISSING="$1" PATH="$work/bin:$PATH" bash "$work/repo/scripts/setup" > "$work/out" 2>&1 \
    || fail "setup failed: $(cat "$work/out")"
}

# Everything present: no package manager call at all, and nothing said about installing.
run_setup ""
[ ! -s "$work/calls" ] || fail "apt-get was called with everything installed: $(cat "$work/calls")"
! grep -q installing "$work/out" || fail "setup claims to install: $(cat "$work/out")"

# Two missing: one update and one install of exactly those two, both waiting for the lock.
run_setup "wrk xauth"
[ "$(wc -l < "$work/calls")" -eq 2 ] || fail "expected update and install: $(cat "$work/calls")"
while read -r line; do
  case "$line" in
    *"-o DPkg::Lock::Timeout="[1-9]*) ;;
    *) fail "apt-get called without waiting for the lock: $line" ;;
  esac
done < "$work/calls"
grep -q ' update' "$work/calls" || fail "no update: $(cat "$work/calls")"
install_line="$(grep ' install ' "$work/calls")" || fail "no install: $(cat "$work/calls")"
pkgs="$(echo "$install_line" | tr ' ' '\n' | grep -v '^-' | grep -v '^install$' | grep -v 'Timeout' | sort | tr '\n' ' ')"
[ "$pkgs" = "wrk xauth " ] || fail "installed '$pkgs' instead of the two missing packages"
echo "setup: ok"
