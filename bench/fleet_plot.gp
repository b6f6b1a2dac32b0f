# End by name across three instances: how long from DELETE /sessions?name=
# until the last of the name's viewers had its close frame. Run by
# bench/fleet_bench.sh when gnuplot is installed:
#   gnuplot -e "dat='END.dat'; out='docs/fleet-end-latency.svg'; what='build/release/src/tarnbox-wsvnc'" bench/fleet_plot.gp
# END.dat is `bench/fleet_bench.py dat RESULTS.jsonl`: block 0 the sorted
# latencies with their cumulative share, block 1 each round's latency and the
# instance that was asked, block 2 the sorted latencies until the DELETE's
# answer (which comes once every relay of the name has closed, wherever it
# ran). `what` names the binary measured.
set terminal svg size 1100,480 dynamic font "DejaVu Sans,11" background "white"
set output out
set datafile commentschars "#"

stats dat index 0 using 1 nooutput
rounds = STATS_records
p50 = STATS_median
worst = STATS_max
# nearest rank, as the JSON line counts it: the first latency with 99 % of them at or below it
stats dat index 0 using ($2 >= 0.99 ? $1 : NaN) nooutput
p99 = STATS_min
stats dat index 2 using 1 nooutput
answer50 = STATS_median

set multiplot layout 1,2 title sprintf("DELETE /sessions?name= on one of 3 instances, 9 relays of the name (3 on each): %d rounds, %s, loopback", rounds, what)
set grid
set key below horizontal
set xlabel "ms after the DELETE was sent"
set title sprintf("until the last close frame: p50 %.1f ms, p99 %.1f ms, max %.1f ms", p50, p99, worst)
set ylabel "share of rounds at or below"
set yrange [0:1.02]
set xrange [0:*]
set arrow 1 from p50, graph 0 to p50, graph 1 nohead dt 2 lc "gray40"
set arrow 2 from p99, graph 0 to p99, graph 1 nohead dt 3 lc "gray40"
plot dat index 0 using 1:2 with steps lw 2 lc rgb "#1f77b4" title "the last viewer's close frame", \
     dat index 2 using 1:2 with steps lw 1 lc rgb "#ff7f0e" title sprintf("the DELETE's answer (p50 %.1f ms)", answer50)
unset arrow
set title "each round until the last close frame, by the instance the DELETE went to"
set xlabel "round"
set ylabel "ms"
set yrange [0:*]
set xrange [*:*]
plot for [i=0:2] dat index 1 using ($3 == i ? $1 : NaN):2 with points pt 7 ps 0.6 \
     title sprintf("asked %s", word("a b c", i + 1))
unset multiplot
