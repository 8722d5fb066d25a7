#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there: the program answers
# --version with the project's version, the manual renders without a warning, the units name the
# installed program (and pass systemd-analyze where it is installed). Then, where cpack and
# Debian's packaging tools are installed, builds the Debian package into a temporary folder and
# checks its contents and dependencies, with lintian where that is installed. Nothing is written
# outside temporary folders but the configured service file under the build folder.
# Usage: tests/install_check.sh BUILD_FOLDER VERSION
# Exit status: 0 when every check passed, 77 when a tool it needs is missing, 1 on a failure.
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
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
  lib/systemd/user/mailtrawl.service lib/systemd/user/mailtrawl.timer; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -x "$prefix/bin/mailtrawl" ] || fail "bin/mailtrawl is not executable"

out=$(HOME=$work "$prefix/bin/mailtrawl" --version) || fail "mailtrawl --version failed"
[ "$out" = "mailtrawl $version" ] || fail "mailtrawl --version printed '$out'"

grep -qxF "ExecStart=$prefix/bin/mailtrawl" "$prefix/lib/systemd/user/mailtrawl.service" ||
  fail "mailtrawl.service does not run $prefix/bin/mailtrawl"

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

if command -v systemd-analyze >/dev/null; then
  (cd "$prefix/lib/systemd/user" &&
    systemd-analyze --man=no verify ./mailtrawl.service ./mailtrawl.timer) >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
  ! grep -q mailtrawl "$work/verify.log" || { cat "$work/verify.log" >&2; fail "systemd-analyze warned"; }
else
  echo "note: systemd-analyze is not installed; the units were not verified"
fi
echo "installed into a temporary prefix: every file in place, the manual renders cleanly"

for tool in cpack dpkg-deb dpkg-shlibdeps file; do need "$tool"; done
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package") \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$work/package/mailtrawl_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$work/package" >&2; fail "no $(basename "$deb")"; }

dpkg-deb -c "$deb" | awk '{ print $6 }' | sort >"$work/contents.txt"
for file in ./usr/bin/mailtrawl ./usr/share/man/man1/mailtrawl.1.gz \
  ./usr/share/doc/mailtrawl/README.md ./usr/share/doc/mailtrawl/mailtrawl.settings.example \
  ./usr/share/doc/mailtrawl/copyright ./usr/share/doc/mailtrawl/changelog.gz \
  ./usr/lib/systemd/user/mailtrawl.service ./usr/lib/systemd/user/mailtrawl.timer; do
  grep -qxF "$file" "$work/contents.txt" || { cat "$work/contents.txt" >&2; fail "$file is not in the package"; }
done
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/user/mailtrawl.service |
  grep -qxF "ExecStart=/usr/bin/mailtrawl" || fail "the packaged service does not run /usr/bin/mailtrawl"
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libssl* ]] || fail "the package does not depend on libssl: '$depends'"
[ "$(dpkg-deb -f "$deb" Section)" = mail ] || fail "the package's section is not mail"
if command -v lintian >/dev/null; then
  timeout 90 lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian found an error"; }
else
  echo "note: lintian is not installed; the package was not checked with it"
fi
echo "built $(basename "$deb"): Depends: $depends"
cat "$work/contents.txt"
