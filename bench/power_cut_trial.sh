#!/usr/bin/env bash
# Power-cut trials: what a run's mail folder and state record hold after the power goes at a
# random moment of the run, and what the next run makes of it.
#
#   bench/power_cut_trial.sh [TRIALS] [BUILD_DIR]     (default: 16 trials, build/)
#
# The disk: an ext4 file system (default mount options) in an image file that lies on an XFS
# file system with reflink, itself in an image file; both are loop-mounted. The mail folder and
# XDG_STATE_HOME of the runs are on the ext4. The server: the bundled demo server on 127.0.0.1
# with MESSAGES distinct messages of SIZE bytes (environment, default 200 and 20480); it keeps
# one mailbox for both runs of a trial and deletes only at a session's QUIT, as a real server
# does.
#
# Each trial: a fresh ext4 and a full mailbox; a run starts and, at a random moment within the
# length of a whole run (measured first), is stopped (SIGSTOP); the ext4 image is copied with
# `cp --reflink=always`, which holds what ext4 had written to its disk then, not what sat in
# the page cache; the run is killed. The ext4 is unmounted, the copy put in place, checked with
# `e2fsck -fy` and mounted again: the machine has come back from a power cut. Then:
#   - the folder as the cut left it: files under mail names (any file but a hidden temporary
#     `.mailtrawl-*.tmp`) that are empty, or partial (their bytes are not exactly one served
#     message), and temporaries;
#   - the state record as the cut left it: whether it ends in NUL bytes, and whether it is
#     damaged (its header not whole, or a whole line that is not an entry; a last line without
#     its line feed is what a killed run leaves, and is not damage);
#   - a second run, to its end; then each served message's files, by SHA-256: lost (no file and
#     not on the server), filed twice (or more), stray files (a mail name holding no served
#     message); and the server's mailbox, which must be empty.
# One line per trial: when the cut came (and how many files the run had named and entries it
# had added to the record by then, as the page cache held them), e2fsck's status (1: it
# corrected something, such as replaying the journal), what the cut left, what the next run
# made of it; then a line with the totals.
#
# Needs root (loop devices, mounts), losetup, xfsprogs and e2fsprogs (installed with apt-get
# when missing). Where one of them is missing or loop devices or reflink copies do not work, it
# prints one line that says so and exits with 0. Exit status 0 when every trial came out clean,
# 1 when one did not, 2 when the trials could not be run. Everything it set up is torn down at
# the end, also when it is interrupted. SEED (environment) repeats the random draws of an
# earlier run (the moments follow from them and the measured length of a run).
set -uo pipefail

trials=${1:-16}
build=${2:-build}
messages=${MESSAGES:-200}
size=${SIZE:-20480}
seed=${SEED:-$$}
export LC_ALL=C

say() { printf 'power_cut_trial: %s\n' "$*"; }
skip() {
  say "skipped: $*"
  exit 0
}
fail() {
  say "$*" >&2
  exit 2
}

for number in "$trials" "$messages" "$size"; do
  case "$number" in '' | *[!0-9]* | 0*)
    fail "usage: [MESSAGES=N] [SIZE=BYTES] [SEED=N] power_cut_trial.sh [TRIALS] [BUILD_DIR]" ;;
  esac
done
cd "$(dirname "$0")/.." || exit 2
mailtrawl=$(realpath -e "$build/mailtrawl" 2>/dev/null) || fail "no $build/mailtrawl: build first"
server_binary=$(realpath -e "$build/demo_pop3_server" 2>/dev/null) ||
  fail "no $build/demo_pop3_server: build first"

[ "$(id -u)" -eq 0 ] || skip "needs root (loop devices and mounts)"
need_tools() {
  local tool
  for tool in losetup mount umount mkfs.xfs mkfs.ext4 e2fsck sha256sum; do
    command -v "$tool" >/dev/null || return 1
  done
}
if ! need_tools; then
  say "installing xfsprogs and e2fsprogs ..."
  export DEBIAN_FRONTEND=noninteractive
  { apt-get install -y --no-install-recommends xfsprogs e2fsprogs ||
    { apt-get update && apt-get install -y --no-install-recommends xfsprogs e2fsprogs; }; } \
    >/dev/null 2>&1
  need_tools || skip "needs losetup, xfsprogs and e2fsprogs, which are missing"
