#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Delta generator against bsdiff on real binaries in two released versions.
#
#   bench/delta/run.sh [BUILD_DIR [CODEC]]   (default: build/release bzip2)
#   ZAV_BENCH_PACKAGES="NAME..." ZAV_BENCH_MIN_SIZE=BYTES: fewer pairs
#
# Fetches two versions of a few Debian packages into the corpus cache
# (ZAV_BENCH_CORPUS, default BUILD_DIR/delta-corpus), pairs the files
# that changed between them, and for every pair runs
# `mkupdate diff -z --compress CODEC` (one thread) and `bsdiff` side by
# side: patch size, wall time, peak memory, and the time to rebuild the new
# file from the compressed patch compared with decompressing the new file
# compressed whole by the codec's own program (`CODEC -dc`). With xz and
# zstd, where x86-64 programs may take the ZDELTX10 form, the ZDELTA10
# form alone (`--zdelta10`) is measured too: its size, and its applying
# time and memory beside the chosen form's.
# With xz and zstd, "x10_MB" is the peak of making the ZDELTX10 form alone
# and uncompressed (`--zdeltx10`): the generator's own memory, apart from
# the compressor's, which the ZDELTA10 form pays as well.
# Targets: no patch larger than bsdiff's; in total at most 0.95 of
# bsdiff's bytes with bzip2 and zstd, 0.52 with xz, and with xz no pair
# above 0.75 of bsdiff's; with xz and zstd no patch larger than its
# ZDELTA10 form, no applying slower than 2 x the ZDELTA10 form's, no
# generation slower than 3 x the ZDELTA10 form's, and the ZDELTX10
# generator within 6.5 x the larger file + 8 MB; with bzip2 also the
# generator's time and memory and the applying time.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
mkupdate=$PWD/$build/bin/mkupdate
corpus=${ZAV_BENCH_CORPUS:-$PWD/$build/delta-corpus}
min_size=${ZAV_BENCH_MIN_SIZE:-200000}
codec=${2:-bzip2}
case $codec in
  bzip2) pack=(bzip2 -9 -c) total_target=0.95 ;;
  xz) pack=(xz -9e -c) total_target=0.52 ;;
  zstd) pack=(zstd -19 -q -c) total_target=0.95 ;;
  *) echo "unknown codec $codec (bzip2, xz or zstd)" >&2; exit 2 ;;
esac

# Two releases of each package: a point release and a security update.
packages=(
  "git=1:2.39.5-0+deb12u2 git=1:2.39.5-0+deb12u3"
  "libpython3.11=3.11.2-6+deb12u8 libpython3.11=3.11.2-6+deb12u9"
  "postgresql-15=15.18-0+deb12u1 postgresql-15=15.20-0+deb12u1"
  "libssl3=3.0.20-1~deb12u2 libssl3=3.0.22-1~deb12u2"
  "libcurl4=7.88.1-10+deb12u5 libcurl4=7.88.1-10+deb12u15"
  "libxml2=2.9.14+dfsg-1.3~deb12u4 libxml2=2.9.14+dfsg-1.3~deb12u6"
  "openssh-client=1:9.2p1-2+deb12u9 openssh-client=1:9.2p1-2+deb12u10"
  "libpoppler126=22.12.0-2+deb12u2 libpoppler126=22.12.0-2+deb12u3"
  "libc6=2.36-9+deb12u14 libc6=2.36-9+deb12u15"
)

# ZAV_BENCH_PACKAGES="git libc6" measures only the packages named.
if [[ -n ${ZAV_BENCH_PACKAGES:-} ]]; then
  chosen=()
  for pin in "${packages[@]}"; do
    [[ " $ZAV_BENCH_PACKAGES " == *" ${pin%%=*} "* ]] && chosen+=("$pin")
  done
  packages=("${chosen[@]}")
fi

[[ -x $mkupdate ]] || { echo "build $mkupdate first" >&2; exit 2; }
command -v bsdiff >/dev/null || { echo "bsdiff is not installed" >&2; exit 2; }

