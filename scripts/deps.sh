#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
#
#   scripts/deps.sh                  the packages of the ordinary build
#   scripts/deps.sh <package> ...    those and the named ones (scripts/clang.sh
#                                    adds its compiler)
#
# Another apt-get or dpkg run holding the package locks is waited for, up to
# five minutes, instead of failing at once.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
  libbenchmark-dev libicu-dev libdeflate-dev libabsl-dev libsqlite3-dev libhnswlib-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
lock_wait=300
apt_opts=(-o DPkg::Lock::Timeout=$lock_wait)

# apt-get install waits for the dpkg lock by itself (DPkg::Lock::Timeout);
# apt-get update does not wait for the lock of the package lists, so it is
# retried while that lock is held.
deadline=$((SECONDS + lock_wait))
while :; do
  if err=$("${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq 2>&1 >/dev/null); then
    [ -n "$err" ] && echo "$err" >&2
    break
  fi
  if ! grep -q "Could not get lock" <<<"$err" || [ $SECONDS -ge $deadline ]; then
    echo "$err" >&2
    exit 1
  fi
  echo "waiting for another apt-get to release its lock"
  sleep 5
done
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq "${missing[@]}"
