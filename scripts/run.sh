#!/usr/bin/env bash
# usage: scripts/run.sh [--gui] [--built DIR] [--jobs N] [--help]
#
# Sets up a fresh Debian 12 machine, builds the release and runs the service on a demo
# configuration, in a per-user folder of its own under build/demo: the fake payment server,
# three Ingenico RBA terminal simulators (a customer who swipes at once, one who inserts a chip
# card, one who takes a minute to swipe), an ID TECH Augusta reader simulator and
# VantrelHeadless. It runs one sale, prints the reply and the requests to try by hand, then
# waits. Ctrl-C stops them all cleanly.
#
#   scripts/run.sh               the headless service (VantrelHeadless)
#   scripts/run.sh --gui         Vantrel with its desktop dialog, when a display is available
#   scripts/run.sh --built DIR   the programs of a build already made in DIR (no set-up and no
#                                build); the demo's files go to DIR/demo
#   scripts/run.sh --jobs N      build with at most N jobs (also -j N); without it
#                                CMAKE_BUILD_PARALLEL_LEVEL when set, else one job per core
#
# One demo runs from a build folder at a time: while one runs (or any program it started still
# does), another refuses to start there rather than wipe its files.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { sed -n '2,/^set -euo/p' scripts/run.sh | sed -e '$d' -e 's/^# \{0,1\}//'; }

