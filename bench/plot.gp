# Throughput and round-trip time against the number of relays, for the
# service and its peers. Run by bench/run.sh full: gnuplot -e "dir='OUT'" bench/plot.gp
set terminal pngcairo size 1400,560 font "DejaVu Sans,11"
set output dir."/performance.png"
set datafile missing "NaN"
set multiplot layout 1,2 title "tarnbox-wsvnc and its peers on one 2-core machine (loopback)"
set logscale x 2
set xlabel "relays at once"
set key outside bottom center horizontal
set grid
set title "downstream bulk (VNC server to viewer), 2048-byte reads"
set ylabel "MB/s, all relays together"
set yrange [0:*]
plot dir."/down.dat" u 1:2 w lp lw 2 pt 7 t "service", \
     "" u 1:3 w lp lw 2 pt 5 t "C floor", \
     "" u 1:4 w lp lw 2 pt 9 t "socat -b2048", \
     "" u 1:5 w lp lw 2 pt 11 t "websockify"
set title "16-byte round trip (viewer to VNC server and back)"
set ylabel "µs (solid p50, dashed p99)"
set logscale y 10
set yrange [*:*]
plot dir."/rtt50.dat" u 1:2 w lp lw 2 pt 7 lc 1 t "service", \
     "" u 1:3 w lp lw 2 pt 5 lc 2 t "C floor", \
     "" u 1:4 w lp lw 2 pt 9 lc 3 t "socat -b2048", \
     "" u 1:5 w lp lw 2 pt 11 lc 4 t "websockify", \
     dir."/rtt99.dat" u 1:2 w lp lw 1 dt 2 pt 7 lc 1 notitle, \
     "" u 1:3 w lp lw 1 dt 2 pt 5 lc 2 notitle, \
     "" u 1:4 w lp lw 1 dt 2 pt 9 lc 3 notitle, \
     "" u 1:5 w lp lw 1 dt 2 pt 11 lc 4 notitle
unset multiplot
