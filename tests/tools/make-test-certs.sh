#!/usr/bin/env bash
# Makes throw-away TLS material for the tests (never used outside them):
#   ca.pem/ca.key            test CA
#   server.pem/server.key    "localhost" (DNS:localhost only) signed by the test CA
#   other-ca.pem             an unrelated CA the server does not chain to
#   foreign.pem/foreign.key  "localhost" signed by that unrelated CA (a server
#                            that a system store may trust, the agent must not)
#   impostor-ca.pem          a CA with the test CA's very name but its own key,
#   impostor.pem             and "localhost" signed by it
#   not-pem.pem              a file that is not PEM
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/CN=Zelvik Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
    -extfile server.ext 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 3650 \
    -subj "/CN=Unrelated Test CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout foreign.key -out foreign.csr -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in foreign.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -out foreign.pem -days 3650 \
    -extfile server.ext 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout impostor-ca.key -out impostor-ca.pem -days 3650 \
    -subj "/CN=Zelvik Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout impostor.key -out impostor.csr -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in impostor.csr -CA impostor-ca.pem -CAkey impostor-ca.key -CAcreateserial -out impostor.pem \
    -days 3650 -extfile server.ext 2>/dev/null
echo "this is not a certificate" > not-pem.pem
rm -f server.csr foreign.csr impostor.csr server.ext ca.srl other-ca.srl impostor-ca.srl
