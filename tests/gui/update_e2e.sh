#!/usr/bin/env bash
# End-to-end self-update on the GTK shell against the TLS stand-in. A bundle holds a test build
# of the program (version 0.0.1, the test key, a hook asking for update_install at setup) and the
# sidecar stand-in; the offer is the real program at its own version.
#   Run 1: the package is altered after signing: the signature sentence, the bundle unchanged,
#          the application still running.
#   Run 2: the update installs, the same process runs <bundle>/vantrel (identical to the
#          build's), which finds itself current; no staging left, one sidecar, clean SIGTERM exit.
#     update_e2e.sh TEST_PROGRAM VANTREL SIDECAR DEVSERVICE PACKAGE_UPDATE TEST_KEY
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
test_program=$(realpath "$1") vantrel=$(realpath "$2") sidecar=$(realpath "$3")
devservice=$(realpath "$4") package_update=$(realpath "$5") key=$(realpath "$6")


fingerprint() { (cd "$1" && find . -printf '%p %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }

# The stand-in serves the release folder over TLS.
mkdir -p "$work/updates"
"$devservice" --tls --updates "$work/updates" >"$work/devservice.out" 2>&1 &
server=$!
wait_until 10 grep -q '^ca: ' "$work/devservice.out" || fail "the stand-in did not start"
base_url=$(head -1 "$work/devservice.out")
export SSL_CERT_FILE=$(sed -n 's/^ca: //p' "$work/devservice.out")
export VANTREL_UPDATE_ENDPOINT="$base_url/updates/latest.json"
export HOME="$work/home" NO_COLOR=1 NO_AT_BRIDGE=1
mkdir -p "$HOME"

# The offer: the build's program at its own version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$(dirname "$vantrel")/CMakeCache.txt")
[[ -n "$version" ]] || fail "cannot tell the build's version"
mkdir -p "$work/offer"
cp "$vantrel" "$work/offer/vantrel"
cp "$sidecar" "$work/offer/nevlo-sidecar"
echo "Vantrel $version" >"$work/offer/.vantrel-bundle"

make_bundle() {
  rm -rf "$work/app/Vantrel"
  mkdir -p "$work/app/Vantrel"
  cp "$test_program" "$work/app/Vantrel/vantrel"
  cp "$sidecar" "$work/app/Vantrel/nevlo-sidecar"
  echo "Vantrel 0.0.1" >"$work/app/Vantrel/.vantrel-bundle"
}
publish() {
  "$package_update" "$work/offer" "$version" "$key" "$work/updates" "$base_url/updates" >/dev/null
}
start() { launch "$work/app/Vantrel/vantrel" "$work/run$1.log"; }

# Under AddressSanitizer the offered program is a large file sent in many progress events: the
# waits below are generous.
# Run 1: a package altered after it was signed.
make_bundle
publish
printf 'x' | dd of="$work/updates/vantrel-$version.tar.gz" bs=1 seek=100 conv=notrunc 2>/dev/null
before=$(fingerprint "$work/app/Vantrel")
start 1
wait_until 240 logged "The update failed its signature check and was not installed." ||
  fail "no signature sentence"
[[ "$(fingerprint "$work/app/Vantrel")" == "$before" ]] || fail "the bundle changed"
kill -0 "$pid" 2>/dev/null || fail "the application is not running"
if logged "update: installed; restarting"; then fail "an altered package was installed"; fi
stop_cleanly

# Run 2: the package as signed.
publish
start 2
first=$pid
for line in "update: downloading" "update: download finished, swapping the bundle" \
  "update: installed; restarting" "update: already current"; do
  wait_until 240 logged "$line" || fail "not logged: $line"
done
[[ "$pid" == "$first" ]] || fail "another process"
[[ "$(readlink "/proc/$pid/exe")" == "$work/app/Vantrel/vantrel" ]] ||
  fail "the process runs $(readlink "/proc/$pid/exe")"
cmp -s "$work/app/Vantrel/vantrel" "$vantrel" || fail "the bundle's program is not the build's"
leftovers=$(find "$work/app" -mindepth 1 -maxdepth 1 ! -name Vantrel)
[[ -z "$leftovers" ]] || fail "left beside the bundle: $leftovers"
sidecars=0
for child in $(pgrep -P "$pid" -x nevlo-sidecar || true); do
  [[ "$(ps -o stat= -p "$child")" == Z* ]] || sidecars=$((sidecars + 1))
done
((sidecars == 1)) || fail "$sidecars sidecars run"
stop_cleanly

echo "gui update e2e: 1 passed, 0 failed"