fi
losetup -f >/dev/null 2>&1 || skip "no free loop device (losetup -f failed)"

# ---- Setup and teardown ----------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/mailtrawl-power-cut-XXXXXX") || fail "cannot make a folder"
xfs_loop=
ext4_loop=
server_pid=
run_pid=

detach_ext4() {
  if mountpoint -q "$work/ext4" 2>/dev/null; then
    umount "$work/ext4" 2>/dev/null || umount -l "$work/ext4" 2>/dev/null
  fi
  if [ -n "$ext4_loop" ]; then
    losetup -d "$ext4_loop" 2>/dev/null
    ext4_loop=
  fi
}
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
  fi
}
cleanup() {
  if [ -n "$run_pid" ]; then
    kill -KILL "$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
  fi
  stop_server
  detach_ext4
  if mountpoint -q "$work/xfs" 2>/dev/null; then
    umount "$work/xfs" 2>/dev/null || umount -l "$work/xfs" 2>/dev/null
  fi
  [ -n "$xfs_loop" ] && losetup -d "$xfs_loop" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT TERM HUP

mkdir -p "$work/xfs" "$work/ext4" "$work/messages" "$work/config" "$work/home"
truncate -s 2G "$work/xfs.img"
mkfs.xfs -q -m reflink=1 "$work/xfs.img" >/dev/null 2>&1 || skip "mkfs.xfs with reflink failed"
xfs_loop=$(losetup -f --show "$work/xfs.img" 2>/dev/null) || skip "cannot attach a loop device"
mount "$xfs_loop" "$work/xfs" 2>/dev/null || skip "cannot mount XFS (no xfs in this kernel?)"
echo probe >"$work/xfs/probe"
cp --reflink=always "$work/xfs/probe" "$work/xfs/probe.copy" 2>/dev/null ||
  skip "reflink copies do not work on this XFS"
rm -f "$work/xfs/probe" "$work/xfs/probe.copy"

# The messages, distinct, with CR LF line ends as a POP3 server stores them, some body lines
# beginning with a dot for the server to stuff; their digests are what each file is judged by.
awk -v count="$messages" -v size="$size" -v dir="$work/messages" 'BEGIN {
  for (n = 1; n <= count; n++) {
    file = sprintf("%s/%06d", dir, n)
    text = sprintf("From: Trial Sender <trial@example.org>\r\nTo: you@example.org\r\n" \
                   "Subject: power cut trial message %d\r\nMessage-ID: <trial-%d@example.org>\r\n\r\n",
                   n, n)
    for (i = 0; length(text) + 78 <= size; i++) {
      line = sprintf("%s%06d-%06d ", (i % 16 == 0) ? "." : "", n, i)
      while (length(line) < 76) line = line "x"
      text = text line "\r\n"
    }
    printf "%s", text > file
    close(file)
  }
}'
(cd "$work/messages" && sha256sum -- *) | awk '{print $1}' | sort >"$work/served.sha"
[ "$(sort -u "$work/served.sha" | wc -l)" -eq "$messages" ] || fail "the messages are not distinct"

# A fresh ext4 in an image file on the XFS, mounted at $work/ext4, with the folders of a run.
make_ext4() {
  rm -f "$work/xfs/ext4.img"
  truncate -s 1G "$work/xfs/ext4.img"
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$work/xfs/ext4.img" \
    >/dev/null 2>&1 || fail "mkfs.ext4 failed"
  attach_ext4 || fail "cannot mount the ext4"
  mkdir -p "$work/ext4/mail" "$work/ext4/state"
  # The folders are the user's, there before the run: a cut must not take them.
  sync -f "$work/ext4/mail"
}
attach_ext4() {
  ext4_loop=$(losetup -f --show "$work/xfs/ext4.img" 2>/dev/null) || return 1
  mount -t ext4 "$ext4_loop" "$work/ext4" 2>/dev/null
}

