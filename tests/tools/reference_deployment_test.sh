#!/usr/bin/env bash
# The reference deployment as players' programs meet it: a release published
# with the kit, served by nginx on the fixed loopback addresses.
#   reference_deployment_test.sh SOURCE_DIR KORVALIS_PUBLISH
set -uo pipefail
src="$1" kit="$2"
work="$(mktemp -d /tmp/korvalis-deploy-test.XXXXXX)"
chmod 755 "$work"  # nginx workers may run as nobody
runtime="$work/runtime"
failures=0

cleanup() {
  "$src/scripts/deploy-reference" stop "$runtime" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
fetch() { curl -s --max-time 5 "$@"; }
status() { curl -s --max-time 5 -o /dev/null -w '%{http_code}' "$@"; }

set -e
mkdir -p "$work/client"
printf 'client binary' > "$work/client/Korvalis"
printf '<html>loading</html>' > "$work/client/loading.html"
"$kit" keygen --secret-key "$work/publisher.key" --public-key "$work/publisher.pub" >/dev/null
"$kit" release --from "$work/client" --site "$work/site" --version 1.4 \
  --base-url http://127.0.0.1:18090 --secret-key "$work/publisher.key" >/dev/null
"$src/scripts/deploy-reference" start "$runtime" --release "$work/site" --kit "$kit"
set +e

pid="$(cat "$runtime/nginx.pid")"
check "first discovery address is dead" [ "$(status http://127.0.0.1:18071/servers/)" = "000" ]
for i in 2 3 4 5 6 7; do
  check "discovery address 127.0.0.$i:1807$i lists the game hosts" \
    [ "$(fetch http://127.0.0.$i:1807$i/servers/)" = "127.0.0.1:18090,127.0.0.2:18090" ]
done
check "discovery addresses serve nothing else" [ "$(status http://127.0.0.2:18072/webupdate.php)" = "404" ]
for host in 127.0.0.1:18090 127.0.0.2:18090; do
  check "ping on $host with the token answers exactly OK" \
    [ "$(fetch -H 'wsa: krv' http://$host/ping.html | od -An -c | tr -d ' \n')" = "OK" ]
  check "ping on $host without the header is refused" [ "$(status http://$host/ping.html)" = "403" ]
  check "ping on $host with another token is refused" [ "$(status -H 'wsa: abc' http://$host/ping.html)" = "403" ]
done
check "update page is text/html" \
  [ "$(curl -s -o /dev/null -w '%{content_type}' http://127.0.0.1:18090/webupdate.php)" = "text/html" ]
check "update page offers the release" \
  grep -qx '<META NAME="mxVersion" CONTENT="1.4">' <(fetch http://127.0.0.1:18090/webupdate.php)
fetch -o "$work/korvalis-1.4.zip" http://127.0.0.1:18090/releases/korvalis-1.4.zip
fetch -o "$work/korvalis-1.4.zip.minisig" http://127.0.0.1:18090/releases/korvalis-1.4.zip.minisig
check "served package verifies with minisign" \
  minisign -q -V -p "$work/publisher.pub" -m "$work/korvalis-1.4.zip"
check "served package holds the client" \
  [ "$(unzip -Z1 "$work/korvalis-1.4.zip" | tr '\n' ' ')" = "Korvalis loading.html " ]
home="$(fetch http://127.0.0.1:18090/)"
check "game site has a title of its own" grep -q '<title>Korvalis: ' <<<"$home"
check "game site links the profile" grep -q 'href="/users/profile"' <<<"$home"
check "game site has a download link" grep -q 'download>' <<<"$home"
check "game site opens a pop-up" grep -q 'window.open' <<<"$home"
check "game site loads nothing from outside" bash -c '! grep -Eq "(src|href)=\"(https?:)?//" <<<"$0"' "$home"
check "profile page is served as HTML" \
  [ "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' http://127.0.0.2:18090/users/profile)" = "200 text/html" ]
check "download is offered as an attachment" \
  grep -qi '^Content-Disposition: attachment' <(curl -s -D - -o /dev/null http://127.0.0.1:18090/files/korvalis-map.txt)
check "access log records the ping's wsa header" grep -q '"GET /ping.html HTTP/1.1" 200 2 wsa="krv"' "$runtime/access.log"
check "nginx workers do not run as root" \
  bash -c '[ "$(id -u)" != 0 ] || ! ps -o user= --ppid "$0" | grep -qx root' "$pid"

"$src/scripts/deploy-reference" stop "$runtime"
check "nginx is stopped by its pid" bash -c '! kill -0 "$0" 2>/dev/null' "$pid"
check "ports are closed after stop" [ "$(status http://127.0.0.1:18090/)" = "000" ]

[ $failures -eq 0 ] || { echo "$failures check(s) failed; error log:"; cat "$runtime/error.log"; exit 1; }
