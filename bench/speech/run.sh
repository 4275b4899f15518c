#!/usr/bin/env bash
# Benchmark of local transcription: 60 s of speech, a generated model of the "base" dimensions
# (English-only, random weights: the same computation as a trained base.en), through our code
# and through the recogniser's own command-line example with the same parameters, at 2 and at
# 8 threads. Prints the median wall time of each over REPEAT rounds, the median of the rounds'
# ratios ours / theirs, the ratio of the fastest runs and the real-time factor.
#
#   bench/speech/run.sh [REPEAT]      (build/ must exist: scripts/build first)
#
# KB_BENCH_THREADS="2 8" (the default) lists the thread counts to run.
# KB_BENCH_SPEECH_SECONDS=60 (the default) sets the length of the speech.
# KB_BENCH_BLAS=pthread runs both against Debian's pthread OpenBLAS instead of the OpenMP build
# the binaries are linked to find (LD_LIBRARY_PATH comes before their run path).
set -euo pipefail
cd "$(dirname "$0")/../.."
repeat=${1:-3}
build=build
data=$build/bench-data
mkdir -p "$data"

cmake --build "$build" --target bench-speech >/dev/null

model=$data/base-en.bin
if [ ! -f "$model" ] || [ tests/core/speech/make_whisper_model.py -nt "$model" ]; then
  /usr/bin/python3 tests/core/speech/make_whisper_model.py "$model.tmp" --size base --vocab 51864
  mv "$model.tmp" "$model"
fi

seconds=${KB_BENCH_SPEECH_SECONDS:-60}
case $seconds in '' | *[!0-9]*) echo "KB_BENCH_SPEECH_SECONDS must be a whole number of seconds" >&2; exit 2 ;; esac
wav=$data/speech-${seconds}s.wav
if [ ! -f "$wav" ]; then
  text="The quick brown fox jumps over the lazy dog while the river runs past the old mill."
  text="$text Every morning the baker opens the shop and the smell of fresh bread fills the street."
  text="$text Long videos hold short moments worth sharing, and finding them by hand takes hours."
  long=""
  for _ in 1 2 3 4 5 6; do long="$long $text"; done
  espeak-ng -v en -w "$data/speech-raw.wav" "$long"
  ffmpeg -nostdin -v error -y -i "$data/speech-raw.wav" -af apad -t "$seconds" -ar 16000 -ac 1 -c:a pcm_s16le "$wav"
fi

if [ "${KB_BENCH_BLAS:-}" = pthread ]; then
  export LD_LIBRARY_PATH=/usr/lib/$(gcc -print-multiarch)/openblas-pthread
fi
echo "OpenBLAS: $(ldd $build/bench/kb-bench-transcribe | awk '/libopenblas/ {print $3}')"

ours() { "$build/bench/kb-bench-transcribe" "$model" "$wav" "$1" | awk '{print $1}'; }
theirs() {
  local start end
  start=$(date +%s.%N)
  # Our parameters: greedy with one candidate, one word per segment split on word boundaries
  # (token timestamps), English, no flash attention, no output files.
  "$build/bench/whisper-cli-bench" -m "$model" -f "$wav" -t "$1" -l en -bs 1 -bo 1 -ml 1 -sow -nfa -np \
    >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fastest() { sort -g | head -1; }

printf '%-8s %10s %10s %8s %8s %8s\n' threads ours_s theirs_s ratio fastest rtf
for threads in ${KB_BENCH_THREADS:-2 8}; do
  o=(); t=()
  for i in $(seq "$repeat"); do  # interleaved, each first in turn, so load changes hit both alike
    if [ $((i % 2)) -eq 1 ]; then
      o+=("$(ours "$threads")")
      t+=("$(theirs "$threads")")
    else
      t+=("$(theirs "$threads")")
      o+=("$(ours "$threads")")
    fi
  done
  # Each round's ratio, then their median: a slow spell of the machine mostly meets both runs of
  # one round.
  ratios=()
  for i in "${!o[@]}"; do ratios+=("$(awk -v a="${o[$i]}" -v b="${t[$i]}" 'BEGIN { printf "%.6f\n", a / b }')"); done
  om=$(printf '%s\n' "${o[@]}" | median)
  tm=$(printf '%s\n' "${t[@]}" | median)
  rm=$(printf '%s\n' "${ratios[@]}" | median)
  of=$(printf '%s\n' "${o[@]}" | fastest)
  tf=$(printf '%s\n' "${t[@]}" | fastest)
  awk -v n="$threads" -v o="$om" -v t="$tm" -v r="$rm" -v of="$of" -v tf="$tf" -v s="$seconds" \
    'BEGIN { printf "%-8s %10.2f %10.2f %8.3f %8.3f %8.3f\n", n, o, t, r, of / tf, o / s }'
done
