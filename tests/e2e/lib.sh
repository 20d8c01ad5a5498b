# Shared steps of the end-to-end cases: a virtual display, a signed release
# served by the reference deployment, a program folder, and watching what the
# real programs do. Every helper polls with a deadline; nothing sleeps blindly.
#
# From CTest: KORVALIS_SOURCE_DIR, KORVALIS_DIST_DIR, KORVALIS_PUBLISH, KORVALIS_E2E_SPY.
set -uo pipefail

: "${KORVALIS_SOURCE_DIR:?}" "${KORVALIS_DIST_DIR:?}" "${KORVALIS_PUBLISH:?}" "${KORVALIS_E2E_SPY:?}"
KIT="$KORVALIS_PUBLISH"
DEPLOY="$KORVALIS_SOURCE_DIR/scripts/deploy-reference"
GAME_SERVER=127.0.0.1:18090
SITE_SERVER=127.0.0.2:18090
NO_SERVER_TEXT="Сервер недоступен. Проверьте подключение к интернету."
DOWNLOAD_ERROR_TEXT="Ошибка загрузки обновления."

WORK=""
XVFB_PID=""
UPDATER_PIDS=()
E2E_FAILED=0

log() { echo "[$(date +%T)] $*"; }
ok() { log "ok: $*"; }
fail() {
  log "FAILED: $*"
  E2E_FAILED=1
  exit 1
}
# expect DESCRIPTION COMMAND...: a failed check fails the case, which goes on
# with its other checks; waits (wait_for) stop it at once.
expect() {
  local what="$1"; shift
  if "$@"; then ok "$what"; else log "FAILED: $what"; E2E_FAILED=1; fi
}
# wait_for SECONDS DESCRIPTION COMMAND...: polls until COMMAND succeeds.
wait_for() {
  local seconds="$1" what="$2"; shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "$what (not within ${seconds}s)"
    sleep 0.2
  done
  ok "$what"
}

# Processes whose executable is FOLDER/Korvalis.
client_pids() {
  local folder="$1" p exe
  for p in /proc/[0-9]*; do
    exe="$(readlink "$p/exe" 2>/dev/null)" || continue
    exe="${exe% (deleted)}"
    [ "$exe" = "$folder/Korvalis" ] && echo "${p#/proc/}"
  done
  return 0
}
has_client() { [ -n "$(client_pids "$1")" ]; }
no_client() { [ -z "$(client_pids "$1")" ]; }
alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

cleanup() {
  local rc=$?
  set +e
  trap '' INT TERM  # a second signal must not cut the cleanup short
  local p f
  for p in "${UPDATER_PIDS[@]}"; do alive "$p" && kill -KILL "$p"; done
  if [ -n "$WORK" ]; then
    for f in "$WORK"/prog*; do
      [ -d "$f" ] || continue
      for p in $(client_pids "$f"); do kill -TERM "$p"; done
    done
    local deadline=$((SECONDS + 10))
    for f in "$WORK"/prog*; do
      [ -d "$f" ] || continue
      while has_client "$f" && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
      for p in $(client_pids "$f"); do kill -KILL "$p"; done
    done
    "$DEPLOY" stop "$WORK/runtime" >/dev/null 2>&1
  fi
  [ -n "$XVFB_PID" ] && kill -TERM "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  if [ $rc -ne 0 ] || [ $E2E_FAILED -ne 0 ]; then
    echo "---- listening on the fixed ports at the end"
    command -v ss >/dev/null && ss -tlnp 2>/dev/null | grep -E ':(1807[1-7]|1809[0-9]) ' || true
    for f in runtime/access.log runtime/error.log ui.log updater*.out; do
      for g in "$WORK"/$f; do [ -s "$g" ] && { echo "---- ${g#$WORK/}"; tail -n 60 "$g"; }; done
    done
  fi
  if [ -n "$WORK" ] && [ -z "${KORVALIS_E2E_KEEP:-}" ]; then rm -rf "$WORK"; fi
  [ -n "${KORVALIS_E2E_KEEP:-}" ] && echo "kept: $WORK"
  exit $rc
}

