#!/usr/bin/env bash
# One end-to-end case with the real programs, nginx and a virtual display:
#   e2e_case.sh fresh_folder|second_run|no_server|tampered_package|two_updaters
source "$(dirname "$0")/lib.sh"

# A first run into a fresh program folder; leaves the client running.
install_first_release() {
  client_files "$WORK/client-1.0"
  publish 1.0 "$WORK/client-1.0"
  deploy
  PROG="$(program_folder prog)"
  start_updater "$PROG"
  local updater=$LAST_PID
  wait_for_client "$PROG" 120
  wait_exit "$updater" 60
}

case_fresh_folder() {
  install_first_release
  local client
  client="$(client_pids "$PROG" | head -n1)"
  expect "the update is installed" cmp -s "$PROG/Korvalis" "$KORVALIS_DIST_DIR/Korvalis"
  expect "loading.html is installed" cmp -s "$PROG/loading.html" "$KORVALIS_DIST_DIR/loading.html"
  expect "settings.ini holds the version" [ "$(settings_version "$PROG")" = "1.0" ]
  expect "the package stays" cmp -s "$PROG/korvalis-1.0.zip" "$WORK/site/releases/korvalis-1.0.zip"
  expect "the package's signature stays" \
    cmp -s "$PROG/korvalis-1.0.zip.minisig" "$WORK/site/releases/korvalis-1.0.zip.minisig"
  expect "the client runs with \"server site\"" \
    [ "$(client_args "$client" | tr '\n' ' ')" = "$GAME_SERVER $SITE_SERVER " ]
  expect "no message box was shown" [ "$(boxes_shown)" -eq 0 ]
  local access="$WORK/runtime/access.log"
  expect "the first discovery address failed and the second answered" \
    grep -Pzq '127.0.0.1:18071 "GET /servers/ HTTP/1.1" 503 .*\n.*127.0.0.2:18072 "GET /servers/ HTTP/1.1" 200 ' "$access"
  for host in "$GAME_SERVER" "$SITE_SERVER"; do
    expect "ping of $host carried wsa" grep -q " $host \"GET /ping.html HTTP/1.1\" 200 2 wsa=\"krv\"" "$access"
  done
  expect "the package was downloaded" [ "$(count_requests /releases/korvalis-1.0.zip 200)" -eq 1 ]
  wait_for 90 "the client loaded the game site (GET / on the game server)" \
    grep -q " $GAME_SERVER \"GET / HTTP/1.1\" 200 .*QtWebEngine" "$access"

  local shot="$WORK/client.png" deadline=$((SECONDS + 60)) wid n=0
  until [ "$n" -gt 64 ]; do
    [ $SECONDS -lt $deadline ] || fail "client screenshot is not blank (only $n colours)"
    sleep 0.5
    wid="$(client_window "$client")" || continue
    import -window "$wid" "$shot" 2>/dev/null || continue
    n="$(colours "$shot")"
  done
  ok "client screenshot is not blank ($n colours)"
}

case_second_run() {
  install_first_release
  local first downloads
  first="$(client_pids "$PROG" | head -n1)"
  downloads="$(count_requests /releases/korvalis-1.0.zip 200)"
  start_updater "$PROG"
  local updater=$LAST_PID
  # The old client must be gone before a new one appears.
  local deadline=$((SECONDS + 120)) pids
  while :; do
    pids="$(client_pids "$PROG")"
    if [ -n "$pids" ] && [ "$pids" != "$first" ]; then
      alive "$first" && fail "the running client was terminated before the new one started"
      break
    fi
    [ $SECONDS -lt $deadline ] || fail "the client started again"
    sleep 0.1
  done
  ok "the running client was terminated first and the client started again"
  wait_exit "$updater" 60
  expect "no download happened" [ "$(count_requests /releases/korvalis-1.0.zip 200)" -eq "$downloads" ]
  expect "the update page was asked again" [ "$(count_requests /webupdate.php 200)" -eq 2 ]
  expect "settings.ini still holds the version" [ "$(settings_version "$PROG")" = "1.0" ]
  expect "one client runs" [ "$(client_pids "$PROG" | wc -l)" -eq 1 ]
  expect "no message box was shown" [ "$(boxes_shown)" -eq 0 ]
}

