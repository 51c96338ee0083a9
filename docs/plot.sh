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
set terminal pngcairo size 900,480 font "sans,11"
set output "performance.png"
set datafile separator "\t"
set title "Counting the records of a warm 1 GiB CSV file (median wall time, 2 cores)"
set ylabel "seconds (lower is better)"
set style fill solid 0.85 border -1
set boxwidth 0.6
set yrange [0:*]
set grid ytics
set xtics rotate by -20 left nomirror
set key off
set lmargin 10
set rmargin 8
set bmargin 7
plot "compare.tsv" using 0:2:xtic(1) with boxes lc rgb "#4a7ab5", \
     "" using 0:2:(sprintf("%.3f s\n%.1fx wc -l", $2, $3)) with labels offset 0,1.6 font "sans,10"
PLOT
echo "wrote docs/performance.png"
