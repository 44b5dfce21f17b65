#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the release and runs the service on a demo
# configuration: the fake payment server, an RBA terminal simulator playing a swiped credit card,
# and VantrelHeadless, in a per-user folder of their own under build/demo. It runs one sale
# through all three and prints the reply, then waits. Ctrl-C stops all three cleanly.
#
#   scripts/run.sh         the headless service (VantrelHeadless)
#   scripts/run.sh --gui   Vantrel with its desktop dialog, when a display is available
set -euo pipefail
cd "$(dirname "$0")/.."

program=VantrelHeadless
case "${1:-}" in
  "") ;;
  --gui)
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      echo "--gui needs a display (DISPLAY or WAYLAND_DISPLAY)" >&2
      exit 1
    fi
    program=Vantrel
    ;;
  *)
    echo "usage: $0 [--gui]" >&2
    exit 1
    ;;
esac
./scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=OFF
cmake --build build -j "$(nproc)"

demo="$PWD/build/demo"
rm -rf "$demo"
mkdir -p "$demo/config/Vantrel"
chmod 700 "$demo/config" "$demo/config/Vantrel"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port_is_free() {
  python3 -c "import socket, sys; s = socket.socket(); s.bind(('127.0.0.1', $1))" 2>/dev/null
}
# Prints the port a helper started as <pid> announces on a line "<word> <port>" of <out>, once
# it has; nothing when it ends first or takes more than 10 s.
announced_port() {
  local pid=$1 out=$2 word=$3 found=""
  for _ in $(seq 1 100); do
    found=$(sed -n "s/^$word \([0-9]*\)\$/\1/p" "$out")
    [ -n "$found" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$found"
}

# The fake payment server picks a free port and prints "PORT <n>" when it listens. Its approvals
# carry what a real payment server adds for the receipt: the masked account and receipt lines.
cat > "$demo/payment-server-rules.json" <<'RULES'
{"rules": [
  {"match": {"action": "sale"}, "merge_default": true,
   "reply": {"account": "XXXXXXXXXXXX1111", "rcpt_entry": "SWIPED", "rcpt_line1": "THANK YOU FOR YOUR BUSINESS"}}
]}
RULES
python3 tools/fake_trevala/fake_trevala.py --port 0 --log "$demo/payment-server-requests.jsonl" \
  --rules "$demo/payment-server-rules.json" \
  > "$demo/payment-server.out" 2> "$demo/payment-server.err" &
trevala_pid=$!
trevala_port=$(announced_port "$trevala_pid" "$demo/payment-server.out" PORT)
if [ -z "$trevala_port" ]; then
  echo "The fake payment server did not start:" >&2
  cat "$demo/payment-server.err" >&2
  exit 1
fi

# An Ingenico RBA terminal simulator (an iSC250) on a free port, where a customer swipes a credit
# card and signs; it prints "tcp <port>" when it listens.
build/bin/rba_sim --tcp 0 --model iSC250 --version 190000 --serial 80012345 --swipe --pan 4111111111111111 \
  --transcript "$demo/rba-sim-transcript.txt" \
  > "$demo/rba-sim.out" 2> "$demo/rba-sim.err" &
rba_pid=$!
rba_port=$(announced_port "$rba_pid" "$demo/rba-sim.out" tcp)
if [ -z "$rba_port" ]; then
  echo "The RBA terminal simulator did not start:" >&2
  cat "$demo/rba-sim.err" >&2
  kill -TERM "$trevala_pid" 2>/dev/null || true
  exit 1
fi

# An ID TECH Augusta simulator with a swipe card, as a USB HID device: a socket in $demo/hid that
# the service finds through VT_HID_SOCKET_DIR (a test aid); it prints "hid <socket>" when ready.
mkdir -p "$demo/hid"
printf 'track1=%%B4111111111111111^DEMO/CARD^30121010000000000000?\ntrack2=;4111111111111111=30121010000000000000?\n' \
  > "$demo/augusta-card.txt"
build/bin/idtech_sim --model augusta --serial AUG0000001 --hid-socket "$demo/hid" --card "$demo/augusta-card.txt" \
  --swipe --transcript "$demo/augusta-sim-transcript.txt" > "$demo/augusta-sim.out" 2> "$demo/augusta-sim.err" &
augusta_pid=$!
for _ in $(seq 1 100); do
  grep -q '^hid ' "$demo/augusta-sim.out" && break
  kill -0 "$augusta_pid" 2>/dev/null || break
  sleep 0.1
done

port=8123
port_is_free "$port" || port=$(free_port)
ini="$demo/config/Vantrel/vantrel.ini"
cat > "$ini" <<INI
[vantrel]
port = $port

[trevala]
host = 127.0.0.1
port = $trevala_port
ssl_cert_validate = none
INI

VT_HID_SOCKET_DIR="$demo/hid" XDG_CONFIG_HOME="$demo/config" "build/bin/$program" --config "$ini" &
service_pid=$!

stop() {
  trap - INT TERM
  echo
  echo "Stopping..."
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  kill -TERM "$trevala_pid" "$rba_pid" "$augusta_pid" 2>/dev/null || true
  wait "$trevala_pid" "$rba_pid" "$augusta_pid" 2>/dev/null || true
  exit 0
}
trap stop INT TERM

device="v_device=IP:127.0.0.1:$rba_port v_devicetype=ingenico_rba"
pos() { python3 tools/pos_client/pos_client.py --port "$port" --timeout 120 "$@"; }

# The service listens once it answers a ping.
for _ in $(seq 1 100); do
  pos --timeout 2 v_action=ping > /dev/null 2>&1 && break
  kill -0 "$service_pid" 2>/dev/null || { echo "$program did not start" >&2; stop; }
  sleep 0.1
done

echo "A sale of 12.34 with a swiped credit card on the simulated terminal:"
echo "  pos_client.py --port $port v_action=txnrequest username=demo:clerk password=demo action=sale amount=12.34 \\"
echo "    $device"
# shellcheck disable=SC2086
pos v_action=txnrequest username=demo:clerk password=demo action=sale amount=12.34 $device \
  > "$demo/sale-reply.txt" || true
echo "The reply (the keys a POS reads):"
grep -E '^(v_errorcode|code|verbiage|account|ttid|rcpt_[^=]*|v_flowflags)=' "$demo/sale-reply.txt" | sed 's/^/  /'
echo "(the whole reply: $demo/sale-reply.txt)"
echo

cat <<MSG
$program listens on ::1 and 127.0.0.1, port $port (TLS, self-signed certificate).
Fake payment server on 127.0.0.1:$trevala_port; its request log is $demo/payment-server-requests.jsonl.
RBA terminal simulator on 127.0.0.1:$rba_port; its transcript is $demo/rba-sim-transcript.txt.
A POS request names it as: $device
ID TECH Augusta simulator (swipes its card when armed) on the HID socket folder $demo/hid; its
transcript is $demo/augusta-sim-transcript.txt. A POS request names it as:
v_device=USB:AUG0000001 v_devicetype=idtech_augusta
Configuration: $ini

Try, in another terminal (P="python3 tools/pos_client/pos_client.py --port $port --timeout 120"):
  \$P v_action=ping
  \$P v_action=devicetypes
  \$P v_action=deviceinfo username=demo:clerk password=demo $device
  # the same sale again:
  \$P v_action=txnrequest username=demo:clerk password=demo action=sale amount=12.34 $device
  # a chip card approved online: start a second simulator, build/bin/rba_sim --tcp 0 --model iSC250
  # --version 190000 --insert --decision online, and name the port it prints in v_device=IP:127.0.0.1:<port>
  # keyed entry on the terminal:
  \$P v_action=txnrequest username=demo:clerk password=demo action=sale amount=5.00 v_flags=key $device
  # start a sale and cancel it from a second terminal while the terminal waits for the card:
  \$P v_action=txnrequest v_id=demo1 username=demo:clerk password=demo action=sale amount=1.00 $device
  \$P v_action=cancel v_id=demo1 username=demo:clerk password=demo
  # load the terminal's EMV configuration again:
  \$P v_action=deviceload v_forceload=full username=demo:clerk password=demo $device
  # the Augusta reader:
  \$P v_action=deviceinfo username=demo:clerk password=demo v_device=USB:AUG0000001 v_devicetype=idtech_augusta

Ctrl-C stops them all.
MSG
wait "$service_pid" || true
kill -TERM "$trevala_pid" "$rba_pid" "$augusta_pid" 2>/dev/null || true
wait "$trevala_pid" "$rba_pid" "$augusta_pid" 2>/dev/null || true
