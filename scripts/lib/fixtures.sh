# Shared by the scripts that run TLS and the shipped examples on loopback
# (e2e/run.sh, bench/tls_side_by_side.sh, tests/deploy/haproxy_tcp_tls.sh).
# Source it; it sets no options of its own and starts nothing.
#
#   make_test_pki DIR SAN         a throw-away CA (DIR/ca.pem, ca.key) and an ECDSA
#                                 P-256 server certificate signed by it, valid a day:
#                                 DIR/key.pem, DIR/leaf.pem and DIR/fullchain.pem (the
#                                 chain as served: leaf, then its CA); SAN as openssl
#                                 writes it, e.g. "DNS:localhost,IP:127.0.0.1"
#   replace_once VAR FILE FROM TO in the text VAR holds (read from the shipped FILE),
#                                 FROM becomes TO; FROM must stand there exactly once,
#                                 so that a change to the shipped file fails the run
#                                 instead of leaving it running something else

make_test_pki() {
  local dir=$1 san=$2
  mkdir -p "$dir"
  timeout 60 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=tarnbox test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null &&
    timeout 60 openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=tarnbox test server" -keyout "$dir/key.pem" -out "$dir/leaf.csr" 2>/dev/null &&
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n' "$san" \
      >"$dir/leaf.ext" &&
    timeout 60 openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -days 1 -extfile "$dir/leaf.ext" -out "$dir/leaf.pem" 2>/dev/null &&
    cat "$dir/leaf.pem" "$dir/ca.pem" >"$dir/fullchain.pem" ||
    { echo "make_test_pki: openssl could not make the test certificates in $dir" >&2; return 1; }
}

replace_once() {
  local -n replace_once_text=$1
  local file=$2 from=$3 to=$4 rest
  rest=${replace_once_text#*"$from"}
  if [[ $rest == "$replace_once_text" || $rest == *"$from"* ]]; then
    echo "$file: expected \"$from\" exactly once" >&2
    return 1
  fi
  replace_once_text=${replace_once_text//"$from"/"$to"}
}
