#!/usr/bin/env bash
# The whole program end to end, as a newcomer runs it: scripts/try under a private X server
# and session bus starts the test server and two instances; this script types into their
# windows (registration in the first, sign-in in the second), clicks "Envoyer des fichiers…"
# in the first, picks a file in the file chooser, and checks that the file lands in the second
# device's download folder with the same bytes. Screenshots of both windows are kept in
# QUIL_UI_ARTIFACTS (default: a temporary folder).
#
#   desktop/ui/tests/try_end_to_end.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
export BUILD_DIR="${1:-${BUILD_DIR:-$repo/build}}"
ARTIFACTS="${QUIL_UI_ARTIFACTS:-$(mktemp -d)}"
mkdir -p "$ARTIFACTS"
export QUIL_UI_ARTIFACTS="$ARTIFACTS"

if [ -z "${QUIL_E2E_INNER:-}" ]; then
  exec env QUIL_E2E_INNER=1 xvfb-run -a -s "-screen 0 1800x1000x24" dbus-run-session -- "$0" "$BUILD_DIR"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/quil-e2e.XXXXXX")"
try_pid=""
finish() {
  local status=$?
  if [ -n "$try_pid" ]; then
    kill -TERM "$try_pid" 2>/dev/null || true
    wait "$try_pid" 2>/dev/null || true
  fi
  if [ $status -ne 0 ]; then
    echo "--- scripts/try said:"; cat "$work/try.out" 2>/dev/null || true
    for log in "$work"/quillbarrow-try.*/appareil-*/quillbarrow.log; do
      [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
    done
  fi
  exit $status
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -n "${w1:-}" ] && shot "$w1" failure-window-1
  [ -n "${w2:-}" ] && shot "$w2" failure-window-2
  import -silent -window root "$ARTIFACTS/failure-screen.png" || true
  for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "window $w: $(xdotool getwindowname "$w" 2>/dev/null) pid $(xdotool getwindowpid "$w" 2>/dev/null)" >&2
  done
  exit 1
}

