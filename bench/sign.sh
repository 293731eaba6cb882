#!/usr/bin/env bash
# Signing and listing speed over real NSS databases, side by side with
# OpenSSL's own RSA-2048 signing loop on this machine.
#
#   bench/sign.sh            (BUILD_DIR=build by default)
#
# Builds two throw-away HOMEs, one with a single RSA-2048 identity and one with
# fifty, runs bench/sign_bench over them and `openssl speed -seconds 3 rsa2048`,
# and prints how long a 100-digest transaction takes against 100 signatures of
# OpenSSL (CPU time on both sides; `openssl speed` counts CPU time). Target:
# within 1.3x.
source "$(dirname "$0")/lib.sh"

bench_build sign_bench
bench_work

# A HOME whose $HOME/.pki/nssdb holds `count` RSA-2048 identities, imported
# the way a browser's certificate manager does it.
make_home() {
  local home=$1 count=$2
  local db="$home/.pki/nssdb" tmp="$home/import"
  mkdir -p "$db" "$tmp"
  certutil -N -d "sql:$db" --empty-password
  head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$tmp/pw"
  for ((i = 1; i <= count; i++)); do
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/O=zavivede bench/CN=Bench Signer $i" \
      -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
    openssl pkcs12 -export -inkey "$tmp/key.pem" -in "$tmp/cert.pem" -name "bench-$i" \
      -passout "file:$tmp/pw" -out "$tmp/id.p12"
    pk12util -i "$tmp/id.p12" -d "sql:$db" -w "$tmp/pw" -K "" >/dev/null
  done
  rm -rf "$tmp"
}

echo "Building the NSS databases (1 and 50 RSA-2048 identities)..."
make_home "$work/one" 1
make_home "$work/fifty" 50

echo "Running sign_bench..."
ZV_BENCH_NSSDB_ONE="$work/one/.pki/nssdb" ZV_BENCH_NSSDB_FIFTY="$work/fifty/.pki/nssdb" \
  "$BUILD_DIR/bench/sign_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/bench.csv" --benchmark_out_format=csv 2>"$work/bench.txt" || {
  cat "$work/bench.txt" >&2
  exit 1
}

echo "Running openssl speed -seconds 3 rsa2048..."
openssl speed -seconds 3 -mr rsa2048 >"$work/speed.txt" 2>&1
openssl_sign_per_s=$(awk -F: '/^\+F2:/ {print $4}' "$work/speed.txt")

# CPU time in microseconds of one iteration, median of the repetitions.
median_cpu() { awk -F, -v name="\"$1_median\"" '$1 == name {print $4}' "$work/bench.csv"; }
sign1=$(median_cpu BM_SignTransaction/1)
sign100=$(median_cpu BM_SignTransaction/100)
keysign=$(median_cpu BM_StoreKeySign)
list1=$(median_cpu BM_ListCertificates/1)
list50=$(median_cpu BM_ListCertificates/50)

awk -v k="$keysign" -v s1="$sign1" -v s100="$sign100" -v l1="$list1" -v l50="$list50" -v ossl="$openssl_sign_per_s" 'BEGIN {
  ossl100 = 100 / ossl * 1e6
  ratio = s100 / ossl100
  printf "\n%-52s %12s %12s\n", "", "CPU time", "per second"
  printf "%-52s %10.1f us %12.1f\n", "signWithMyIdentity, 1 SHA-256 digest (NSS RSA-2048)", s1, 1e6 / s1
  printf "%-52s %10.1f us %12.1f\n", "signWithMyIdentity, 100 SHA-256 digests", s100, 100e6 / s100
  printf "%-52s %10.1f us %12.1f\n", "the NSS key alone, 1 signature", k, 1e6 / k
  printf "%-52s %10.1f us\n", "listCertificates, 1 identity", l1
  printf "%-52s %10.1f us\n", "listCertificates, 50 identities", l50
  printf "%-52s %10.1f us %12.1f\n", "openssl speed rsa2048, 100 signatures", ossl100, ossl
  printf "\n100-digest transaction / 100 OpenSSL signatures: %.2fx (target 1.3x: %s)\n", ratio, ratio <= 1.3 ? "met" : "missed"
  printf "100-digest transaction / 100 signatures of the NSS key alone: %.2fx\n", s100 / (100 * k)
}'
