#!/usr/bin/env bash
# Installs what building and testing mailtrawl needs (Debian packages only) when it is missing,
# then configures and builds into the folder given as $1 (default: build). Extra arguments go to
# cmake's configure step. MAILTRAWL_EXTRA_PACKAGES names further packages (the tests' Dovecot);
# MAILTRAWL_TARGETS, when set, the targets to build (default: all of them).
# Installing takes root, or sudo that works without asking; without either, one line names the
# missing packages and the command that installs them, and the script fails before building.
# With every package installed it needs neither.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build}"
shift || true

# man-db renders the manual in the install check; dpkg-dev (dpkg-shlibdeps) and file let cpack
# build the Debian package with its dependencies.
packages=(cmake g++ make libgtest-dev libssl-dev openssl ca-certificates man-db dpkg-dev file
  ${MAILTRAWL_EXTRA_PACKAGES:-})
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null || ! sudo -n true 2>/dev/null; then
      echo "Error: missing Debian packages: ${missing[*]}; install them as root with:" \
        "apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    sudo=sudo
  fi
  echo "Installing ${missing[*]} ..."
  export DEBIAN_FRONTEND=noninteractive
  # Debian starts a server as soon as it is installed, and a system-wide Dovecot would hold
  # ports 110 and 995 on every address; the tests run private ones. Where no policy says
  # otherwise, one that refuses every start stands in place while apt-get runs.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
    { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
  # Nor should it come up at the next boot.
  if [[ " ${missing[*]} " == *" dovecot-pop3d "* ]] && command -v systemctl >/dev/null; then
    $sudo systemctl disable --now dovecot.service dovecot.socket >/dev/null 2>&1 || true
  fi
fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# shellcheck disable=SC2086 # the targets are words
cmake --build "$build_dir" -j "$(nproc)" ${MAILTRAWL_TARGETS:+--target $MAILTRAWL_TARGETS}