case_no_server() {
  client_files "$WORK/client-1.0"
  publish 1.0 "$WORK/client-1.0"
  deploy --dead-discovery 7 --failing-discovery 0
  PROG="$(program_folder prog)"
  start_updater "$PROG"
  local updater=$LAST_PID
  wait_for 90 "\"$NO_SERVER_TEXT\" shows" box_shown_with "$NO_SERVER_TEXT"
  expect "the updater waits for OK" alive "$updater"
  press_ok "$updater"
  wait_exit "$updater" 30
  expect "exactly one message box was shown" [ "$(boxes_shown)" -eq 1 ]
  expect "no client was started" no_client "$PROG"
  # The deployment's own readiness ping is made with curl.
  expect "no game host was asked" bash -c '! grep -v "ua=\"curl/" "$0"' "$WORK/runtime/access.log"
  expect "nothing was installed" [ ! -e "$PROG/Korvalis" ]
}

case_tampered_package() {
  install_first_release
  for p in $(client_pids "$PROG"); do kill -TERM "$p"; done
  wait_for 30 "first client closed" no_client "$PROG"
  local before
  before="$(cd "$PROG" && sha256sum Korvalis loading.html settings.ini korvalis-1.0.zip)"

  client_files "$WORK/client-1.1" marker-1.1.txt
  publish 1.1 "$WORK/client-1.1" "$WORK/runtime/site"
  local zip="$WORK/runtime/site/releases/korvalis-1.1.zip" offset byte
  offset=$(($(stat -c %s "$zip") / 2))
  byte="$(od -An -tu1 -j "$offset" -N1 "$zip" | tr -d ' ')"
  printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of="$zip" bs=1 seek="$offset" conv=notrunc status=none
  expect "the served package no longer matches its signature" \
    bash -c '! minisign -q -V -p "$0/publisher.pub" -m "$1"' "$WORK" "$zip"

  start_updater "$PROG"
  local updater=$LAST_PID
  wait_for 90 "\"$DOWNLOAD_ERROR_TEXT\" shows" box_shown_with "$DOWNLOAD_ERROR_TEXT"
  expect "the tampered package was downloaded" [ "$(count_requests /releases/korvalis-1.1.zip 200)" -eq 1 ]
  expect "no client before OK" no_client "$PROG"
  press_ok "$updater"
  wait_for 120 "the old client starts" has_client "$PROG"
  wait_exit "$updater" 60
  expect "the error showed once" [ "$(boxes_shown)" -eq 1 ]
  expect "nothing was unpacked" [ ! -e "$PROG/marker-1.1.txt" ]
  expect "client files, version and old package are unchanged" \
    [ "$(cd "$PROG" && sha256sum Korvalis loading.html settings.ini korvalis-1.0.zip)" = "$before" ]
  expect "the version is unchanged" [ "$(settings_version "$PROG")" = "1.0" ]
  expect "the tampered package is not kept" [ ! -e "$PROG/korvalis-1.1.zip" ]
}

case_two_updaters() {
  client_files "$WORK/client-1.0"
  publish 1.0 "$WORK/client-1.0"
  # Slow the package down so the flow is still running when the second updater is checked.
  local size rate
  size="$(stat -c %s "$WORK/site/releases/korvalis-1.0.zip")"
  rate=$((size / 4 / 1024 + 1))k
  deploy --package-rate "$rate"
  PROG="$(program_folder prog)"
  start_updater "$PROG"
  local a=$LAST_PID
  start_updater "$PROG"
  local b=$LAST_PID
  local deadline=$((SECONDS + 20)) quick="" other=""
  while [ -z "$quick" ]; do
    if ! alive "$a"; then quick=$a other=$b; elif ! alive "$b"; then quick=$b other=$a; fi
    [ -n "$quick" ] || [ $SECONDS -lt $deadline ] || fail "one updater exits at once"
    [ -n "$quick" ] || sleep 0.1
  done
  expect "one updater exited while the other still runs the flow" alive "$other"
  wait_exit "$quick" 5
  wait_for_client "$PROG" 120
  wait_exit "$other" 60
  expect "exactly one discovery ran" [ "$(count_requests /servers/ 200)" -eq 1 ]
  expect "exactly one update check ran" [ "$(count_requests /webupdate.php 200)" -eq 1 ]
  expect "exactly one client runs" [ "$(client_pids "$PROG" | wc -l)" -eq 1 ]
  expect "settings.ini holds the version" [ "$(settings_version "$PROG")" = "1.0" ]
}

[ $# -eq 1 ] && declare -F "case_$1" >/dev/null || { echo "usage: $0 CASE"; exit 2; }
setup
"case_$1"
[ $E2E_FAILED -eq 0 ] || { log "case $1 failed"; exit 1; }
log "passed: $1"
