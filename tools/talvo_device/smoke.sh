#!/bin/bash
# Smoke run of talvo_device on loopback, without the app: the test STUN server
# on 127.0.0.1/127.0.0.2, the information line decoded with python3 and
# openssl, and the LAN port driven with curl (stream plain and enciphered,
# paced stream, enciphered voice with its feedback, command, keep-alive).
#
#   tools/talvo_device/smoke.sh BUILD_DIR
#
# Needs python3, openssl, curl. Exits 0 when every check passed.
set -u
build=${1:?usage: smoke.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
device=$build/tools/talvo_device/talvo_device
stun=$here/../stun_server/stun_server.py
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fails=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fails=$((fails + 1)); fi
}

product=PRODX1
name=cam-0001
head -c 3000000 /dev/urandom >"$work/test.flv"
head -c 100000 /dev/urandom >"$work/voice.raw"

# Key and counter of the library's ciphers: halves of the hex HMAC-MD5.
keys() {  # keys KEY MESSAGE -> "hexkey hexiv"
  python3 -c 'import hmac,hashlib,sys
h=hmac.new(sys.argv[1].encode(),sys.argv[2].encode(),hashlib.md5).hexdigest()
print(h[:16].encode().hex(),h[16:].encode().hex())' "$1" "$2"
}
ctr() {  # ctr KEY MESSAGE < in > out
  local k iv
  read -r k iv < <(keys "$1" "$2")
  openssl enc -aes-128-ctr -K "$k" -iv "$iv" -nopad
}

coproc STUN { exec python3 "$stun" --ip 127.0.0.1 --ip 127.0.0.2 --relay; }
pids+=("$STUN_PID")
read -r -t 10 ready <&"${STUN[0]}" || { echo "FAIL stun server did not start"; exit 1; }
port=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1].split(" ",1)[1])["ports"][0])' "$ready")

"$device" --server 127.0.0.1:"$port" --product $product --device $name --flv "$work/test.flv" --lan-port 0 \
  --rate 1000000 >"$work/dev.out" 2>"$work/dev.err" &
pids+=($!)
devpid=$!
for _ in $(seq 100); do [ -s "$work/dev.out" ] && break; sleep 0.1; done
info=$(sed -n 's/^INFO //p' "$work/dev.out")
lan=$(sed -n 's/.*\[device\]LAN port \([0-9]*\).*/\1/p' "$work/dev.err")
check "one INFO line" test "$(wc -l <"$work/dev.out")" = 1
# The app's decoding: Base64, pair swap, AES-128-CTR keyed by (device, product).
peer=$(python3 -c 'import base64,sys
b=bytearray(base64.b64decode(sys.argv[1][4:].split("%")[0]))
for i in range(0,len(b)-1,2): b[i],b[i+1]=b[i+1],b[i]
sys.stdout.buffer.write(bytes(b))' "$info" | ctr $name $product)
check "INFO decodes to the own peer name" grep -q "ready: peer name $peer," "$work/dev.err"
check "INFO carries the version" test "${info##*%}" = 2.4.1

base=http://127.0.0.1:$lan/plom.ombo
curl -s -o "$work/plain.flv" "$base/ipc.flv?_protocol=tcp&_crypto=off"
check "stream, _crypto=off" cmp -s "$work/plain.flv" "$work/test.flv"

# Over the LAN port the app keys its ciphers with "local_" + the address it dialled.
lname=local_127.0.0.1:$lan
token=1734567890123
start=$(date +%s%N)
curl -s "$base/ipc.flv?_protocol=tcp&_token=$token" | ctr $token "$lname" >"$work/dec.flv"
ms=$((($(date +%s%N) - start) / 1000000))
check "stream, enciphered with _token" cmp -s "$work/dec.flv" "$work/test.flv"
check "stream paced at 1 MB/s (${ms} ms)" test "$ms" -ge 2500

python3 -u -c 'import http.server,sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n=int(self.headers["Content-Length"]); self.rfile.read(n)
        print(self.path.split("?")[0], n)
        self.send_response(200); self.send_header("Content-Length","0"); self.end_headers()
    def log_message(self,*a): pass
s=http.server.HTTPServer(("127.0.0.1",0),H); print(s.server_port); s.serve_forever()' >"$work/fb.out" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/fb.out" ] && break; sleep 0.1; done
fport=$(head -1 "$work/fb.out")
vtoken=1734567890999
ctr $vtoken "$lname" <"$work/voice.raw" >"$work/voice.enc"
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Transfer-Encoding: chunked' \
  -H 'Content-Type: application/octet-stream' --data-binary @"$work/voice.enc" \
  "$base/voice?_protocol=tcp&_port=$fport&_token=$vtoken")
check "voice answered 200" test "$code" = 200
md5=$(md5sum <"$work/voice.raw" | cut -c1-32)
check "voice deciphered (md5)" grep -q "100000 bytes in .* (deciphered, md5 $md5)" "$work/dev.err"
sleep 0.5
check "feedback at voice start and end" test "$(grep -c '^/feedback ' "$work/fb.out")" = 2

ctoken=1734567891234
reply=$(printf '{"cmd":"ptz"}' | ctr $ctoken "$lname" |
  curl -s -X POST -H 'Content-Type: text/plain' --data-binary @- "$base/command?_protocol=tcp&_token=$ctoken" |
  ctr $ctoken "$lname")
check "command reply deciphers" grep -q '"command":{"cmd":"ptz"}' <<<"$reply"

code=$(printf heartbeat | curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Transfer-Encoding: chunked' \
  --data-binary @- "$base/keepalive?&_token=$ctoken")
check "keepalive answered 200" test "$code" = 200

kill -INT "$devpid"
wait "$devpid"
check "SIGINT exits 0" test $? = 0
check "nothing but INFO on stdout" test "$(grep -vc '^INFO ' "$work/dev.out")" = 0
[ "$fails" = 0 ] || { echo "--- device log"; tail -40 "$work/dev.err"; }
exit "$fails"