mkdir -p "$corpus"
fetch() { # package=version -> extracted directory
  local pin=$1 name=${1%%=*} version=${1#*=}
  local dir="$corpus/x/$name-${version//:/%3a}"
  if [[ ! -d $dir ]]; then
    local deb
    deb=$(cd "$corpus" && ls "${name}_${version//:/%3a}"_*.deb 2>/dev/null | head -1 || true)
    if [[ -z $deb ]]; then
      (cd "$corpus" && apt-get download "$pin" >/dev/null 2>&1)
      deb=$(cd "$corpus" && ls "${name}_${version//:/%3a}"_*.deb | head -1)
    fi
    mkdir -p "$dir.tmp" && dpkg-deb -x "$corpus/$deb" "$dir.tmp" && mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every regular file of at least min_size bytes present in both versions and
# changed between them, once per distinct new contents.
pairs=()
declare -A seen
for pin in "${packages[@]}"; do
  read -r old_pin new_pin <<<"$pin"
  old_dir=$(fetch "$old_pin")
  new_dir=$(fetch "$new_pin")
  while IFS= read -r rel; do
    old=$old_dir/$rel new=$new_dir/$rel
    [[ -f $old && ! -L $old && ! -L $new ]] || continue
    cmp -s "$old" "$new" && continue
    sum=$(sha1sum <"$new" | cut -c1-40)
    [[ -n ${seen[$sum]:-} ]] && continue
    seen[$sum]=1
    pairs+=("$old|$new")
  done < <(cd "$new_dir" && find . -type f -size +"$((min_size / 1024))"k | sort)
done

measure() { # command... -> "wall_seconds peak_kb cpu_seconds" of the command
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M %U %S" -o "$work/time" "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" '{ printf "%.3f %d %.2f\n", b - a, $1, $2 + $3 }' "$work/time"
}

# Times are wall seconds; "cpu" is the ratio of user+system seconds, which
# a busy machine disturbs less.
printf '%-28s %9s | %8s %8s %6s | %6s %6s %5s %5s | %6s %6s | %6s %6s %5s | %8s %6s %6s %6s %6s %6s\n' \
  pair new_size ours bsdiff ratio ours_s bsd_s ratio cpu our_MB bsd_MB apply unpack ratio zd10 \
  ratio zd10_s ap_MB zd10ap x10_MB
total_ours=0 total_bsd=0 fails=()
for pair in "${pairs[@]}"; do
  old=${pair%%|*} new=${pair#*|}
  name=$(basename "$new")
  size=$(stat -c %s "$new")
  read -r our_time our_kb our_cpu < <(measure "$mkupdate" -j 1 diff -z --compress "$codec" "$old" "$new" "$work/ours")
  read -r bsd_time bsd_kb bsd_cpu < <(measure bsdiff "$old" "$new" "$work/bsdiff")
  "${pack[@]}" "$new" >"$work/new.packed"
  read -r apply_time _ < <(measure "$mkupdate" apply "$old" "$work/ours" "$work/rebuilt")
  read -r bunzip_time _ < <(measure sh -c "$codec -dc '$work/new.packed' >'$work/plain'")
  cmp -s "$work/rebuilt" "$new" || fails+=("$name: rebuilt file differs")
  read -r _ apply_kb _ < <(measure "$mkupdate" apply "$old" "$work/ours" "$work/rebuilt")
  zd10=- zd10_ratio=- zd10_apply=- zd10_time=- exe_mb=-
  larger=$(( $(stat -c %s "$old") > size ? $(stat -c %s "$old") : size ))
  if [[ $codec != bzip2 ]]; then
    if "$mkupdate" -j 1 diff --zdeltx10 "$old" "$new" "$work/exe" 2>/dev/null; then
      read -r _ exe_kb _ < <(measure "$mkupdate" -j 1 diff --zdeltx10 "$old" "$new" "$work/exe")
      exe_mb=$(awk -v k="$exe_kb" 'BEGIN { printf "%.1f", k / 1024 }')
      awk -v k="$exe_kb" -v l="$larger" 'BEGIN { exit !(k * 1024 > 6.5 * l + 8 * 1048576) }' &&
        fails+=("$name: ZDELTX10 generator peak ${exe_kb} KB above 6.5 x $larger bytes + 8 MB")
    fi
    read -r zd10_time _ zd10_cpu < <(measure "$mkupdate" -j 1 diff -z --zdelta10 --compress "$codec" \
      "$old" "$new" "$work/zd10")
    read -r zd10_apply _ < <(measure "$mkupdate" apply "$old" "$work/zd10" "$work/rebuilt")
    zd10=$(stat -c %s "$work/zd10")
    zd10_ratio=$(awk -v a="$(stat -c %s "$work/ours")" -v b="$zd10" 'BEGIN { printf "%.3f", a / b }')
    (($(stat -c %s "$work/ours") > zd10)) && fails+=("$name: patch larger than its ZDELTA10 form")
    awk -v p="$apply_time" -v q="$zd10_apply" 'BEGIN { exit !(p > 2 * q && p > 0.05) }' &&
      fails+=("$name: applying ($apply_time s) above 2 x the ZDELTA10 form's ($zd10_apply s)")
    awk -v p="$our_cpu" -v q="$zd10_cpu" 'BEGIN { exit !(p > 3 * q && p > 0.5) }' &&
      fails+=("$name: generation ($our_cpu s of CPU) above 3 x the ZDELTA10 form's ($zd10_cpu s)")
  fi
  ours=$(stat -c %s "$work/ours") bsd=$(stat -c %s "$work/bsdiff")
  total_ours=$((total_ours + ours)) total_bsd=$((total_bsd + bsd))
  read -r size_ratio time_ratio apply_ratio cpu_ratio < <(awk -v a="$ours" -v b="$bsd" \
    -v t="$our_time" -v u="$bsd_time" -v p="$apply_time" -v q="$bunzip_time" -v c="$our_cpu" \
    -v d="$bsd_cpu" 'BEGIN { printf "%.3f %.2f %.2f %.2f\n", a / b, (u > 0 ? t / u : 0),
                             (q > 0 ? p / q : 0), (d > 0 ? c / d : 0) }')
  printf '%-28s %9d | %8d %8d %6s | %6s %6s %5s %5s | %6.1f %6.1f | %6s %6s %5s | %8s %6s %6s %6.1f %6s %6s\n' \
    "${name:0:28}" "$size" "$ours" "$bsd" "$size_ratio" "$our_time" "$bsd_time" "$time_ratio" \
    "$cpu_ratio" "$(awk -v k="$our_kb" 'BEGIN{print k/1024}')" \
    "$(awk -v k="$bsd_kb" 'BEGIN{print k/1024}')" "$apply_time" "$bunzip_time" "$apply_ratio" \
    "$zd10" "$zd10_ratio" "$zd10_time" "$(awk -v k="$apply_kb" 'BEGIN{print k/1024}')" "$zd10_apply" \
    "$exe_mb"
  ((ours > bsd)) && fails+=("$name: patch larger than bsdiff's ($ours > $bsd)")
  if [[ $codec == xz ]] && awk -v r="$size_ratio" 'BEGIN { exit !(r > 0.75) }'; then
    fails+=("$name: size ratio $size_ratio above 0.75")
  fi
  # The time and memory targets hold for bzip2 patches; xz and zstd spend
  # more on compressing and are shown for comparison only.
  [[ $codec == bzip2 ]] || continue
  if ((size >= 1000000)) && awk -v r="$time_ratio" 'BEGIN { exit !(r > 0.33) }'; then
    fails+=("$name: time ratio $time_ratio above 0.33")
  fi
  if awk -v k="$our_kb" -v l="$larger" 'BEGIN { exit !(k * 1024 > 6.5 * l + 8 * 1048576) }'; then
    fails+=("$name: peak memory ${our_kb} KB above 6.5 x $larger bytes + 8 MB")
  fi
  if awk -v p="$apply_time" -v q="$bunzip_time" 'BEGIN { exit !(p > q) }'; then
    fails+=("$name: applying ($apply_time s) slower than $codec -dc ($bunzip_time s)")
  fi
done
total_ratio=$(awk -v a="$total_ours" -v b="$total_bsd" 'BEGIN { printf "%.3f", a / b }')
echo
echo "$codec pairs: ${#pairs[@]}  total patch bytes: ours $total_ours, bsdiff $total_bsd, ratio $total_ratio"
awk -v r="$total_ratio" -v t="$total_target" 'BEGIN { exit !(r > t) }' &&
  fails+=("total size ratio $total_ratio above $total_target")
if ((${#fails[@]})); then
  echo "targets missed:"
  printf '  %s\n' "${fails[@]}"
  exit 1
fi
echo "all targets met"
