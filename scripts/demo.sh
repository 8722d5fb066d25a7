#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs one real fetch against the
# bundled demo POP3 server (127.0.0.1 only), with a settings file and a mail folder in a temporary
# folder. Prints mailtrawl's transcript, then the mail files with their attributes.
set -euo pipefail
cd "$(dirname "$0")/.."

# attr: getfattr reads the attributes back. Only what the demo runs is built (the program and
# the demo server): the tests and benchmarks are scripts/test.sh's business.
MAILTRAWL_EXTRA_PACKAGES="attr ${MAILTRAWL_EXTRA_PACKAGES:-}" \
  MAILTRAWL_TARGETS="mailtrawl demo_pop3_server" scripts/setup.sh build

work=$(mktemp -d "${TMPDIR:-/tmp}/mailtrawl-demo-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$work/config" "$work/mail"

build/demo_pop3_server --dir demo/messages --user demo --pass 'demo password' \
  --port-file "$work/port" --connections 1 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port=$(cat "$work/port")

# The settings file: host and port, user, password, mail folder (ending in /), leave-on-server.
cat >"$work/config/mailtrawl.settings" <<SETTINGS
"127.0.0.1" $port
"demo"
"demo password"
"$work/mail/"
0
SETTINGS
chmod 600 "$work/config/mailtrawl.settings"

echo "== mailtrawl, fetching from the demo server on 127.0.0.1:$port =="
status=0
XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" build/mailtrawl || status=$?
echo "== exit status $status (1 is the normal end of a run) =="
echo
echo "== mail files in $work/mail/ =="
attr() { getfattr --only-values -n "user.$1" "$2" 2>/dev/null || true; }
for file in "$work/mail/"*; do
  [ -e "$file" ] || continue
  printf '%s\n' "$(basename "$file")"
  printf '    %-13s %s\n' "type:" "$(attr mime_type "$file")" \
    "MAIL:from:" "$(attr MAIL:from "$file")" \
    "MAIL:subject:" "$(attr MAIL:subject "$file")" \
    "MAIL:status:" "$(attr MAIL:status "$file")" \
    "size:" "$(stat -c %s "$file") bytes"
done
echo
echo "The files stay in $work for a look; remove the folder when done."