program=VantrelHeadless
build=""
. scripts/jobs.sh
while [ $# -gt 0 ]; do
  case "$1" in
    --gui)
      if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "--gui needs a display (DISPLAY or WAYLAND_DISPLAY)" >&2
        exit 1
      fi
      program=Vantrel
      ;;
    --built)
      if [ $# -lt 2 ] || [ ! -d "$2/bin" ]; then
        echo "--built needs a build folder (one with bin/ in it)" >&2
        exit 1
      fi
      build=$(cd "$2" && pwd)
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      jobs_option_or_refuse run.sh "$@"
      shift $((jobs_taken - 1))
      ;;
  esac
  shift
done
jobs_check

# The demo's folder is wiped at start: first make sure no demo runs from it. The lock is held
# by this script and every program it starts (they inherit it), so it is free once all are gone.
own_build=false
if [ -z "$build" ]; then
  own_build=true
  mkdir -p build
  build="$PWD/build"
fi
demo="$build/demo"
exec 9> "$build/demo.lock"
if ! flock -n 9; then
  echo "A demo already runs from $demo (or a program it started still does): stop it with Ctrl-C" >&2
  echo "where it runs, or run this one on another build with --built DIR." >&2
  exit 1
fi

if $own_build; then
  ./scripts/deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=OFF
  cmake --build build -j "$jobs"
fi
bin="$build/bin"
for p in "$program" VantrelTester rba_sim idtech_sim; do
  [ -x "$bin/$p" ] || { echo "$bin/$p is missing" >&2; exit 1; }
done

rm -rf "$demo"
mkdir -p "$demo/config/Vantrel"
chmod 700 "$demo/config" "$demo/config/Vantrel"

# The service's port: 8123 when it is free on both loopback addresses, as the service needs it,
# else another port free on both.
service_port() {
  python3 - "$root/tools/pos_client" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import pos_client
print(8123 if pos_client.bindable(8123, reuse=True) else pos_client.free_port())
PY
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

helpers=()  # the pids of everything started here but the service
stop_helpers() {
  [ ${#helpers[@]} -eq 0 ] && return
  kill -TERM "${helpers[@]}" 2>/dev/null || true
  wait "${helpers[@]}" 2>/dev/null || true
}
# Exits with the output of a helper (<name>, <out file>, <err file>) that did not start.
did_not_start() {
  echo "The $1 did not start:" >&2
  cat "$2" "$3" >&2
  stop_helpers
  exit 1
}

# The fake payment server picks a free port and prints "PORT <n>" when it listens. Its approvals
# carry what a real payment server adds for the receipt: the masked account and the receipt
# lines, with the entry the card data came by in "rcpt_entry_mode" (one letter: C chip, S swiped,
# K keyed); a chip card's approval carries the issuer's answer for the card ("icc": 8A, "00"
# approved). A full approval has no "authamount" (that names a partial one). It keeps the
# approved sales in a batch per login, which a settlement reads and closes.
cat > "$demo/payment-server-rules.json" <<'RULES'
{"rules": [
  {"match": {"action": "sale", "icc": "*"}, "merge_default": true, "omit": ["authamount"],
   "reply": {"account": "XXXXXXXXXXXX1111", "icc": "8A023030", "rcpt_entry_mode": "C",
             "rcpt_line1": "THANK YOU FOR YOUR BUSINESS"}},
  {"match": {"action": "sale", "trackdata": "*"}, "merge_default": true, "omit": ["authamount"],
   "reply": {"account": "XXXXXXXXXXXX1111", "rcpt_entry_mode": "S", "rcpt_line1": "THANK YOU FOR YOUR BUSINESS"}},
  {"match": {"action": "sale", "account": "*"}, "merge_default": true, "omit": ["authamount"],
   "reply": {"account": "XXXXXXXXXXXX1111", "rcpt_entry_mode": "K", "rcpt_line1": "THANK YOU FOR YOUR BUSINESS"}}
]}
RULES
# It serves with a certificate of a test CA of its own (payment-server-pki/ca.pem), which the
# service and the tester trust; its tadmin account (a password new on every run) buffers and
# pulls its debug log, as the tester does around each transaction.
trevala_pki="$demo/payment-server-pki"
trevala_ca="$trevala_pki/ca.pem"
tadmin_user=tadmin
tadmin_password=$(python3 -c 'import secrets; print(secrets.token_hex(8))')
tadmin_level=TRAN
python3 "$root/tools/fake_trevala/fake_trevala.py" --port 0 --log "$demo/payment-server-requests.jsonl" \
  --rules "$demo/payment-server-rules.json" --test-pki "$trevala_pki" \
  --tadmin-user "$tadmin_user:$tadmin_password" \
  > "$demo/payment-server.out" 2> "$demo/payment-server.err" &
helpers+=($!)
trevala_port=$(announced_port "$!" "$demo/payment-server.out" PORT)
[ -n "$trevala_port" ] || did_not_start "fake payment server" "$demo/payment-server.out" "$demo/payment-server.err"
# The service checks the payment server's certificate in full against that CA, from a folder
# of CA certificates named by their subject hash (as OpenSSL looks them up).
trevala_cadir="$demo/payment-server-ca"
mkdir -p "$trevala_cadir"
cp "$trevala_ca" "$trevala_cadir/$(openssl x509 -noout -subject_hash -in "$trevala_ca").0"

# Ingenico RBA terminal simulators (iSC250) on free ports; each prints "tcp <port>" when it
# listens. start_rba <name> <options...> starts one (<name> is its files' prefix under $demo)
# and sets rba_started to its port. Their customer answers each choice the terminal shows with a
# key it offers: yes to the amount confirmation, the credit button to the card class, the first
# amount to a tip or cash-back choice.
start_rba() {
  local name=$1
  shift
  "$bin/rba_sim" --tcp 0 --model iSC250 --version 190000 --pan 4111111111111111 \
    --select AMTV=Y --select VNCSEL=b --select VNASEL=a "$@" \
    --transcript "$demo/$name-transcript.txt" > "$demo/$name.out" 2> "$demo/$name.err" &
  helpers+=($!)
  rba_started=$(announced_port "$!" "$demo/$name.out" tcp)
  [ -n "$rba_started" ] || did_not_start "RBA terminal simulator ($name)" "$demo/$name.out" "$demo/$name.err"
}
# The customer swipes a credit card at once and signs.
start_rba rba-sim --serial 80012345 --swipe
rba_port=$rba_started
# The customer inserts a chip card, which asks the issuer (online) and takes the issuer's answer.
start_rba rba-chip-sim --serial 80012346 --insert --decision online
chip_port=$rba_started
# The customer takes a minute to swipe: time for a person to cancel the sale from a second
# terminal window.
start_rba rba-slow-sim --serial 80012347 --swipe --card-delay 60000
slow_port=$rba_started

# An ID TECH Augusta simulator with a swipe card, as a USB HID device: a socket in $demo/hid that
# the service finds through VT_HID_SOCKET_DIR (a test aid); it prints "hid <socket>" when ready.
mkdir -p "$demo/hid"
printf 'track1=%%B4111111111111111^DEMO/CARD^30121010000000000000?\ntrack2=;4111111111111111=30121010000000000000?\n' \
  > "$demo/augusta-card.txt"
"$bin/idtech_sim" --model augusta --serial AUG0000001 --hid-socket "$demo/hid" --card "$demo/augusta-card.txt" \
  --swipe --transcript "$demo/augusta-sim-transcript.txt" > "$demo/augusta-sim.out" 2> "$demo/augusta-sim.err" &
augusta_pid=$!
helpers+=("$augusta_pid")
for _ in $(seq 1 100); do
  grep -q '^hid ' "$demo/augusta-sim.out" && break
  kill -0 "$augusta_pid" 2>/dev/null || break
  sleep 0.1
done

port=$(service_port)
ini="$demo/config/Vantrel/vantrel.ini"
cat > "$ini" <<INI
[vantrel]
port = $port

[trevala]
host = 127.0.0.1
port = $trevala_port
ssl_cert_validate = full
ssl_cadir = $trevala_cadir
INI

VT_HID_SOCKET_DIR="$demo/hid" XDG_CONFIG_HOME="$demo/config" "$bin/$program" --config "$ini" &
service_pid=$!

# Stops them all and exits with <code> (0 when not given: Ctrl-C).
stop() {
  trap - INT TERM
  echo
  echo "Stopping..."
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  stop_helpers
  exit "${1:-0}"
}
trap stop INT TERM

tester_logs="$demo/tester-logs"
mkdir -p "$tester_logs"
device="v_device=IP:127.0.0.1:$rba_port v_devicetype=ingenico_rba"
chip_device="v_device=IP:127.0.0.1:$chip_port v_devicetype=ingenico_rba"
slow_device="v_device=IP:127.0.0.1:$slow_port v_devicetype=ingenico_rba"
pos_client="$root/tools/pos_client/pos_client.py"
# A sale's reply is read with no timeout, as docs/pos-integration.md tells a POS to.
pos() { python3 "$pos_client" --port "$port" "$@"; }

# The service listens once it answers a ping: the demo fails when it ends first, or does not
# answer within 30 s.
listening=false
deadline=$((SECONDS + 30))
while [ "$SECONDS" -lt "$deadline" ]; do
  pos --timeout 2 v_action=ping > /dev/null 2>&1 && { listening=true; break; }
  kill -0 "$service_pid" 2>/dev/null || { echo "$program did not start" >&2; stop 1; }
  sleep 0.1
done
$listening || { echo "$program does not answer on port $port" >&2; stop 1; }

echo "A sale of 12.34 with a swiped credit card on the simulated terminal:"
echo "  python3 $pos_client --port $port --no-timeout \\"
echo "    v_action=txnrequest username=demo:clerk password=demo action=sale amount=12.34 \\"
echo "    $device"
# shellcheck disable=SC2086
pos --no-timeout v_action=txnrequest username=demo:clerk password=demo action=sale amount=12.34 $device \
  > "$demo/sale-reply.txt" || true
echo "The reply (the keys a POS reads):"
grep -E '^(v_errorcode|code|verbiage|account|ttid|authamount|rcpt_[^=]*|v_flowflags)=' "$demo/sale-reply.txt" | sed 's/^/  /'
echo "(the whole reply: $demo/sale-reply.txt)"
echo

cat <<MSG
$program listens on ::1 and 127.0.0.1, port $port (TLS, with the self-signed certificate
$demo/config/Vantrel/server.cert).
Fake payment server on 127.0.0.1:$trevala_port (TLS, with a certificate of the test CA $trevala_ca);
its request log is $demo/payment-server-requests.jsonl.
RBA terminal simulators on 127.0.0.1 (transcripts: $demo/rba-*-transcript.txt), named in a POS request as:
  the customer swipes at once:        $device
  the customer inserts a chip card:   $chip_device
  the customer swipes after a minute: $slow_device
ID TECH Augusta simulator (swipes its card when armed) on the HID socket folder $demo/hid; its
transcript is $demo/augusta-sim-transcript.txt. A POS request names it as:
v_device=USB:AUG0000001 v_devicetype=idtech_augusta
Configuration: $ini
A terminal stays reserved for about 2 s after a reply while the service lets go of it: a request in
that time is answered DEVICE_INUSE; send it again.

Try, in another terminal, from any folder (paste the first line in every terminal you use: it sets P):
  P="python3 $pos_client --port $port --no-timeout"
  \$P v_action=ping
  \$P v_action=devicetypes
  \$P v_action=deviceinfo username=demo:clerk password=demo $device
  # the same sale again:
  \$P v_action=txnrequest username=demo:clerk password=demo action=sale amount=12.34 $device
  # a chip card approved online:
  \$P v_action=txnrequest username=demo:clerk password=demo action=sale amount=7.50 $chip_device
  # keyed entry on the terminal:
  \$P v_action=txnrequest username=demo:clerk password=demo action=sale amount=5.00 v_flags=key $device
  # cancel a sale while the terminal waits for the card: start it on the terminal whose customer
  # takes a minute to swipe, and within that minute send the cancel from a second terminal window:
  \$P v_action=txnrequest v_id=demo1 username=demo:clerk password=demo action=sale amount=1.00 $slow_device
  \$P v_action=cancel v_id=demo1 username=demo:clerk password=demo
  # a quick sale: the card is read first (txnstart); while the POS works out the total the
  # terminal's pole display shows a message; then the amount, which the customer confirms:
  \$P v_action=txnstart v_id=quick1 username=demo:clerk password=demo action=sale $device
  \$P v_action=devicepolemsg v_id=quick1 username=demo:clerk password=demo "v_message=TOTAL 9.99"
  \$P v_action=txnfinish v_id=quick1 username=demo:clerk password=demo amount=9.99
  # settle: the payment server's open batches (CSV), then settle the one it lists (batch 1 of
  # sub clerk until it is settled; the next sale opens batch 2):
  \$P v_action=passthrough username=demo:clerk password=demo action=admin admin=bt
  \$P v_action=passthrough username=demo:clerk password=demo action=settle batch=1 sub=clerk
  # load the terminal's EMV configuration again:
  \$P v_action=deviceload v_forceload=full username=demo:clerk password=demo $device
  # the Augusta reader:
  \$P v_action=deviceinfo username=demo:clerk password=demo v_device=USB:AUG0000001 v_devicetype=idtech_augusta

The tester's window, against this service and the first terminal (a Sale, then Send!):
  SSL_CERT_FILE=$trevala_ca $bin/VantrelTester --location 127.0.0.1:$port \\
    --connectivity IP --path 127.0.0.1:$rba_port --type ingenico_rba \\
    --tadmin-username $tadmin_user --tadmin-password $tadmin_password --tadmin-location 127.0.0.1:$trevala_port --tadmin-loglevel $tadmin_level \\
    --logdir $tester_logs
(SSL_CERT_FILE makes the tester trust the demo payment server, whose log it pulls around each transaction;
each request's log set, that log as <n>_tvl.txt, is kept in $tester_logs.)
How a POS talks to the service: $root/docs/pos-integration.md.

Ctrl-C stops them all.
MSG
wait "$service_pid" || true
stop_helpers