setup() {
  for f in KorvalisUpdater Korvalis loading.html; do
    [ -e "$KORVALIS_DIST_DIR/$f" ] || { echo "missing $KORVALIS_DIST_DIR/$f; build the programs first"; exit 1; }
  done
  WORK="$(mktemp -d /tmp/korvalis-e2e.XXXXXX)"
  chmod 755 "$WORK"  # nginx workers may run as nobody
  trap cleanup EXIT
  trap 'exit 1' INT TERM
  cd "$WORK"
  "$KIT" keygen --secret-key "$WORK/publisher.key" --public-key "$WORK/publisher.pub" >/dev/null

  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$WORK/display" 2>"$WORK/xvfb.log" &
  XVFB_PID=$!
  wait_for 30 "virtual display started" test -s "$WORK/display"
  export DISPLAY=":$(head -n1 "$WORK/display")"
  [ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
  export QT_QPA_PLATFORM=xcb
  return 0
}

# client_files DIR [EXTRA_FILE]: the files of one client release.
client_files() {
  mkdir -p "$1"
  cp "$KORVALIS_DIST_DIR/Korvalis" "$KORVALIS_DIST_DIR/loading.html" "$1/"
  [ $# -lt 2 ] || echo "$2" > "$1/$2"
}

# publish VERSION CLIENT_DIR [SITE_DIR]
publish() {
  "$KIT" release --from "$2" --site "${3:-$WORK/site}" --version "$1" --base-url "http://$GAME_SERVER" \
    --secret-key "$WORK/publisher.key" >/dev/null || fail "publishing $1"
  chmod -R a+rX "${3:-$WORK/site}"
}

# deploy [OPTIONS]: by default the first discovery address answers 503, so the
# fallback to the next one is exercised and no other program can take it.
deploy() {
  "$DEPLOY" start "$WORK/runtime" --release "$WORK/site" --kit "$KIT" --dead-discovery 0 --failing-discovery 1 "$@" \
    >/dev/null || fail "deployment"
}

# program_folder NAME: a fresh folder with only the updater and the publisher key.
program_folder() {
  mkdir -p "$WORK/$1"
  cp "$KORVALIS_DIST_DIR/KorvalisUpdater" "$WORK/$1/"
  cp "$WORK/publisher.pub" "$WORK/$1/"
  echo "$WORK/$1"
}

# start_updater FOLDER: starts the updater as the player would; sets LAST_PID.
start_updater() {
  local n=${#UPDATER_PIDS[@]}
  LD_PRELOAD="$KORVALIS_E2E_SPY" KORVALIS_E2E_UI_LOG="$WORK/ui.log" \
    "$1/KorvalisUpdater" >"$WORK/updater$n.out" 2>&1 &
  LAST_PID=$!
  UPDATER_PIDS+=("$LAST_PID")
}

# wait_exit PID SECONDS: waits for the updater's end and checks its exit code 0.
wait_exit() {
  wait_for "$2" "updater $1 ended" bash -c '! kill -0 "$0" 2>/dev/null || grep -q "^[0-9]* ([^)]*) Z" "/proc/$0/stat"' "$1"
  local rc=0
  wait "$1" || rc=$?
  expect "updater $1 exited with code 0 (got $rc)" [ "$rc" -eq 0 ]
}

# wait_for_client FOLDER SECONDS: the client starts and no message box shows meanwhile.
wait_for_client() {
  local deadline=$((SECONDS + $2))
  until has_client "$1"; do
    [ "$(boxes_shown)" -eq 0 ] || fail "client started (a message box showed instead: $(grep " shown " "$WORK/ui.log" | cut -f2-))"
    [ $SECONDS -lt $deadline ] || fail "client started (not within $2s)"
    sleep 0.2
  done
  ok "client started from the program folder"
}

boxes_shown() {
  local n
  n="$(grep -c " shown " "$WORK/ui.log" 2>/dev/null)"
  echo "${n:-0}"
}
box_shown_with() { grep -qF " shown KorvalisUpdater"$'\t'"$1" "$WORK/ui.log" 2>/dev/null; }
box_hidden() { grep -q " hidden " "$WORK/ui.log" 2>/dev/null; }

# The updater's message box: its window named exactly like the application
# (the main window carries its own caption).
box_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "KorvalisUpdater" ] && { echo "$w"; return 0; }
  done
  return 1
}

# press_ok PID: presses OK in the updater's message box, as the player would.
press_ok() {
  local wid
  wait_for 20 "message box window mapped" box_window "$1"
  wid="$(box_window "$1")"
  local deadline=$((SECONDS + 20))
  until box_hidden; do
    [ $SECONDS -lt $deadline ] || fail "OK pressed in the message box"
    xdotool windowfocus --sync "$wid" 2>/dev/null || true
    xdotool key --clearmodifiers Return 2>/dev/null || true
    sleep 0.5
  done
  ok "OK pressed in the message box"
}

settings_version() {
  awk -F= '/^\[/{s=($0=="[version]")} s && $1=="version"{sub(/\r$/,"",$2); print $2}' "$1/settings.ini" 2>/dev/null
}

count_requests() {
  local n
  n="$(grep -c "\"GET $1 HTTP/1.1\" $2 " "$WORK/runtime/access.log" 2>/dev/null)"
  echo "${n:-0}"
}

# client_args PID: the client's arguments after the program name, one a line.
client_args() { tr '\0' '\n' <"/proc/$1/cmdline" | tail -n +2; }

# The client's largest visible window.
client_window() {
  local best="" area=0 w
  for w in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
    if [ $((WIDTH * HEIGHT)) -gt $area ]; then area=$((WIDTH * HEIGHT)); best=$w; fi
  done
  [ -n "$best" ] && echo "$best"
}

# colours FILE: number of distinct colours in an image.
colours() { identify -format '%k' "$1" 2>/dev/null || echo 0; }
