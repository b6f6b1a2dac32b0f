# wss:// side by side: medians over the rounds with their [min–max] ranges,
# per mode. Run by bench/tls_side_by_side.sh: gnuplot -e "dir='OUT'" bench/tls_plot.gp
set terminal pngcairo size 1400,900 font "DejaVu Sans,11"
set output dir."/tls.png"
set datafile missing "NaN"
set style data histogram
set style histogram errorbars gap 2 lw 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set key top right
set multiplot layout 2,2 title "wss:// on one 2-core machine (loopback): median and range over the rounds"
array modes[4] = ["plain (no TLS)", "native TLS", "nginx front", "websockify --cert"]
set title "bulk, all relays together"
set ylabel "MB/s"
set yrange [0:*]
plot for [i=1:4] dir."/tls-bulk.dat" u (column(3*i-1)):(column(3*i)):(column(3*i+1)):xtic(1) t modes[i]
set title "16-byte round trip, 1 relay"
set ylabel "µs (log)"
set logscale y 10
set yrange [10:*]
plot for [i=1:4] dir."/tls-rtt.dat" u (column(3*i-1)):(column(3*i)):(column(3*i+1)):xtic(1) t modes[i]
set title "admissions, a TLS handshake each, 50 openers"
set ylabel "per second (log)"
set yrange [1:*]
plot for [i=1:4] dir."/tls-admit.dat" u (column(3*i-1)):(column(3*i)):(column(3*i+1)):xtic(1) t modes[i]
set title "memory per idle relay (the relay's processes)"
set ylabel "KiB (log)"
set key top left
plot for [i=1:4] dir."/tls-idle.dat" u (column(3*i-1)):(column(3*i)):(column(3*i+1)):xtic(1) t modes[i]
unset multiplot
