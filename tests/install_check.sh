#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there: the program answers
# --version with the project's version, the manual renders without a warning, the units name the
# installed program (and pass systemd-analyze, for the system and for a user, where it is
# installed), and two instances of the template units, run by hand as their service would run
# them, fetch two accounts into two settings folders' mail folders with a record each. Then,
# where cpack and Debian's packaging tools are installed, builds the Debian package into a
# temporary folder and checks its contents and dependencies, with lintian where that is installed:
# no error, and for a hardened build no hardening tag. Nothing is written outside temporary
# folders but the configured service files under the build folder.
# Usage: tests/install_check.sh BUILD_FOLDER VERSION [hardened]
# Exit status: 0 when every check passed, 77 when a tool it needs is missing, 1 on a failure.
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
hardened=${3:-}
skip=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed"; exit "$skip"; }
}

need cmake
need man

work=$(mktemp -d "${TMPDIR:-/tmp}/mailtrawl-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }

for file in bin/mailtrawl share/man/man1/mailtrawl.1 \
  share/doc/mailtrawl/README.md share/doc/mailtrawl/mailtrawl.settings.example \
  share/doc/mailtrawl/copyright share/doc/mailtrawl/changelog \
  lib/systemd/user/mailtrawl.service lib/systemd/user/mailtrawl.timer \
  lib/systemd/user/mailtrawl@.service lib/systemd/user/mailtrawl@.timer; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -x "$prefix/bin/mailtrawl" ] || fail "bin/mailtrawl is not executable"

out=$(HOME=$work "$prefix/bin/mailtrawl" --version) || fail "mailtrawl --version failed"
[ "$out" = "mailtrawl $version" ] || fail "mailtrawl --version printed '$out'"

units=$prefix/lib/systemd/user
for service in mailtrawl.service mailtrawl@.service; do
  grep -qxF "ExecStart=$prefix/bin/mailtrawl" "$units/$service" ||
    fail "$service does not run $prefix/bin/mailtrawl"
done
grep -qxF "Environment=XDG_CONFIG_HOME=%h/.config/mailtrawl/%i" "$units/mailtrawl@.service" ||
  fail "mailtrawl@.service does not take the settings from ~/.config/mailtrawl/INSTANCE"

# Every warning groff can give through man, in the C locale and in UTF-8.
for locale in C C.UTF-8; do
  LC_ALL=$locale MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/mailtrawl.1" \
    >"$work/manual.txt" 2>"$work/manual.err" || fail "man could not render the manual"
  if [ -s "$work/manual.err" ]; then
    cat "$work/manual.err" >&2
    fail "the manual renders with warnings ($locale)"
  fi
done
for section in NAME SYNOPSIS DESCRIPTION SETTINGS FILES ENVIRONMENT "EXIT STATUS" EXAMPLES \
  "SEE ALSO"; do
  grep -qx "$section" "$work/manual.txt" || fail "the manual has no $section section"
done

# Both pairs, the template through an instance, as the system's and as a user's manager would
# load them (a user's manager needs a runtime folder).
if command -v systemd-analyze >/dev/null; then
  mkdir -m 0700 "$work/runtime"
  for mode in --system --user; do
    (cd "$units" && XDG_RUNTIME_DIR=$work/runtime systemd-analyze $mode --man=no verify \
      ./mailtrawl.service ./mailtrawl.timer ./mailtrawl@work.service ./mailtrawl@work.timer) \
      >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze $mode verify"; }
    ! grep -q mailtrawl "$work/verify.log" ||
      { cat "$work/verify.log" >&2; fail "systemd-analyze $mode warned"; }
  done
else
  echo "note: systemd-analyze is not installed; the units were not verified"
fi

# Two accounts, "work" and "home", each with its settings where its instance of the template
# looks for them, run as their services run them: the service's Environment= and ExecStart=
# lines with systemd's %h (the home folder) and %i (the instance) filled in. Each account is a
# demo server of its own that keeps its mail (leave on server): each account's first run files
# every message and lists it in a record of the account's own, and its second run files nothing
# again.
home=$work/home
source=$(cd "$(dirname "$0")/.." && pwd)
server_pids=
environment=$(sed -n 's/^Environment=//p' "$units/mailtrawl@.service")
command=$(sed -n 's/^ExecStart=//p' "$units/mailtrawl@.service")
for account in work home; do
  mkdir -p "$home/.config/mailtrawl/$account" "$home/mail-$account"
  "$build/demo_pop3_server" --dir "$source/demo/messages" --user "$account-user" \
    --pass "$account secret" --port-file "$work/$account.port" --connections 2 \
    >"$work/$account-server.log" 2>&1 &
  server_pids+=" $!"
