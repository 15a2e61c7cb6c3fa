#!/usr/bin/env bash
# The service unit passes `systemd-analyze verify` without a single complaint (verify
# reports unknown keys and bad values but still exits 0, so any output fails the test), and
# its hardening keeps the exposure score of `systemd-analyze security` at 1.5 or lower.
# Usage: unit_test.sh PACKAGING_DIR. Skips (77) when systemd-analyze is not installed.
set -euo pipefail
packaging=$1
unit="$packaging/ovraltsstk@.service"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The checks concern the unit, not this machine: its ExecStart names the installed
# /usr/bin/ovraltsstk, which verify requires to exist, so the copy runs /bin/true.
grep -q '^ExecStart=/usr/bin/ovraltsstk ' "$unit" || {
  echo "FAIL: ExecStart does not start /usr/bin/ovraltsstk"
  exit 1
}
sed 's#^ExecStart=/usr/bin/ovraltsstk #ExecStart=/bin/true #' "$unit" >"$work/ovraltsstk@.service"

# The secret stays in the environment file: the unit holds no token value.
if grep -nE '^[^#]*(OVRA_TOKEN=|--token [^$])' "$unit"; then
  echo "FAIL: the unit sets a token itself"
  exit 1
fi

out=$(cd "$work" && timeout 30 systemd-analyze verify "$work/ovraltsstk@.service" 2>&1) || {
  echo "FAIL: systemd-analyze verify exited $?:"
  echo "$out"
  exit 1
}
if [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify complains:"
  echo "$out"
  exit 1
fi
echo "verify: no complaint"

# --threshold counts in tenths: 15 is an overall exposure of 1.5 (the unit scores 1.2 with
# systemd 252; running it as root instead of its own user gives 1.6).
if ! out=$(cd "$work" && timeout 30 systemd-analyze security --offline=true --threshold=15 \
  "$work/ovraltsstk@.service" 2>&1); then
  echo "FAIL: exposure above 1.5:"
  echo "$out" | grep -v '^✓'
  exit 1
fi
echo "$out" | grep 'Overall exposure level'
