#!/usr/bin/env bash
# Runs every benchmark of a Release build directory and prints their tables.
set -euo pipefail
build=${1:-build/bench}
# The figures are for a two-CPU machine: on a larger one, the daemon, the
# client and the anchors all run on the first two CPUs.
pin=()
if [ "$(nproc --all)" -gt 2 ] && command -v taskset >/dev/null; then
  pin=(taskset -c 0,1)
  echo "(pinned to CPUs 0 and 1 with taskset: this machine has $(nproc --all))"
fi
for bench in "$build"/bench/bench_*; do
  case "$(basename "$bench")" in
    bench_listen_anchor) continue ;;
  esac
  echo "== $(basename "$bench")"
  "${pin[@]}" "$bench"
  echo
done