done
trap 'kill $server_pids 2>/dev/null || true; rm -rf "$work"' EXIT
for account in work home; do
  for _ in $(seq 100); do [ -s "$work/$account.port" ] && break; sleep 0.05; done
  [ -s "$work/$account.port" ] || fail "the demo server for $account did not start"
  printf '"127.0.0.1" %s\n"%s"\n"%s"\n"%s"\n1\n' "$(cat "$work/$account.port")" "$account-user" \
    "$account secret" "$home/mail-$account/" >"$home/.config/mailtrawl/$account/mailtrawl.settings"
done
for account in work home work home; do
  instance_environment=${environment//%h/$home}
  instance_environment=${instance_environment//%i/$account}
  status=0
  env -i HOME="$home" PATH=/usr/bin:/bin "$instance_environment" $command \
    >"$work/$account.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { cat "$work/$account.out" >&2; fail "mailtrawl@$account exited $status"; }
  ! grep -q -e '^Error: ' -e '^-ERR' "$work/$account.out" ||
    { cat "$work/$account.out" >&2; fail "mailtrawl@$account failed"; }
  record=$home/.local/state/mailtrawl/127.0.0.1,$(cat "$work/$account.port"),$account-user.record
  [ -f "$record" ] || { ls -R "$home" >&2; fail "mailtrawl@$account left no record of its own"; }
  filed=$(ls "$home/mail-$account" | wc -l)
  [ "$filed" -eq "$(ls "$source/demo/messages" | wc -l)" ] ||
    fail "mailtrawl@$account filed $filed messages"
  [ "$(grep -c " $home/mail-$account/" "$record")" -eq "$filed" ] ||
    { cat "$record" >&2; fail "the record of $account does not list its $filed files"; }
done
[ "$(ls "$home/.local/state/mailtrawl" | grep -c '\.record$')" -eq 2 ] ||
  { ls "$home/.local/state/mailtrawl" >&2; fail "not one record per account"; }
echo "installed into a temporary prefix: every file in place, the manual renders cleanly," \
  "two template instances fetch two accounts with a record each"

for tool in cpack dpkg-deb dpkg-shlibdeps file; do need "$tool"; done
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package") \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$work/package/mailtrawl_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$work/package" >&2; fail "no $(basename "$deb")"; }

dpkg-deb -c "$deb" | awk '{ print $6 }' | sort >"$work/contents.txt"
for file in ./usr/bin/mailtrawl ./usr/share/man/man1/mailtrawl.1.gz \
  ./usr/share/doc/mailtrawl/README.md ./usr/share/doc/mailtrawl/mailtrawl.settings.example \
  ./usr/share/doc/mailtrawl/copyright ./usr/share/doc/mailtrawl/changelog.gz \
  ./usr/lib/systemd/user/mailtrawl.service ./usr/lib/systemd/user/mailtrawl.timer \
  ./usr/lib/systemd/user/mailtrawl@.service ./usr/lib/systemd/user/mailtrawl@.timer \
  ./usr/share/lintian/overrides/mailtrawl; do
  grep -qxF "$file" "$work/contents.txt" || { cat "$work/contents.txt" >&2; fail "$file is not in the package"; }
done
for service in mailtrawl.service mailtrawl@.service; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/lib/systemd/user/$service" |
    grep -qxF "ExecStart=/usr/bin/mailtrawl" || fail "the packaged $service does not run /usr/bin/mailtrawl"
done
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libssl* ]] || fail "the package does not depend on libssl: '$depends'"
[ "$(dpkg-deb -f "$deb" Section)" = mail ] || fail "the package's section is not mail"
# The package carries one override, for hardening-no-fortify-functions: lintian gives that tag
# whenever no checked (__*_chk) function is imported, which is so for a program whose every call
# is checked when it is compiled. That it was compiled with the checks shows in its debug lines:
# code from the C library's fortified headers (socket2.h, stdio2.h, ...) is in the program.
if [ "$hardened" = hardened ] && command -v readelf >/dev/null &&
  readelf -S "$build/mailtrawl" | grep -q '\.debug_line_str'; then
  readelf -p .debug_line_str "$build/mailtrawl" | grep -qE ' ([a-z]+2|string_fortified)\.h$' ||
    fail "mailtrawl was not built with _FORTIFY_SOURCE (no fortified header in its debug lines)"
fi
if command -v lintian >/dev/null; then
  timeout 90 lintian --pedantic --display-info --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian found an error"; }
  if [ "$hardened" = hardened ]; then
    ! grep -E ' (hardening-[a-z-]+|unused-override|mismatched-override)( |$)' "$work/lintian.log" ||
      fail "lintian: the hardened package lacks some hardening (or an override is no longer needed)"
  fi
  grep -v "running with root privileges" "$work/lintian.log" ||
    echo "lintian --pedantic: nothing to report beyond the package's override"
else
  echo "note: lintian is not installed; the package was not checked with it"
fi
echo "built $(basename "$deb"): Depends: $depends"
cat "$work/contents.txt"
