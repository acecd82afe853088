#!/usr/bin/env bash
# Installs the Debian packages the project needs.
#   install-deps.sh run   only what building and running the daemon need
#   install-deps.sh       everything: also testing, fuzzing and benchmarking
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-stacktrace1.81-dev
  libfmt-dev libsimdjson-dev libssl-dev
)
if [ "${1:-all}" != "run" ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    procps inotify-tools
    adduser util-linux
    openssh-sftp-server openssh-client
    clang libclang-rt-14-dev
    clang-format clang-tidy
  )
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "error: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
