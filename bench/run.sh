#!/usr/bin/env bash
# Runs every benchmark of a Release build directory and prints their tables.
set -euo pipefail
build=${1:-build/bench}
for bench in "$build"/bench/bench_*; do
  case "$(basename "$bench")" in
    bench_listen_anchor) continue ;;
  esac
  echo "== $(basename "$bench")"
  "$bench"
  echo
done
