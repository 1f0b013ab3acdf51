#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times a complete update of an installation of about 1000 files and 200 MB
# made of real binaries and text of this machine, once per item codec:
#   (a) the updater applying update.kab (bzip2, xz, zstd items) to a copy
#       of the old installation, without a display;
#   (b) the floor: one `bzip2 -dc` process decoding every item of the
#       bzip2 archive (their streams concatenated), plus a copy of the
#       resulting tree. One process, not one per item: a thousand process
#       starts would make the floor slower than decoding is.
# Prints each a/b, each archive's size against the bzip2 one and the
# updater's peak resident memory (best time of RUNS runs). Targets:
# bzip2 a/b <= 0.65; xz <= 0.82 of the bytes and a/b <= 0.45; zstd <= 0.93
# of the bytes and a/b <= 0.20; peak <= 32 MB plus the largest dictionary
# or window of the archive. The exit status is 1 when one is missed.
#
# With BASELINE=OTHER_BUILD_DIR, the updater of that build (an older
# version, say) applies the same archives in the same runs, interleaved, and
# each codec's time is also printed as a ratio to it.
#
# usage: [BASELINE=DIR] bench/update/run.sh [BUILD_DIR]   (default build/release; built if needed)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(realpath -m "${1:-$root/build/release}")
runs=${RUNS:-3}

