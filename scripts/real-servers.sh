#!/usr/bin/env bash
# A manual check of mailtrawl against three real POP3 servers that answer differently from the
# Dovecot of the tests: popa3d, GNU mailutils' pop3d and Solid POP3. Each runs inetd-style under
# tcpserver (ucspi-tcp) on 127.0.0.1 only, one process per connection.
#
# Run it by hand, as root, on a development machine: it installs packages, creates system users
# (one of them a login user with a password) and writes /var/mail and /var/lib/popa3d. Never run
# it from CI or from ctest.
#
#   scripts/real-servers.sh setup
#   scripts/real-servers.sh run SERVER COUNT SIZE [LEAVE]   # SERVER: popa3d | mailutils | solid
#   scripts/real-servers.sh twice SERVER COUNT SIZE
#   scripts/real-servers.sh teardown
#
# setup installs ucspi-tcp and the servers' libraries, but never the server packages themselves
# (they conflict with dovecot-pop3d): it fetches them with apt-get download into
# /var/tmp/mailtrawl-real-servers and unpacks them there.
#
# run fills the test user's mailbox with COUNT messages of about SIZE bytes (lines that begin
# with a dot, From, Subject and Reply-To headers, 8-bit bytes), starts the server, takes a
# reference of what it serves with Python's poplib (no DELE), runs $MAILTRAWL (default
# build/mailtrawl) with a settings file in a temporary XDG_CONFIG_HOME (and its state record in the
# run's folder, so that every run files afresh), then checks:
#   (a) the transcript has no "Error: " line and no "-ERR" reply;
#   (b) mailtrawl filed COUNT files;
#   (c) the filed files are, as a multiset of byte contents, what the server served;
#   (d) the mailbox is empty afterwards (with LEAVE=1: it still holds COUNT messages).
# The reference is the second of two poplib sessions before mailtrawl's: mailutils rewrites its
# mbox in the first session it serves (X-IMAPbase, X-UID, Status, and X-UIDL once UIDL was
# asked) and serves the new bytes only from the next session on; Solid POP3 moves new messages
# to cur/ in the first session, which changes their order.
#
# twice fills a fresh mailbox the same way and runs mailtrawl two times with mail left on the
# server and one state record, with no other session before, between or after them but a last
# count: what a user sees who runs it twice. An mbox server such as mailutils' pop3d adds headers
# (X-IMAPbase, X-UID, Status) to every message after the first session, so the second run gets
# other bytes for the same messages. It checks:
#   (a) neither transcript has an "Error: " line or a "-ERR" reply;
#   (b) the first run filed COUNT files;
#   (c) the second run filed none, so that there are COUNT files for COUNT messages;
#   (d) every message (known by its X-Check-Seq header) is filed exactly once;
#   (e) the mailbox still holds COUNT messages.
# It also says whether the server changed the mailbox between the runs and how many RETR the
# second run sent.
# The transcripts, the reference and the filed files stay in the run's folder for a look.
# Exit status 0 when every check passed, 1 otherwise. The servers listen on 127.0.0.1 port 11110
# (REAL_SERVERS_PORT sets another).
#
# teardown removes the users and the files that setup and run made (the packages stay).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=/var/tmp/mailtrawl-real-servers
state="$cache/created"                  # what setup made, one "kind name" a line
login_user=mtrstest
login_pass='Rs-check-4711'
port="${REAL_SERVERS_PORT:-11110}"
python=/usr/bin/python3
server_packages=(popa3d mailutils-pop3d solid-pop3d)

die() { echo "real-servers: $*" >&2; exit 2; }

[ -z "${CI:-}" ] || die "a manual check: not for CI"
[ "$(id -u)" -eq 0 ] || die "must be run as root"

usage() {
  sed -n '/^#   scripts/s/^#   //p' "$0" >&2
  exit 2
}

# The helper for everything that speaks POP3 or handles message bytes.
read -r -d '' helper <<'PYTHON' || true
import collections, hashlib, os, poplib, random, re, sys

