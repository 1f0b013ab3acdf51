#!/usr/bin/env bash
# Times a complete update of an installation of about 1000 files and 200 MB
# made of real binaries and text of this machine:
#   (a) the updater applying update.kab to a copy of the old installation,
#       without a display;
#   (b) the floor: `bzip2 -dc` of every item of the archive plus a copy of
#       the resulting tree.
# Prints a/b and the updater's peak resident memory (best of RUNS runs).
# Targets: a/b <= 1.15, peak <= 32 MB; the exit status is 1 when one is missed.
#
# usage: bench/update/run.sh [BUILD_DIR]   (default build/release; built if needed)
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

work=$(mktemp -d "${TMPDIR:-/tmp}/zav-bench-update.XXXXXX")
trap 'rm -rf "$work"' EXIT
new="$work/new"
mkdir -p "$new" "$work/update" "$work/items"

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
echo "building the complete update with kab create -j"
(cd "$new" && xargs -d '\n' "$kab" create -j "$work/update/update.kab" updatev2.manifest \
  precomplete <"$work/files")
rm "$new/updatev2.manifest"
cp -a "$new" "$work/old"
# The stored items are the bzip2 streams the updater decompresses.
"$kab" extract -C "$work/items" "$work/update/update.kab"
printf 'archive: %s MB, installation: %s MB in %s files\n' \
  "$(($(stat -c %s "$work/update/update.kab") / 1048576))" \
  "$(($(du -sb "$new" | cut -f1) / 1048576))" "$(($(wc -l <"$work/files") + 1))"

now() { date +%s.%N; }
best() { sort -g | head -n 1; }

apply_with_updater() { # prints seconds and peak KiB
  rm -rf "$work/target" && cp -a "$work/old" "$work/target"
  sync
  env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f '%e %M' -o "$work/time" \
    "$updater" "$work/update" "$work/target" || true
  [[ "$(cat "$work/update/update.status")" == "succeeded" ]] || {
    echo "the update failed: $(cat "$work/update/update.status")" >&2
    exit 1
  }
  diff -r "$new" "$work/target" >&2 || {
    echo "the updated tree differs from the new installation" >&2
    exit 1
  }
  cat "$work/time"
}

decompress_and_copy() { # prints seconds
  rm -rf "$work/floor" "$work/floor-copy"
  (cd "$work/items" && find . -mindepth 1 -type d -printf '%P\n' | (cd "$work" && mkdir -p floor && cd floor &&
    xargs -d '\n' -r mkdir -p))
  sync
  local start end
  start=$(now)
  (
    cd "$work/items"
    while IFS= read -r item; do
      bzip2 -dc "$item" >"$work/floor/$item"
    done < <(find . -type f -printf '%P\n')
  )
  cp -a "$work/floor" "$work/floor-copy"
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}

updater_times=() peaks=() floor_times=()
for ((run = 1; run <= runs; run++)); do
  apply_with_updater >"$work/result"
  read -r seconds peak <"$work/result"
  updater_times+=("$seconds")
  peaks+=("$peak")
  floor_times+=("$(decompress_and_copy)")
  echo "run $run: updater ${seconds}s, peak ${peak} KiB; floor ${floor_times[-1]}s"
done

a=$(printf '%s\n' "${updater_times[@]}" | best)
b=$(printf '%s\n' "${floor_times[@]}" | best)
peak=$(printf '%s\n' "${peaks[@]}" | sort -g | tail -n 1)
awk -v a="$a" -v b="$b" -v peak="$peak" 'BEGIN {
  ratio = a / b
  printf "(a) updater: %.2f s   (b) bzip2 -dc + copy: %.2f s   a/b = %.3f (target <= 1.15)\n", a, b, ratio
  printf "updater peak resident memory: %.1f MB (target <= 32 MB)\n", peak / 1024
  if (ratio <= 1.15 && peak / 1024 <= 32) { print "both targets met"; exit 0 }
  print "a target was missed"; exit 1
}'
