#!/usr/bin/env bash
# Makes the three work files that the issuance's test mode hands out, for the
# test mode's request code, and writes them as Base64 constants into
# src/issuance/test_mode_fixtures.cpp:
#
#   mockedKey  a key file as the agent stores one: 12-byte nonce, AES-256-GCM
#              ciphertext of the PKCS#1 RSAPrivateKey DER, 16-byte tag, the AES
#              key being the SHA-256 of the password
#   mockedCsr  the PKCS#10 request for that key, CN = the request code only,
#              in 64-column armour without a final line feed
#   mockedPfx  a PKCS#12 file with that key, its certificate and a test chain
#              (RC2-40 certificates, 3DES key, 2048 iterations, SHA-1 MAC)
#
#   tools/make_issuance_fixtures.sh ["275E78568711EBBF 11222333000181"]
#
# The code defaults to the build's ZV_HOMOLOGATION_USER default; run it again
# when the build uses another. The key file and the PFX are protected under a
# throwaway password (below): they are test data that sign nothing real.
# Only the openssl command line and the shell are used. openssl cannot write
# GCM, so the ciphertext is made in counter mode (which GCM's is) and the tag
# from openssl's GMAC over the ciphertext, corrected for GMAC's length block
# by one multiplication in GF(2^128).
set -euo pipefail
cd "$(dirname "$0")/.."

user=${1:-"275E78568711EBBF 11222333000181"}
password="fixture-throwaway"
out=src/issuance/test_mode_fixtures.cpp

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s' "$password" >"$work/pw"