# Polls a command until it succeeds (at most about 60 s); the condition, never a fixed wait.
until_ok() {
  local what=$1; shift
  for _ in $(seq 1 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

pixel() {  # window x y -> "#RRGGBB"
  import -silent -window "$1" png:- 2>/dev/null | convert - -crop "1x1+$2+$3" +repage txt:- 2>/dev/null |
    tail -n 1 | grep -o '#[0-9A-F]\{6\}' | head -n 1
}
is_colour() { [ "$(pixel "$1" "$2" "$3")" = "$4" ]; }
shot() { import -silent -window "$1" "$ARTIFACTS/$2.png"; }

TMPDIR="$work" "$repo/scripts/try" >"$work/try.out" 2>&1 &
try_pid=$!
until_ok "scripts/try's summary" grep -q "Ctrl+C" "$work/try.out"
server_url="$(sed -n 's/^ *Server address: *//p' "$work/try.out")"
invite="$(sed -n 's/^ *Invite code: *//p' "$work/try.out")"
inbox2="$(sed -n 's/^ *Appareil 2: *//p' "$work/try.out")"
[ -n "$server_url" ] && [ -n "$invite" ] && [ -n "$inbox2" ] || fail "scripts/try printed no server, code or folder"

# The two main windows, told apart by the COMPUTERNAME each instance was given.
window_of() {  # device number -> window id
  local w pid
  for w in $(xdotool search --onlyvisible --name '^Quillbarrow$' 2>/dev/null); do
    pid="$(xdotool getwindowpid "$w" 2>/dev/null || true)"
    [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "COMPUTERNAME=Appareil $1" && { echo "$w"; return 0; }
  done
  return 1
}
until_ok "the first window" window_of 1 >/dev/null
until_ok "the second window" window_of 2 >/dev/null
w1="$(window_of 1)"; w2="$(window_of 2)"
xdotool windowmove "$w1" 0 0
xdotool windowmove "$w2" 900 0

# Page coordinates in the 880 by 640 window.
# The form is reached from its tab with the keyboard (registration fields move the card).
CARD="440 300"; TAB_LOGIN="360 165"; TAB_REGISTER="520 165"; TOPBAR="300 20"; SEND_FILES="533 28"
# Device rows are as high as their two lines of text (the row buttons lie over their end).
SECOND_ROW_DOT="71 205"
until_ok "the sign-in card in window 1" is_colour "$w1" $CARD "#FFFFFF"
until_ok "the sign-in card in window 2" is_colour "$w2" $CARD "#FFFFFF"
shot "$w1" program-sign-in

# Real input through the X test extension (events sent to a window are ignored by GTK): the
# window gets the keyboard focus, the pointer is moved over it and clicks.
focus() { xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"; }
click() { focus "$1"; xdotool mousemove --window "$1" $2 $3 click 1; }
type_in() { focus "$1"; xdotool type --delay 15 "$2"; }
key() { focus "$1"; xdotool key "$2"; }

# Window 1: register (the server field first, then the form in its tab order) and sign in.
click "$w1" $TAB_REGISTER
key "$w1" Tab; key "$w1" ctrl+a; type_in "$w1" "$server_url"
key "$w1" Tab; type_in "$w1" "essai@example.org"
key "$w1" Tab; type_in "$w1" "motdepasse1"
key "$w1" Tab; type_in "$w1" "Essai"
key "$w1" Tab; type_in "$w1" "$invite"
key "$w1" Return
until_ok "the main screen in window 1" is_colour "$w1" $TOPBAR "#FFFFFF"

# Window 2: sign in to the same account.
click "$w2" $TAB_LOGIN
key "$w2" Tab; key "$w2" Tab; key "$w2" ctrl+a; type_in "$w2" "$server_url"
key "$w2" Tab; type_in "$w2" "essai@example.org"
key "$w2" Tab; type_in "$w2" "motdepasse1"
key "$w2" Return
until_ok "the main screen in window 2" is_colour "$w2" $TOPBAR "#FFFFFF"

# Window 1 sends a file: "Envoyer des fichiers…", the path typed into the file chooser.
payload="$work/essai-bout-en-bout.bin"
head -c 3000000 /dev/urandom >"$payload"
# The second device's row, lit as online, in the first window's list (its dot is green).
until_ok "the second device online in window 1" is_colour "$w1" $SECOND_ROW_DOT "#16A34A"
# The chooser: the window of the first instance that was not there before the click.
before="$(xdotool search --onlyvisible --pid "$(xdotool getwindowpid "$w1")" 2>/dev/null | sort)"
chooser_of() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$(xdotool getwindowpid "$w1")" 2>/dev/null); do
    grep -qx "$w" <<<"$before" || { echo "$w"; return 0; }
  done
  return 1
}
click "$w1" $SEND_FILES
until_ok "the file chooser" chooser_of >/dev/null
chooser="$(chooser_of)"
xdotool windowmove "$chooser" 0 0
key "$chooser" ctrl+l
type_in "$chooser" "$payload"
# Enter accepts the typed path; the entry's completion may swallow the first one.
accepted() {
  xdotool search --onlyvisible --pid "$(xdotool getwindowpid "$w1")" 2>/dev/null | grep -qx "$chooser" || return 0
  key "$chooser" Return
  sleep 0.3
  return 1
}
until_ok "the chooser to accept the file" accepted

landed() { cmp -s "$payload" "$inbox2/$(basename "$payload")"; }
until_ok "the file in the second device's folder with the same bytes" landed
# Both lists show the transfer done: the green "Envoyé" and "Reçu" chips of the first row.
chip_done() {
  local share
  share="$(import -silent -window "$1" png:- 2>/dev/null | convert - -crop 300x30+380+145 +repage \
    -fuzz 12% -fill black +opaque '#16A34A' -fill white -opaque '#16A34A' -format '%[fx:mean]' info: 2>/dev/null)"
  awk -v s="${share:-0}" 'BEGIN { exit !(s > 0.002) }'
}
until_ok "the done chip in window 1" chip_done "$w1"
until_ok "the done chip in window 2" chip_done "$w2"
shot "$w1" program-sender
shot "$w2" program-receiver
echo "end to end: the file arrived with the same bytes; screenshots in $ARTIFACTS"
echo "1 passed, 0 failed"