poplib._MAXLINE = 1 << 26       # the default refuses lines over 2 KB

WORDS = (b"alpha beta gamma delta mail fetch server client message folder line text "
         b"caf\xe9 cr\xe8me br\xfbl\xe9e na\xefve \xdcbung Stra\xdfe \xa9 \xb1 \xff").split()

def message(i, count, size):
    """Message i of count, about size bytes with LF line ends."""
    rnd = random.Random(i * 7919 + size)
    names = [b"Ada Lovelace", b"J\xfcrgen M\xfcller", b"\"Smith, Jo\"", b"Zo\xeb"]
    head = [
        b"Return-Path: <sender%d@example.org>" % i,
        b"From: %s <sender%d@example.org>" % (names[i % len(names)], i),
        b"To: Test User <%s@localhost>" % os.environb[b"LOGIN_USER"],
        b"Subject: Message %d of %d: caf\xe9 \xe0 la cr\xe8me" % (i, count),
        b"Reply-To: reply%d@example.org" % i,
        b"Date: Mon, 1 Jan 2024 12:%02d:%02d +0000" % (i // 60 % 60, i % 60),
        b"Message-ID: <real-servers-%d@localhost>" % i,
        b"MIME-Version: 1.0",
        b"Content-Type: text/plain; charset=iso-8859-1",
        b"Content-Transfer-Encoding: 8bit",
        b"X-Check-Seq: %d" % i,
    ]
    body = [b"Message %d." % i, b"", b".a line that begins with a dot", b".", b"..",
            b"...three dots", b". a dot and a blank", b"trailing blanks   "]
    if i % 4 == 0 and size > 10000:
        body.append(b"long line " + b"x" * 4000)
    # Sizes vary by up to 10% either way.
    target = max(size + (i % 5 - 2) * size // 20, 300)
    total = sum(len(l) + 1 for l in head + body) + 1
    n = 0
    while total < target:
        n += 1
        if n % 17 == 0:
            line = b"." + b" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 10)))
        elif n % 23 == 0:
            line = b""
        else:
            line = b" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(3, 14)))
        body.append(line)
        total += len(line) + 1
    return b"\n".join(head) + b"\n\n" + b"\n".join(body) + b"\n"

def fill(kind, path, count, size):
    count, size = int(count), int(size)
    if kind == "mbox":
        with open(path, "wb") as f:
            for i in range(1, count + 1):
                f.write(b"From sender%d@example.org Mon Jan  1 12:00:00 2024\n" % i)
                f.write(message(i, count, size) + b"\n")
    else:
        for i in range(1, count + 1):
            name = os.path.join(path, "new", "1704110400.M%06dP1.localhost" % i)
            with open(name, "wb") as f:
                f.write(message(i, count, size))

def session(port):
    return poplib.POP3("127.0.0.1", int(port), timeout=120)

def say(log, what, reply):
    log.write(what.encode() + b" -> " + reply + b"\n")

def long_reply(p, log, command, keep=3):
    try:
        resp, lines, _ = p._longcmd(command)
        say(log, command, resp)
        for line in lines[:keep]:
            log.write(b"    " + line + b"\n")
        if len(lines) > keep:
            log.write(b"    ... %d lines in all\n" % len(lines))
        return lines
    except poplib.error_proto as e:
        say(log, command, e.args[0] if isinstance(e.args[0], bytes) else str(e).encode())
        return None

def seq_of(text):
    m = re.search(rb"^X-Check-Seq: (\d+)\r?$", text, re.M)
    return int(m.group(1)) if m else 0

def reference(port, user, password, outdir, replies):
    """Every message as served, one file a message number, and the replies seen on the way."""
    os.makedirs(outdir, exist_ok=True)
    with open(replies, "wb") as log:
        p = session(port)
        say(log, "greeting", p.getwelcome())
        long_reply(p, log, "CAPA", keep=20)
        say(log, "USER " + user, p._shortcmd("USER " + user))
        say(log, "PASS ********", p._shortcmd("PASS " + password))
        stat = p._shortcmd("STAT")
        say(log, "STAT", stat)
        count = int(stat.split()[1])
        long_reply(p, log, "LIST")
        long_reply(p, log, "UIDL")
        order = []
        for n in range(1, count + 1):
            lst = p._shortcmd("LIST %d" % n)
            resp, lines, _ = p.retr(n)
            text = b"\r\n".join(lines) + b"\r\n"
            if n <= 2:
                say(log, "LIST %d" % n, lst)
                say(log, "RETR %d" % n, resp)
            with open(os.path.join(outdir, "%06d" % n), "wb") as f:
                f.write(text)
            order.append(seq_of(text))
        say(log, "QUIT", p.quit())
        log.write(b"order: " + b" ".join(b"%d" % s for s in order) + b"\n")
    print(" ".join(str(s) for s in order))

def final(port, user, password):
    """STAT, and the order of what is left (by its headers)."""
    p = session(port)
    p.user(user)
    p.pass_(password)
    count = int(p._shortcmd("STAT").split()[1])
    order = []
    for n in range(1, count + 1):
        try:
            _, lines, _ = p.top(n, 0)
        except poplib.error_proto:
            _, lines, _ = p.retr(n)
        order.append(seq_of(b"\n".join(lines)))
    p.quit()
    print(count)
    print(" ".join(str(s) for s in order))

def compare(refdir, filed):
    def load(d, hidden):
        out = {}
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            if os.path.isfile(path) and (hidden or not name.startswith(".")):
                with open(path, "rb") as f:
                    out[name] = f.read()
        return out
    ref, got = load(refdir, True), load(filed, False)
    digest = lambda b: hashlib.sha256(b).hexdigest()
    want = collections.Counter(digest(b) for b in ref.values())
    have = collections.Counter(digest(b) for b in got.values())
    missing, extra = want - have, have - want
    print("matched %d of %d served messages; %d filed files match none"
          % (sum((want & have).values()), sum(want.values()), sum(extra.values())))
    filed_order = sorted(got, key=lambda n: os.stat(os.path.join(filed, n)).st_mtime_ns)
    print("filed order: " + " ".join(str(seq_of(got[n])) for n in filed_order))
    by_seq = {seq_of(b): b for b in ref.values()}
    shown = 0
    for name, body in got.items():
        if digest(body) in extra and shown < 5:
            shown += 1
            r = by_seq.get(seq_of(body))
            if r is None:
                print("  filed %r (%d bytes): no served message with its X-Check-Seq"
                      % (name, len(body)))
                continue
            at = next((k for k in range(min(len(r), len(body))) if r[k] != body[k]),
                      min(len(r), len(body)))
            print("  filed %r: %d bytes, served %d; first difference at byte %d: "
                  "filed %r, served %r" % (name, len(body), len(r), at,
                                           body[max(0, at - 20):at + 20],
                                           r[max(0, at - 20):at + 20]))
    sys.exit(0 if not missing and not extra else 1)

def once(filed, count):
    """Whether each message 1..count (by its X-Check-Seq header) has exactly one file."""
    count = int(count)
    seqs = collections.Counter()
    for name in os.listdir(filed):
        path = os.path.join(filed, name)
        if not name.startswith(".") and os.path.isfile(path):
            with open(path, "rb") as f:
                seqs[seq_of(f.read())] += 1
    missing = [s for s in range(1, count + 1) if seqs[s] == 0]
    again = sorted(s for s, n in seqs.items() if 1 <= s <= count and n > 1)
    stray = sum(n for s, n in seqs.items() if not 1 <= s <= count)
    print("%d of %d filed, %d of them more than once%s, %d files of no message"
          % (count - len(missing), count, len(again),
             (" (" + " ".join(map(str, again[:10])) + (" ..." if len(again) > 10 else "") + ")")
             if again else "", stray))
    sys.exit(0 if not missing and not again and not stray else 1)

commands = {"fill": fill, "reference": reference, "final": final, "compare": compare,
            "once": once}
commands[sys.argv[1]](*sys.argv[2:])
PYTHON

helper() { LOGIN_USER="$login_user" "$python" -c "$helper" "$@"; }

note_created() { echo "$1 $2" >>"$state"; }

make_system_user() {   # name home
  if ! id "$1" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir "$2" --shell /usr/sbin/nologin "$1"
    note_created user "$1"
  fi
}

# --- setup --------------------------------------------------------------------------------------
setup() {
  export DEBIAN_FRONTEND=noninteractive
  mkdir -p "$cache"
  touch "$state"
  # apt-get download writes into the current folder.
  (cd "$cache" && apt-get download "${server_packages[@]}") ||
    { apt-get update && (cd "$cache" && apt-get download "${server_packages[@]}"); }

  # What the unpacked servers need to run: their lib* dependencies (first alternative, without
  # versions) that are not installed yet, tcpserver, and Python for the reference.
  local wanted=(ucspi-tcp python3) missing=() deb package
  for deb in "$cache"/*.deb; do
    for package in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' |
                     grep '^lib'); do
      wanted+=("$package")
    done
  done
  for package in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing ${missing[*]} ..."
    apt-get install -y --no-install-recommends "${missing[@]}" ||
      { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
  fi

  local name
  for name in popa3d mailutils solid; do
    rm -rf "${cache:?}/$name"
    mkdir -p "$cache/$name"
  done
  dpkg-deb -x "$cache"/popa3d_*.deb "$cache/popa3d"
  dpkg-deb -x "$cache"/mailutils-pop3d_*.deb "$cache/mailutils"
  dpkg-deb -x "$cache"/solid-pop3d_*.deb "$cache/solid"

  # popa3d drops to its own user in a chroot folder before the login; Solid POP3 to spop3d.
  make_system_user popa3d /var/lib/popa3d
  if [ ! -d /var/lib/popa3d ]; then
    mkdir -p /var/lib/popa3d
    chmod 755 /var/lib/popa3d
    note_created dir /var/lib/popa3d
  fi
  make_system_user spop3d /nonexistent

  if ! id "$login_user" >/dev/null 2>&1; then
    useradd --create-home --user-group --shell /usr/sbin/nologin "$login_user"
    note_created user "$login_user"
  fi
  echo "$login_user:$login_pass" | chpasswd
  echo "setup done: servers unpacked in $cache, login user $login_user"
}

# --- teardown -----------------------------------------------------------------------------------
teardown() {
  if [ -f "$cache/tcpserver.pid" ]; then
    kill "$(cat "$cache/tcpserver.pid")" 2>/dev/null || true
  fi
  if [ -f "$state" ]; then
    local kind name
    # Reverse order: the login user first, the folders after the users that own them.
    while read -r kind name; do
      case "$kind" in
        user) userdel --remove "$name" 2>/dev/null || userdel "$name" 2>/dev/null || true
              rm -f "/var/mail/$name" ;;
        dir) rm -rf "$name" ;;
      esac
    done < <(tac "$state")
  fi
  rm -rf "$cache"
  echo "teardown done (the apt-get installed packages, ucspi-tcp and libraries, stay)"
}

# --- run and twice ------------------------------------------------------------------------------
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    rm -f "$cache/tcpserver.pid"
  fi
}

# Checks the arguments and what run and twice need; sets mailtrawl.
check_arguments() {   # server count size leave
  case "$1" in popa3d|mailutils|solid) ;; *) usage ;; esac
  [[ "$2" =~ ^[1-9][0-9]*$ && "$3" =~ ^[1-9][0-9]*$ && "$4" =~ ^[01]$ ]] || usage
  if [ ! -d "$cache/$1" ] || ! id "$login_user" >/dev/null 2>&1 ||
     ! command -v tcpserver >/dev/null; then
    die "run '$0 setup' first"
  fi
  mailtrawl="${MAILTRAWL:-$repo/build/mailtrawl}"
  mailtrawl=$(realpath -m "$mailtrawl")
  [ -x "$mailtrawl" ] || die "no mailtrawl binary at $mailtrawl (build it, or set MAILTRAWL)"
  if "$python" -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null
  then die "port $port on 127.0.0.1 is taken (set REAL_SERVERS_PORT)"; fi
}

# The settings file, created readable by its owner only (it holds the password).
write_settings() {   # file mail_folder leave
  (umask 077 && printf '"127.0.0.1" %s\n"%s"\n"%s"\n"%s"\n%s\n' \
     "$port" "$login_user" "$login_pass" "$2" "$3" >"$1")
  chmod 600 "$1"
}

# Fills the login user's mailbox afresh with COUNT messages and starts the server on it under
# tcpserver; its log goes to DIR/tcpserver.log.
serve_fresh_mailbox() {   # server count size dir
  local server="$1" count="$2" size="$3" dir="$4"
  local home
  home=$(getent passwd "$login_user" | cut -d: -f6)

  # The mailbox, and the command that serves it.
  local command
  rm -rf "$home/Maildir"
  rm -f "/var/mail/$login_user"
  case "$server" in
    popa3d|mailutils)
      helper fill mbox "/var/mail/$login_user" "$count" "$size"
      chown "$login_user:mail" "/var/mail/$login_user"
      chmod 0660 "/var/mail/$login_user"
      if [ "$server" = popa3d ]; then
        command=("$cache/popa3d/usr/sbin/popa3d")
      else
        command=("$cache/mailutils/usr/sbin/pop3d" --inetd --no-config)
      fi ;;
    solid)
      mkdir -p "$home/Maildir/new" "$home/Maildir/cur" "$home/Maildir/tmp"
      helper fill maildir "$home/Maildir" "$count" "$size"
      chown -R "$login_user:$login_user" "$home/Maildir"
      chmod -R go-rwx "$home/Maildir"
      cat >"$cache/solid.conf" <<'CONF'
<Global>
	MailDropName	"Maildir"
	MailDropType	maildir
	UserOverride	no
	AddBulletins	no
	AllowAPOP	no
	CreateMailDrop	no
	LogStatistics	no
</Global>
CONF
      chmod 644 "$cache/solid.conf"
      command=("$cache/solid/usr/sbin/solid-pop3d" -f "$cache/solid.conf") ;;
  esac

  trap stop_server EXIT
  tcpserver -v -R -H -l localhost 127.0.0.1 "$port" "${command[@]}" 2>"$dir/tcpserver.log" &
  server_pid=$!
  echo "$server_pid" >"$cache/tcpserver.pid"
  for _ in $(seq 50); do
    grep -q 'status: 0/' "$dir/tcpserver.log" && break
    kill -0 "$server_pid" 2>/dev/null || die "tcpserver ended: $(cat "$dir/tcpserver.log")"
    sleep 0.1
  done
  grep -q 'status: 0/' "$dir/tcpserver.log" || die "tcpserver did not start listening"
}

# Waits until no connection of the server is still being served (an mbox is rewritten after the
# client has its QUIT reply).
settle() {
  for _ in $(seq 300); do
    pgrep -P "$server_pid" >/dev/null || return 0
    sleep 0.1
  done
  echo "real-servers: a server process still runs after 30 s" >&2
}

# Prints one check's outcome; a failure sets failed=1.
check() {   # name ok detail
  if [ "$2" = 1 ]; then printf '  PASS  %s' "$1"; else printf '  FAIL  %s' "$1"; failed=1; fi
  [ -n "$3" ] && printf ' (%s)' "$3"
  echo
}

# Runs mailtrawl with the settings in CONFIG and the state record in STATE; the transcript goes
# to OUT, standard error to OUT.stderr. Sets status and seconds.
run_mailtrawl() {   # config state out
  local start end
  status=0
  start=$(date +%s.%N)
  XDG_CONFIG_HOME="$1" XDG_STATE_HOME="$2" timeout 600 "$mailtrawl" >"$3" 2>"$3.stderr" ||
    status=$?
  end=$(date +%s.%N)
  seconds=$(awk "BEGIN { printf \"%.2f\", $end - $start }")
}

# How many lines of a transcript are an "Error: " line or a "-ERR" reply.
count_errors() { grep -a -c -e '^Error: ' -e '-ERR' "$1" || true; }

files_in() { find "$1" -maxdepth 1 -type f ! -name '.*' | wc -l; }

run() {
  local server="$1" count="$2" size="$3" leave="${4:-0}"
  local mailtrawl status seconds
  check_arguments "$server" "$count" "$size" "$leave"

  local dir="$cache/runs/$server-${count}x$size"
  [ "$leave" = 1 ] && dir+="-leave"
  rm -rf "$dir"
  mkdir -p "$dir/mail" "$dir/reference"
  local config
  config=$(mktemp -d "$dir/config-XXXXXX")
  serve_fresh_mailbox "$server" "$count" "$size" "$dir"

  echo "== $server: $count messages of about $size bytes, leave on server $leave, port $port"
  local order_ref order_ref2
  order_ref=$(helper reference "$port" "$login_user" "$login_pass" "$dir/reference0" \
                "$dir/replies0.txt") || die "the first reference session failed"
  settle
  # The second reference session is the one that counts (see the top of this file); whether the
  # first one served other bytes is reported, not checked.
  order_ref2=$(helper reference "$port" "$login_user" "$login_pass" "$dir/reference" \
                 "$dir/replies.txt") || die "the second reference session failed"
  settle
  local same_served=yes
  helper compare "$dir/reference0" "$dir/reference" >/dev/null || same_served=no

  write_settings "$config/mailtrawl.settings" "$dir/mail/" "$leave"
  run_mailtrawl "$config" "$dir/state" "$dir/transcript.txt"
  settle
  local final_count final_order
  { read -r final_count; read -r final_order || true; } < <(
    helper final "$port" "$login_user" "$login_pass" || echo "?")
  stop_server
  trap - EXIT

  # --- the checks
  local failed=0
  local errors
  errors=$(count_errors "$dir/transcript.txt")
  local filed
  filed=$(files_in "$dir/mail")
  local compared ok_c=0
  compared=$(helper compare "$dir/reference" "$dir/mail") && ok_c=1

  printf '  mailtrawl: exit status %s, %s s, transcript %s\n' "$status" "$seconds" \
    "$dir/transcript.txt"
  echo "  served order, sessions 1 and 2: $order_ref | $order_ref2"
  echo "  served the same bytes in both reference sessions: $same_served"
  check "(a) no 'Error: ' line, no -ERR in the transcript" \
    "$([ "$errors" = 0 ] && [ "$status" != 124 ] && [ ! -s "$dir/transcript.txt.stderr" ] &&
       echo 1)" \
    "$([ "$errors" = 0 ] || echo "$errors such lines")$([ "$status" = 124 ] && echo " timed out")$(
       [ -s "$dir/transcript.txt.stderr" ] && echo " wrote to standard error")"
  check "(b) files filed: $filed of $count" "$([ "$filed" = "$count" ] && echo 1)" ""
  echo "  mailtrawl's session, by filing time: $(echo "$compared" | sed -n 's/^filed order: //p')"
  check "(c) filed files equal what the server serves" "$ok_c" "$(echo "$compared" | head -1)"
  [ "$ok_c" = 1 ] || echo "$compared" | sed -n '3,$p'
  if [ "$leave" = 1 ]; then
    check "(d) mailbox still holds $count messages" "$([ "$final_count" = "$count" ] && echo 1)" \
      "STAT says $final_count; order now: $final_order"
  else
    check "(d) mailbox empty afterwards" "$([ "$final_count" = 0 ] && echo 1)" \
      "STAT says $final_count"
  fi
  [ "$failed" = 0 ] && echo "  ALL PASS" || echo "  SOME FAILED (files in $dir)"
  return "$failed"
}

twice() {
  local server="$1" count="$2" size="$3"
  local mailtrawl status seconds
  check_arguments "$server" "$count" "$size" 1

  local dir="$cache/runs/$server-${count}x$size-twice"
  rm -rf "$dir"
  mkdir -p "$dir/mail"
  local config
  config=$(mktemp -d "$dir/config-XXXXXX")
  serve_fresh_mailbox "$server" "$count" "$size" "$dir"
  write_settings "$config/mailtrawl.settings" "$dir/mail/" 1
  # What the server keeps: the mbox, or every file of the Maildir.
  local home mailbox
  home=$(getent passwd "$login_user" | cut -d: -f6)
  mailbox="/var/mail/$login_user"
  [ "$server" = solid ] && mailbox="$home/Maildir"
  mailbox_digest() {
    find "$mailbox" -type f -exec sha256sum {} + | cut -d' ' -f1 | sort | sha256sum
  }

  echo "== $server: $count messages of about $size bytes, leave on server, two runs, port $port"
  local before after statuses="" times="" errors1 errors2 filed1 filed2
  before=$(mailbox_digest)
  run_mailtrawl "$config" "$dir/state" "$dir/transcript1.txt"
  settle
  statuses+="$status" times+="$seconds"
  filed1=$(files_in "$dir/mail")
  after=$(mailbox_digest)
  run_mailtrawl "$config" "$dir/state" "$dir/transcript2.txt"
  settle
  statuses+=", $status" times+=", $seconds"
  filed2=$(files_in "$dir/mail")
  local final_count final_order
  { read -r final_count; read -r final_order || true; } < <(
    helper final "$port" "$login_user" "$login_pass" || echo "?")
  stop_server
  trap - EXIT

  local failed=0
  errors1=$(count_errors "$dir/transcript1.txt")
  errors2=$(count_errors "$dir/transcript2.txt")
  local stderr_bytes
  stderr_bytes=$(cat "$dir/transcript1.txt.stderr" "$dir/transcript2.txt.stderr" | wc -c)
  local once ok_d=0
  once=$(helper once "$dir/mail" "$count") && ok_d=1
  echo "  mailtrawl: exit status $statuses; $times s; transcripts $dir/transcript[12].txt"
  echo "  the server changed the mailbox in the first session: $(
    [ "$before" = "$after" ] && echo no || echo yes)"
  echo "  the second run sent $(grep -a -c '^RETR ' "$dir/transcript2.txt" || true) RETR, $(
    grep -a -c '^UIDL' "$dir/transcript2.txt" || true) UIDL"
  check "(a) no 'Error: ' line, no -ERR in either transcript" \
    "$([ "$errors1$errors2" = 00 ] && [ "$stderr_bytes" = 0 ] &&
       [[ "$statuses" != *124* ]] && echo 1)" \
    "$errors1 and $errors2 such lines$([[ "$statuses" == *124* ]] && echo ", timed out")$(
       [ "$stderr_bytes" = 0 ] || echo ", wrote to standard error")"
  check "(b) the first run filed $filed1 of $count" "$([ "$filed1" = "$count" ] && echo 1)" ""
  check "(c) the second run filed $((filed2 - filed1)): $filed2 files for $count messages" \
    "$([ "$filed2" = "$count" ] && echo 1)" ""
  check "(d) every message filed exactly once" "$ok_d" "$once"
  check "(e) mailbox still holds $count messages" "$([ "$final_count" = "$count" ] && echo 1)" \
    "STAT says $final_count"
  [ "$failed" = 0 ] && echo "  ALL PASS" || echo "  SOME FAILED (files in $dir)"
  return "$failed"
}

case "${1:-}" in
  setup) [ $# -eq 1 ] || usage; setup ;;
  teardown) [ $# -eq 1 ] || usage; teardown ;;
  run) { [ $# -ge 4 ] && [ $# -le 5 ]; } || usage; shift; run "$@" ;;
  twice) [ $# -eq 4 ] || usage; shift; twice "$@" ;;
  *) usage ;;
esac
