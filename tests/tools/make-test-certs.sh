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
# Chains for the shipped-root rule where the TLS layer also trusts a system
# store's root (system-ca.pem), each served as chain-<name>.pem with its key:
#   chain-spoof       a root named like the test CA, own key, no key identifiers
#   chain-keyid       the same with the test CA's key identifier copied
#   chain-appended    leaf and intermediate of the system root, then a copy of the test CA
#   chain-cross       leaf, intermediate of the test CA, then that intermediate
#                     cross-signed by the unrelated CA (as public CAs serve)
#   chain-extra-root  leaf, intermediate of the test CA, then the unrelated CA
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

# sign <csr> <ca-pem> <ca-key> <out> <extfile-text>
sign() {
    printf '%b' "$5" > sign.ext
    openssl x509 -req -in "$1" -CA "$2" -CAkey "$3" -CAcreateserial -out "$4" -days 3650 -extfile sign.ext 2>/dev/null
}
leaf_ext='subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n'
int_ext='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n'
ca_id="$(openssl x509 -in ca.pem -noout -ext subjectKeyIdentifier | sed -n '2s/ //gp')"
openssl req -x509 -newkey rsa:2048 -nodes -keyout system-ca.key -out system-ca.pem -days 3650 \
    -subj "/CN=System Store Test CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout chain-leaf.key -out leaf.csr -subj "/CN=localhost" 2>/dev/null
# A root the system trusts that carries the test CA's name, with its own key.
for kind in spoof keyid; do
    if [ "$kind" = spoof ]; then ids=(-addext "subjectKeyIdentifier=none" -addext "authorityKeyIdentifier=none"); aki=''
    else ids=(-addext "subjectKeyIdentifier=$ca_id" -addext "authorityKeyIdentifier=none"); aki='authorityKeyIdentifier=keyid\n'; fi
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$kind-ca.key" -out "$kind-ca.pem" -days 3650 \
        -subj "/CN=Zelvik Test CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" "${ids[@]}" 2>/dev/null
    sign leaf.csr "$kind-ca.pem" "$kind-ca.key" "$kind-leaf.pem" "$leaf_ext$aki"
    cat "$kind-leaf.pem" "$kind-ca.pem" > "chain-$kind.pem"
done
# An intermediate of the system root; the chain sent ends in a copy of the test CA.
openssl req -newkey rsa:2048 -nodes -keyout sysint.key -out sysint.csr -subj "/CN=System Store Test Intermediate" 2>/dev/null
sign sysint.csr system-ca.pem system-ca.key sysint.pem "$int_ext"
sign leaf.csr sysint.pem sysint.key sysleaf.pem "$leaf_ext"
cat sysleaf.pem sysint.pem ca.pem > chain-appended.pem
# An intermediate of the test CA, and the same intermediate (name and key)
# cross-signed by the unrelated CA.
openssl req -newkey rsa:2048 -nodes -keyout xint.key -out xint.csr -subj "/CN=Zelvik Test Intermediate" 2>/dev/null
sign xint.csr ca.pem ca.key xint.pem "$int_ext"
sign xint.csr other-ca.pem other-ca.key xint-cross.pem "$int_ext"
sign leaf.csr xint.pem xint.key xleaf.pem "$leaf_ext"
cat xleaf.pem xint.pem xint-cross.pem > chain-cross.pem
cat xleaf.pem xint.pem other-ca.pem > chain-extra-root.pem
for c in spoof keyid appended cross extra-root; do cp chain-leaf.key "chain-$c.key"; done
rm -f server.csr foreign.csr impostor.csr server.ext ca.srl other-ca.srl impostor-ca.srl \
    leaf.csr sysint.csr xint.csr sign.ext ./*.srl chain-leaf.key