hex() { od -An -v -tx1 | tr -d ' \n'; }
unhex() { local h=$1 i; for ((i = 0; i < ${#h}; i += 2)); do printf "\\x${h:i:2}"; done; }

# x * y in GCM's GF(2^128) (bit 0 is the leftmost); each value is two 64-bit
# halves, the left one first.
gf_mul() {
  local xh=$1 xl=$2 vh=$3 vl=$4 zh=0 zl=0 i bit lsb
  for ((i = 0; i < 128; i++)); do
    if ((i < 64)); then bit=$(((xh >> (63 - i)) & 1)); else bit=$(((xl >> (127 - i)) & 1)); fi
    if ((bit)); then
      zh=$((zh ^ vh))
      zl=$((zl ^ vl))
    fi
    lsb=$((vl & 1))
    vl=$((((vl >> 1) & 0x7FFFFFFFFFFFFFFF) | ((vh & 1) << 63)))
    vh=$(((vh >> 1) & 0x7FFFFFFFFFFFFFFF))
    if ((lsb)); then vh=$((vh ^ (0xE1 << 56))); fi
  done
  printf '%016x%016x' "$zh" "$zl"
}

# AES-256-GCM with a 12-byte nonce and no associated data: prints the nonce,
# the ciphertext and the tag, in hex.
gcm_seal() {
  local key=$1 nonce=$2 in=$3
  local n=$(($(wc -c <"$in")))
  local cipher gmac h bits product
  cipher=$(openssl enc -aes-256-ctr -K "$key" -iv "${nonce}00000002" -nopad -in "$in" | hex)
  unhex "$cipher" >"$work/cipher"
  gmac=$(openssl mac -cipher aes-256-gcm -macopt "hexkey:$key" -macopt "hexiv:$nonce" -in "$work/cipher" GMAC | tr 'A-F' 'a-f')
  h=$(head -c 16 /dev/zero | openssl enc -aes-256-ecb -K "$key" -nopad | hex)
  bits=$((8 * n))
  # GMAC's last block is [len(C)]64 || 0; GCM's is 0 || [len(C)]64: the tags
  # differ by (both XORed) times H.
  product=$(gf_mul "$bits" "$bits" "$((16#${h:0:16}))" "$((16#${h:16:16}))")
  printf '%s%s%016x%016x' "$nonce" "$cipher" "$((16#${gmac:0:16} ^ 16#${product:0:16}))" \
    "$((16#${gmac:16:16} ^ 16#${product:16:16}))"
}

cat >"$work/req.cnf" <<'EOF'
[req]
distinguished_name = dn
string_mask = default
prompt = no
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[holder]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

echo "Key and request for \"$user\"..."
# A key whose PKCS#1 form has the usual 1,191 bytes, so the key file has the
# usual 1,219.
while :; do
  openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
  openssl rsa -in "$work/key.pem" -traditional -outform DER -out "$work/key.der" 2>/dev/null
  [ "$(wc -c <"$work/key.der")" -eq 1191 ] && break
done
openssl req -new -config "$work/req.cnf" -key "$work/key.pem" -subj "/CN=$user" -sha256 -outform DER -out "$work/csr.der"
openssl req -inform DER -in "$work/csr.der" -verify -noout 2>/dev/null
# The agent's armour: openssl's PEM lines without the final line feed.
openssl req -inform DER -in "$work/csr.der" -outform PEM | head -c -1 >"$work/csr.txt"

echo "Key file..."
aes=$(printf '%s' "$password" | openssl dgst -sha256 -binary | hex)
nonce=$(openssl rand -hex 12)
unhex "$(gcm_seal "$aes" "$nonce" "$work/key.der")" >"$work/key.bin"

echo "Test chain and PFX..."
openssl req -x509 -new -config "$work/req.cnf" -extensions ca -newkey rsa:2048 -nodes -keyout "$work/root.key" \
  -subj "/CN=Zavivede Fixture Root CA" -days 3650 -out "$work/root.pem" 2>/dev/null
openssl req -new -config "$work/req.cnf" -newkey rsa:2048 -nodes -keyout "$work/inter.key" \
  -subj "/CN=Zavivede Fixture Issuing CA" -out "$work/inter.csr" 2>/dev/null
openssl x509 -req -in "$work/inter.csr" -CA "$work/root.pem" -CAkey "$work/root.key" -set_serial 2 -days 3650 \
  -extfile "$work/req.cnf" -extensions ca -out "$work/inter.pem" 2>/dev/null
openssl x509 -req -inform DER -in "$work/csr.der" -CA "$work/inter.pem" -CAkey "$work/inter.key" -set_serial 3 \
  -days 3650 -extfile "$work/req.cnf" -extensions holder -out "$work/holder.pem" 2>/dev/null
cat "$work/root.pem" "$work/inter.pem" >"$work/chain.pem"
openssl pkcs12 -export -legacy -inkey "$work/key.pem" -in "$work/holder.pem" -certfile "$work/chain.pem" \
  -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-RC2-40 -iter 2048 -macalg sha1 -nomaciter \
  -passout "file:$work/pw" -out "$work/fixture.pfx"
openssl pkcs12 -legacy -in "$work/fixture.pfx" -passin "file:$work/pw" -noout

# Adjacent string literals of 76 Base64 characters.
literal() {
  base64 -w 76 "$1" | sed 's/.*/    "&"/'
}

{
  cat <<EOF
// Generated by tools/make_issuance_fixtures.sh; do not edit.
// Request code: "$user"
// Test data that signs nothing real: the key file and the PFX are protected
// under the script's throwaway password.
#include "issuance/test_mode_fixtures.h"

namespace zavivede::issuance::fixtures {

EOF
  for name in mockedKey:key.bin mockedCsr:csr.txt mockedPfx:fixture.pfx; do
    echo "const std::string_view ${name%%:*} ="
    literal "$work/${name#*:}"
    echo "    ;"
    echo
  done
  echo "}  // namespace zavivede::issuance::fixtures"
} >"$out"

echo "Wrote $out: key file $(wc -c <"$work/key.bin") bytes, request $(wc -c <"$work/csr.txt") bytes," \
  "PFX $(wc -c <"$work/fixture.pfx") bytes"
