#!/usr/bin/env bash
# The library as an app sees it, on this machine alone: a STUN/relay server on
# 127.0.0.1 and 127.0.0.2, a simulated camera serving a generated FLV, and
# talvo_play, which links only libtalvop2p.so, playing the camera's stream.
# Everything it starts it stops again. No root needed (except to install
# missing packages).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build pkg-config
  libevent-dev libmbedtls-dev zlib1g-dev libcjson-dev
  python3 ffmpeg ca-certificates)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "demo: please install ${missing[*]} (as root)"; exit 1; }
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD=${BUILD_DIR:-build-release}
echo "== building (Release, $BUILD)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target talvo_play talvo_device

PLAY=$BUILD/tools/talvo_play/talvo_play
DEVICE=$BUILD/tools/talvo_device/talvo_device
STUN=$BUILD/tools/stun_server/stun_server.py
PRODUCT=DEMO01
NAME=cam-demo

work=$(mktemp -d -t talvo-demo-XXXXXX)
device_pid=""
stun_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$device_pid" ] && kill -0 "$device_pid" 2>/dev/null; then
    kill -TERM "$device_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$device_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$device_pid" 2>/dev/null || true
  fi
  if [ -n "$stun_pid" ] && kill -0 "$stun_pid" 2>/dev/null; then
    kill -TERM "$stun_pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  if [ $rc -ne 0 ]; then
    for f in play.err device.err stun.err; do
      [ -s "$work/$f" ] && { echo "--- $f (last lines)"; tail -n 25 "$work/$f"; }
    done
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== generating an 8 s test FLV (test pattern with a tone)"
vcodec=(-c:v flv1)
acodec=(-c:a libmp3lame)
encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null || true)
grep -q ' libx264 ' <<<"$encoders" && vcodec=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p)
grep -q ' aac ' <<<"$encoders" && acodec=(-c:a aac -b:a 64k)
timeout 60 ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=15 \
  -f lavfi -i sine=frequency=440:sample_rate=44100 -t 8 "${vcodec[@]}" "${acodec[@]}" -f flv "$work/camera.flv"
echo "   $(stat -c %s "$work/camera.flv") bytes"

echo "== starting the STUN/relay server on 127.0.0.1 and 127.0.0.2"
coproc STUNSRV { exec python3 "$STUN" --relay --ip 127.0.0.1 --ip 127.0.0.2 2>"$work/stun.err"; }
stun_pid=$STUNSRV_PID
ready=""
read -r -t 10 ready <&"${STUNSRV[0]}" || true
port=$(sed -n 's/^READY .*"ports": \[\([0-9]*\),.*/\1/p' <<<"$ready")
[ -n "$port" ] || { echo "demo: the STUN server did not start"; exit 1; }
echo "   listening on port $port"

echo "== starting the simulated camera"
"$DEVICE" --server "127.0.0.1:$port" --server "127.0.0.2:$port" --product "$PRODUCT" --device "$NAME" \
  --flv "$work/camera.flv" --rate 12000 >"$work/device.out" 2>"$work/device.err" &
device_pid=$!
info=""
for _ in $(seq 300); do
  info=$(sed -n 's/^INFO //p' "$work/device.out" | head -n 1)
  [ -n "$info" ] && break
  kill -0 "$device_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$info" ] || { echo "demo: the camera printed no INFO line"; exit 1; }
echo "   its peer-to-peer information: $info"

# At 12000 bytes/s the stream runs about 14 s: long enough for the library's
# 5-second statistics reports.
echo "== playing for up to 25 s"
set +e
timeout 90 "$PLAY" --server "127.0.0.1:$port" --product "$PRODUCT" --device "$NAME" --info "$info" \
  --out "$work/played.flv" --seconds 25 >"$work/play.out" 2>"$work/play.err"
play_rc=$?
set -e
# Each of talvo_play's lines once, its time since the start call in ms and a
# word on what it means.
awk '
  { t = ""; if (match($0, / t=[0-9]+$/)) { t = substr($0, RSTART + 3); $0 = substr($0, 1, RSTART - 1) } }
  /^EVENT 1004/ { w = "1004: the own path is ready" }
  /^EVENT 1005/ { w = "1005: the library failed" }
  /^EVENT 1008/ { w = "1008: the device ended the stream" }
  /^EVENT 1003/ { w = "1003: a request to the device failed" }
  /^LINK 62/ { w = "link mode 62: the hole-punched path now carries the stream" }
  /^LINK 63/ { w = "link mode 63: the stream is relayed through the server" }
  /^LINK 0/ { w = "link mode 0: local network, or no path yet" }
  /^REPORT.*status=start/ { w = "report: a path to the device carries the stream (told again when the path changes; app_connect_ip is its address)" }
  /^REPORT.*status=byteCount/ { w = "report: bytes of the last 5 s" }
  /^REPORT.*status=fail/ { w = "report: the stream ended (err_code is its HTTP status: 200 = complete)" }
  /^HTTP / { w = "the proxy answered the player" }
  /^URL / { w = "the URL the player opens" }
  { line = "   " $0; if (t != "") line = line "  [+" t " ms]"; if (w != "") line = line "  <- " w; print line; w = "" }
' "$work/play.out"

echo "== what ffprobe sees in the played stream"
if [ -s "$work/played.flv" ]; then
  ffprobe -v error -show_entries format=format_name,duration,size \
    -show_entries stream=index,codec_type,codec_name,width,height,sample_rate,channels \
    -of compact=p=0 "$work/played.flv" | sed 's/^/   /' || true
  if cmp -s "$work/camera.flv" "$work/played.flv"; then
    echo "   the played bytes are the camera's file, byte for byte"
  else
    echo "   the played bytes differ from the camera's file"
  fi
else
  echo "   nothing was played"
fi

mode=$(sed -n 's/^MODE //p' "$work/play.out")
case "$mode" in
  62) meaning="hole punched (mapped address)" ;;
  63) meaning="relayed through the server" ;;
  0) meaning="local network or not determined" ;;
  *) meaning="unknown" ;;
esac
echo "== link mode at the end: ${mode:-none} ($meaning)"

kill -TERM "$device_pid" 2>/dev/null || true
wait "$device_pid" 2>/dev/null && device_rc=0 || device_rc=$?
device_pid=""
echo "== the camera stopped (exit $device_rc); talvo_play exit $play_rc"
exit $play_rc
