#!/usr/bin/env bash
# The Debian package as built by this build tree: cpack makes one .deb (into a temporary
# directory, leaving the build tree's own packages alone); its metadata, its file list and
# the file modes are checked, then it is unpacked and the installed gateway and simulators
# are run from the unpacked tree: their help, and the front simulator with the demo
# configuration it must find beside its installed location.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION. Skips (77) without dpkg-deb.
set -euo pipefail
build=$1
source=$2
version=$3

for tool in cpack dpkg-deb readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

start=$SECONDS
if ! timeout 90 cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack did not make the package"
  exit 1
fi
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  ls -l "$work/out"
  echo "FAIL: expected one .deb, found ${#debs[@]}"
  exit 1
fi
deb=${debs[0]}
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes) in $((SECONDS - start)) s"

# Metadata.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ovraltsstk ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libssl3 libprotobuf; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends does not name $lib"
done

# Contents: every expected path, with its mode.
dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$work/contents"
expect() {  # MODE PATH
  grep -qxF -- "$1 ./$2" "$work/contents" || fail "no $2 with mode $1"
}
for program in ovraltsstk ovraltsstk-platform-sim ovraltsstk-front-sim; do
  expect -rwxr-xr-x "usr/bin/$program"
done
expect -rw-r--r-- 'usr/lib/systemd/system/ovraltsstk@.service'
expect -rw-r--r-- usr/share/ovraltsstk/demo-config.json
expect -rw-r--r-- usr/share/doc/ovraltsstk/examples/ovraltsstk.env.example
expect -rw-r--r-- usr/share/doc/ovraltsstk/README.md
for page in "$source"/docs/*.md; do
  expect -rw-r--r-- "usr/share/doc/ovraltsstk/$(basename "$page")"
done
# The build targets' own names are not installed: the package says what is a simulator.
for name in ovra-platform-sim lts-front-sim; do
  if grep -q "/$name\$" "$work/contents"; then fail "$name installed under its build name"; fi
done
# Nothing else: no file under /etc (where a token would be), nothing under /usr/local.
roots=(usr/bin/ usr/lib/systemd/system/ usr/share/ovraltsstk/ usr/share/doc/ovraltsstk/)
while read -r _ path; do
  path=${path#./}
  placed=no
  for r in "${roots[@]}"; do
    # Under one of the roots, or a directory on the way to one.
    if [[ "$path" == "$r"* ]] || [[ "$path" == */ && "$r" == "$path"* ]] || [ -z "$path" ]; then
      placed=yes
    fi
  done
  [ "$placed" = yes ] || fail "unexpected path ./$path"
done <"$work/contents"

# Unpacked: the installed programs run.
root="$work/root"
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin"
for program in ovraltsstk ovraltsstk-platform-sim ovraltsstk-front-sim; do
  if readelf -S "$bin/$program" | grep -q '\.debug_info'; then
    fail "$program carries debug information (not stripped)"
  fi
done
run() {  # EXPECTED_STATUS EXPECTED_LINE PROGRAM ARGS...
  local want=$1 line=$2 status=0
  shift 2
  (cd "$work" && TEMP="$work/temp" timeout 10 "$@") >"$work/out.txt" 2>&1 || status=$?
  if [ "$status" -ne "$want" ]; then
    fail "$(basename "$1") ${*:2}: exit $status, expected $want"
    cat "$work/out.txt"
  elif ! grep -qF -- "$line" "$work/out.txt"; then
    fail "$(basename "$1") ${*:2}: no line '$line' in:"
    cat "$work/out.txt"
  else
    echo "ok: $(basename "$1") ${*:2}: exit $status, '$line'"
  fi
}
mkdir -p "$work/temp"
run 0 '--token arg' "$bin/ovraltsstk" --help
run 2 'token was not set.' "$bin/ovraltsstk" --uri tcp://127.0.0.1:1
run 0 'ovra-platform-sim options' "$bin/ovraltsstk-platform-sim" --help
run 0 'lts-front-sim options' "$bin/ovraltsstk-front-sim" --help

# The installed front simulator finds the installed demo configuration: a broken copy in
# the package's place is what it reads (not the source tree's), and the intact one starts it.
config="$root/usr/share/ovraltsstk/demo-config.json"
cp "$config" "$work/demo-config.json"
echo '{ "frontId": ' >"$config"
run 2 "share/ovraltsstk/demo-config.json" "$bin/ovraltsstk-front-sim" --listen 127.0.0.1:0
cp "$work/demo-config.json" "$config"
mkfifo "$work/sim.out"
"$bin/ovraltsstk-front-sim" --listen 127.0.0.1:0 >"$work/sim.out" 2>&1 </dev/null &
sim_pid=$!
if read -r -t 10 first <"$work/sim.out" && [[ "$first" == "listening on 127.0.0.1:"* ]]; then
  echo "ok: ovraltsstk-front-sim with the installed demo configuration: '$first'"
else
  fail "ovraltsstk-front-sim did not start with the installed demo configuration: '${first:-}'"
fi
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=

echo "package test took $((SECONDS - start)) s"
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
