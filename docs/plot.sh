#!/usr/bin/env bash
# Draws docs/compare.tsv (written by bench/compare.sh) as docs/performance.png
# with gnuplot, installing Debian's gnuplot-nox when it is missing.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v gnuplot >/dev/null; then
  echo "installing gnuplot (Debian package 'gnuplot-nox')" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gnuplot-nox >/dev/null
fi
gnuplot <<'PLOT'
set terminal pngcairo size 900,420 font "sans,11" noenhanced
set output "performance.png"
set datafile separator "\t"
set datafile columnheaders
stats "compare.tsv" using 2 nooutput
set title "Counting the records of a warm 1 GiB CSV file: median wall time on 2 cores"
set xlabel "seconds (shorter is better)"
set xrange [0:STATS_max * 1.5]
set yrange [STATS_records - 0.5:-0.5]
set style fill solid 0.85 border -1
set grid xtics
set key off
set lmargin 36
# One horizontal bar per contender, longest label on the left, the time and
# the speed-up over wc -l written after each bar.
plot "compare.tsv" using (0):0:(0):2:($0 - 0.3):($0 + 0.3):ytic(1) with boxxyerror lc rgb "#4a7ab5", \
     "" using 2:0:(sprintf("  %.3f s, %.2fx wc -l", $2, $3)) with labels left font "sans,10"
PLOT
echo "wrote docs/performance.png"