if [[ ! -x "$build/bin/updater" || ! -x "$build/bin/kab" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target updater kab_tool >/dev/null
updater="$build/bin/updater"
kab="$build/bin/kab"
baseline=${BASELINE:+$(realpath -m "$BASELINE")/bin/updater}
if [[ -n "$baseline" && ! -x "$baseline" ]]; then
  echo "no updater in the baseline build: $baseline" >&2
  exit 2
fi

# ZAV_BENCH_WORK=DIR keeps the installation and the archives in DIR and
# reuses them on the next run (making them takes minutes).
if [[ -n "${ZAV_BENCH_WORK:-}" ]]; then
  work=$(realpath -m "$ZAV_BENCH_WORK")
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/zav-bench-update.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
new="$work/new"
codecs=(bzip2 xz zstd)

make_installation_and_archives() {
  rm -rf "$new" "$work/items" "$work/old" "$work"/update-*
  mkdir -p "$new" "$work/items"
  echo "making the installation in $work"
  python3 bench/update/make_installation.py "$new" 1000 200 >"$work/files"
  (
    cd "$new"
    sed 's/.*/remove "&"/' "$work/files" >precomplete
    {
      echo 'type "complete"'
      echo 'add "precomplete"'
      sed 's/.*/add "&"/' "$work/files"
    } >updatev2.manifest
  )
  for codec in "${codecs[@]}"; do
    echo "building the complete update with kab create --compress $codec"
    mkdir -p "$work/update-$codec"
    (cd "$new" && xargs -d '\n' "$kab" create --compress "$codec" \
      "$work/update-$codec/update.kab" updatev2.manifest precomplete <"$work/files")
  done
  rm "$new/updatev2.manifest"
  cp -a "$new" "$work/old"
  # The floor decompresses the bzip2 streams the bzip2 archive stores.
  "$kab" extract -C "$work/items" "$work/update-bzip2/update.kab"
  touch "$work/complete"
}
if [[ -f "$work/complete" ]]; then
  echo "reusing the installation and archives in $work"
else
  make_installation_and_archives
fi
size_of() { stat -c %s "$work/update-$1/update.kab"; }
printf 'installation: %s MB in %s files; archives: bzip2 %s, xz %s, zstd %s bytes\n' \
  "$(($(du -sb "$new" | cut -f1) / 1048576))" "$(($(wc -l <"$work/files") + 1))" \
  "$(size_of bzip2)" "$(size_of xz)" "$(size_of zstd)"
# The largest dictionary or window an item may have: the largest file,
# rounded up to a power of two, at most 64 MiB.
largest=$(find "$new" -type f -printf '%s\n' | sort -g | tail -n 1)
window_kb=$(awk -v n="$largest" 'BEGIN { w = 4096; while (w < n && w < 67108864) w *= 2; print w / 1024 }')

now() { date +%s.%N; }
best() { sort -g | head -n 1; }

apply_with_updater() { # CODEC [UPDATER] -> prints seconds and peak KiB
  local update="$work/update-$1"
  rm -rf "$work/target" && cp -a "$work/old" "$work/target"
  sync
  env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f '%e %M' -o "$work/time" \
    "${2:-$updater}" "$update" "$work/target" || true
  [[ "$(cat "$update/update.status")" == "succeeded" ]] || {
    echo "the $1 update failed: $(cat "$update/update.status")" >&2
    exit 1
  }
  # The previous version the updater keeps (by default) is not part of the tree.
  diff -r -x .zav-previous "$new" "$work/target" >&2 || {
    echo "the updated tree differs from the new installation" >&2
    exit 1
  }
  cat "$work/time"
}

# The floor's input: every item's stream, one after the other (bzip2 -dc
# decodes concatenated streams as one), and the decoded tree it copies.
(cd "$work/items" && find . -type f -printf '%P\n' | sort | xargs -d '\n' cat) >"$work/all.bz2"
cp -a "$new" "$work/floor"
decompress_and_copy() { # prints seconds
  rm -rf "$work/floor-copy" "$work/decoded"
  sync
  local start end
  start=$(now)
  bzip2 -dc "$work/all.bz2" >"$work/decoded"
  cp -a "$work/floor" "$work/floor-copy"
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}

declare -A times peaks base_times
floor_times=()
for ((run = 1; run <= runs; run++)); do
  floor_times+=("$(decompress_and_copy)")
  line="run $run: floor ${floor_times[-1]}s"
  for codec in "${codecs[@]}"; do
    apply_with_updater "$codec" >"$work/result"
    read -r seconds peak <"$work/result"
    times[$codec]+="$seconds "
    peaks[$codec]+="$peak "
    line+="; $codec ${seconds}s, peak ${peak} KiB"
    if [[ -n "$baseline" ]]; then
      apply_with_updater "$codec" "$baseline" >"$work/result"
      read -r seconds peak <"$work/result"
      base_times[$codec]+="$seconds "
      line+=" (baseline ${seconds}s)"
    fi
  done
  echo "$line"
done

best() { tr ' ' '\n' | grep . | sort -g | head -n 1; }
worst() { tr ' ' '\n' | grep . | sort -g | tail -n 1; }
floor=$(printf '%s ' "${floor_times[@]}" | best)
missed=0
check() { # CODEC MAX_TIME_RATIO MAX_SIZE_RATIO
  local a peak
  a=$(printf '%s' "${times[$1]}" | best)
  peak=$(printf '%s' "${peaks[$1]}" | worst)
  awk -v c="$1" -v a="$a" -v b="$floor" -v tr="$2" -v s="$(size_of "$1")" -v s0="$(size_of bzip2)" \
    -v sr="$3" -v peak="$peak" -v w="$window_kb" 'BEGIN {
    t = a / b; r = s / s0; limit = 32 * 1024 + w
    printf "%-5s apply %.2f s = %.3f x floor (<= %.2f)   size %.3f x bzip2 (<= %.2f)   peak %.1f MB (<= %.1f)\n",
      c, a, t, tr, r, sr, peak / 1024, limit / 1024
    exit !(t <= tr && r <= sr && peak <= limit)
  }' || missed=1
}
echo "floor (one bzip2 -dc of all items + copy): $floor s"
if [[ -n "$baseline" ]]; then
  for codec in "${codecs[@]}"; do
    awk -v c="$codec" -v a="$(printf '%s' "${times[$codec]}" | best)" \
      -v b="$(printf '%s' "${base_times[$codec]}" | best)" \
      'BEGIN { printf "%-5s this %.2f s, baseline %.2f s: %.3f x baseline\n", c, a, b, a / b }'
  done
fi
check bzip2 0.65 1.00
check xz 0.45 0.82
check zstd 0.20 0.93
if ((missed)); then echo "a target was missed"; exit 1; fi
echo "all targets met"