# The demo server with the whole mailbox, and the settings file (mode 0600) that names it.
start_server() {
  rm -rf "$work/left" "$work/port"
  mkdir -p "$work/left"
  "$server_binary" --dir "$work/messages" --user trial --pass 'trial password' \
    --port-file "$work/port" --connections 1000000 --save-left "$work/left" \
    >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.05
  done
  [ -s "$work/port" ] || fail "the demo server did not start: $(cat "$work/server.log")"
  (umask 077 && printf '"127.0.0.1" %s\n"trial"\n"trial password"\n"%s/"\n0\n' \
    "$(cat "$work/port")" "$work/ext4/mail" >"$work/config/mailtrawl.settings")
  chmod 600 "$work/config/mailtrawl.settings"
}

run_env=(env -i "HOME=$work/home" "XDG_CONFIG_HOME=$work/config"
  "XDG_STATE_HOME=$work/ext4/state" "PATH=/usr/bin:/bin")

now_us() { echo $(($(date +%s%N) / 1000)); }

# Digests of the files under mail names in the mail folder, one a line, into $1; counts into
# the globals named: named, empty, temporaries.
scan_folder() {
  local out=$1 file base
  named=0 empty=0 temporaries=0
  : >"$out"
  while IFS= read -r -d '' file; do
    base=${file##*/}
    if [[ "$base" == .mailtrawl-*.tmp ]]; then
      temporaries=$((temporaries + 1))
      continue
    fi
    named=$((named + 1))
    if [ ! -s "$file" ]; then
      empty=$((empty + 1))
      echo empty >>"$out"
    else
      sha256sum <"$file" | awk '{print $1}' >>"$out"
    fi
  done < <(find "$work/ext4/mail" -mindepth 1 -maxdepth 1 -type f -print0)
}

# How many lines of digests file $1 name no served message (empty files included).
not_served() { grep -c -v -x -F -f "$work/served.sha" "$1"; }

# The record's state as a cut left it, into record_note; ends_nul and damaged set to 0 or 1.
check_record() {
  local records=("$work/ext4/state/mailtrawl/"*.record) record bytes nuls last
  ends_nul=0 damaged=0
  record=${records[0]}
  if [ ! -e "$record" ]; then
    record_note="no record"
    return
  fi
  bytes=$(stat -c %s "$record")
  nuls=$(tr -cd '\000' <"$record" | wc -c)
  last=$(tail -c 1 "$record" | od -An -tx1 | tr -d ' \n')
  [ "$bytes" -gt 0 ] && [ "$last" = 00 ] && ends_nul=1
  # The parser's rule: the header must be whole (or cut short, for a file just made); every whole
  # line after it must be a line of the log (its check, then "entry", "durable", "gone" or "end";
  # without the check in the second form; or an entry of the first form, under its own header); a
  # last line without its line feed is dropped. (Whether each check holds the next run says: it
  # names every line it skips.)
  local header lines
  header=$(head -c 19 "$record")
  if [ "$bytes" -le 19 ] && { head -c "$bytes" <(printf 'mailtrawl record 3\n') | cmp -s - "$record" ||
    head -c "$bytes" <(printf 'mailtrawl record 2\n') | cmp -s - "$record" ||
    head -c "$bytes" <(printf 'mailtrawl record 1\n') | cmp -s - "$record"; }; then
    # A header cut short (or nothing at all): the run was cut while it made the file, which the
    # next run takes for an empty record.
    lines=
  elif [ "$header" = "mailtrawl record 3" ]; then
    lines='^[0-9a-f]{8} (entry [1-9][0-9]* (durable|pending) [0-9]+ (sha256:)?[0-9a-f]{64} [!-~]+ [0-9]+ [!-~]+|(durable|gone) [1-9][0-9]*|end [0-9]+)$'
  elif [ "$header" = "mailtrawl record 2" ]; then
    lines='^(entry [1-9][0-9]* (durable|pending) [0-9]+ (sha256:)?[0-9a-f]{64} [!-~]+ [!-~]+|(durable|gone) [1-9][0-9]*)$'
  elif [ "$header" = "mailtrawl record 1" ]; then
    lines='^[0-9a-f]{64} [0-9]+ (durable|pending) [!-~]+$'
  else
    damaged=1
  fi
  if [ "$damaged" -eq 0 ] && [ -n "$lines" ]; then
    local whole
    whole=$(tail -n +2 "$record" | { if [ "$last" = 0a ]; then cat; else sed '$d'; fi; } |
      grep -a -c -v -E "$lines")
    [ "${whole:-0}" -gt 0 ] && damaged=1
  fi
  record_note="record $bytes bytes"
  [ "$nuls" -gt 0 ] && record_note+=", $nuls NUL bytes"
  [ "$ends_nul" -eq 1 ] && record_note+=", ends in NULs"
  [ "$damaged" -eq 1 ] && record_note+=", damaged" || record_note+=", readable"
}

# ---- The length of a whole run ---------------------------------------------------------------
# Started as in the trials; the median of three uncut runs, each of which must file every
# message once.
lengths=()
for _ in 1 2 3; do
  make_ext4
  start_server
  t0=$(now_us)
  "${run_env[@]}" "$mailtrawl" >"$work/calibration.out" 2>&1 &
  run_pid=$!
  wait "$run_pid"
  run_pid=
  lengths+=($(($(now_us) - t0)))
  scan_folder "$work/calibration.sha"
  stop_server
  detach_ext4
  if [ "$named" -ne "$messages" ] || [ "$(not_served "$work/calibration.sha")" -ne 0 ]; then
    fail "an uncut run filed $named files for $messages messages; the end of its transcript:
$(tail -5 "$work/calibration.out")"
  fi
done
run_us=$(printf '%s\n' "${lengths[@]}" | sort -n | sed -n 2p)
say "$trials trials, $messages messages of $size bytes, a whole run takes $((run_us / 1000)) ms" \
  "on ext4 (in a loop-mounted image on XFS); SEED=$seed"

# ---- The trials ------------------------------------------------------------------------------
RANDOM=$seed
total_lost=0 total_twice=0 trials_twice=0 total_stray=0 total_empty=0 total_partial=0
trials_broken=0 total_nul=0 total_damaged=0 total_left=0 total_temporaries=0 unclean=0
for trial in $(seq "$trials"); do
  make_ext4
  start_server
  delay_us=$(((RANDOM * 32768 + RANDOM) % (run_us + 1)))
  "${run_env[@]}" "$mailtrawl" >"$work/run1.out" 2>&1 &
  run_pid=$!
  sleep "$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))"
  kill -STOP "$run_pid" 2>/dev/null
  state=$(awk '{print $3}' "/proc/$run_pid/stat" 2>/dev/null)
  cp --reflink=always "$work/xfs/ext4.img" "$work/xfs/ext4.cut" || fail "the reflink copy failed"
  # How far the run had come, as the page cache shows it (the process still stopped).
  scan_folder "$work/live.sha"
  live_records=("$work/ext4/state/mailtrawl/"*.record)
  live_entries=0
  [ -e "${live_records[0]}" ] &&
    live_entries=$(grep -a -c -E '^([0-9a-f]{8} entry [0-9]+ |entry [0-9]+ |[0-9a-f]{64} )' "${live_records[0]}")
  [ "$live_entries" -lt 0 ] && live_entries=0
  kill -KILL "$run_pid" 2>/dev/null
  wait "$run_pid" 2>/dev/null
  run_pid=
  if [ "$state" = Z ] || [ -z "$state" ]; then
    moment="after the run ended"
  else
    moment="with $named files named and $live_entries entries in the record"
  fi

  # The power comes back.
  detach_ext4
  mv "$work/xfs/ext4.cut" "$work/xfs/ext4.img"
  e2fsck -fy "$work/xfs/ext4.img" >"$work/fsck.log" 2>&1
  fsck=$?
  [ "$fsck" -ge 4 ] && fail "e2fsck could not repair the ext4 (status $fsck): $(tail -3 "$work/fsck.log")"
  attach_ext4 || fail "cannot mount the ext4 after the cut"
  found=$(find "$work/ext4/lost+found" -mindepth 1 2>/dev/null | wc -l)

  scan_folder "$work/cut.sha"
  cut_named=$named cut_empty=$empty
  cut_partial=$(($(not_served "$work/cut.sha") - empty))
  cut_temporaries=$temporaries
  check_record

  # The next run, to its end.
  "${run_env[@]}" timeout --foreground 120 "$mailtrawl" >"$work/run2.out" 2>&1
  errors=$(grep -a -c '^Error: ' "$work/run2.out")
  scan_folder "$work/after.sha"
  stop_server
  (cd "$work/left" && find . -type f -exec sha256sum {} + | awk '{print $1}') >"$work/left.sha"
  left=$(wc -l <"$work/left.sha")
  lost=$(sort "$work/after.sha" "$work/left.sha" | grep -c -x -F -f - -v "$work/served.sha")
  twice=$(grep -x -F -f "$work/served.sha" "$work/after.sha" | sort | uniq -d | wc -l)
  extra=$(($(grep -c -x -F -f "$work/served.sha" "$work/after.sha") -
    $(grep -x -F -f "$work/served.sha" "$work/after.sha" | sort -u | wc -l)))
  stray=$(not_served "$work/after.sha")

  printf 'trial %d: cut at %d ms %s; e2fsck %d%s; at the cut %d named files (%d empty, %d partial),' \
    "$trial" $((delay_us / 1000)) "$moment" "$fsck" \
    "$([ "$found" -gt 0 ] && echo ", $found in lost+found")" "$cut_named" "$cut_empty" \
    "$cut_partial"
  printf ' %d temporaries, %s; next run: %d lost, %d filed twice (%d extra files), %d stray,' \
    "$cut_temporaries" "$record_note" "$lost" "$twice" "$extra" "$stray"
  printf ' %d temporaries, %d left on the server%s\n' "$temporaries" "$left" \
    "$([ "$errors" -gt 0 ] && echo ", $errors Error lines: $(grep -a -m1 '^Error: ' "$work/run2.out" | head -c 80)")"

  total_lost=$((total_lost + lost))
  total_twice=$((total_twice + twice))
  [ "$twice" -gt 0 ] && trials_twice=$((trials_twice + 1))
  total_stray=$((total_stray + stray))
  total_empty=$((total_empty + cut_empty))
  total_partial=$((total_partial + cut_partial))
  [ $((cut_empty + cut_partial)) -gt 0 ] && trials_broken=$((trials_broken + 1))
  total_nul=$((total_nul + ends_nul))
  total_damaged=$((total_damaged + damaged))
  total_left=$((total_left + left))
  total_temporaries=$((total_temporaries + cut_temporaries + temporaries))
  [ $((lost + twice + stray + cut_empty + cut_partial + ends_nul + damaged + left + cut_temporaries +
    temporaries)) -gt 0 ] && unclean=$((unclean + 1))
  detach_ext4
done

say "totals over $trials trials of $messages messages: $total_lost lost, $total_twice filed" \
  "twice (in $trials_twice trials), $total_stray stray files; at the cuts $total_empty empty and" \
  "$total_partial partial files under mail names (in $trials_broken trials), $total_nul records" \
  "ending in NULs, $total_damaged damaged; $total_left left on the server, $total_temporaries" \
  "temporaries; $((trials - unclean)) of $trials trials clean"
[ "$unclean" -eq 0 ]
