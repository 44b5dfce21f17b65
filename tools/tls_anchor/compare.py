#!/usr/bin/env python3
"""Interleaved rounds of the POS port's figures: services (e.g. a build before and after a change)
against the anchor TLS echo (tls_echo), driven by tls_load; prints the median of each figure.

  compare.py --echo build-rel/bin/tls_echo --load build-rel/bin/tls_load \\
             --service before=/path/VantrelHeadless --service after=build-rel/bin/VantrelHeadless \\
             [--rounds 5] [--fake-trevala tools/fake_trevala/fake_trevala.py]

Figures per target: ping round trip on one connection with server and client on one core and on
two; 1000 connections pinging back to back on two cores (pings/s, p99); resident memory per idle
TLS connection and after ten rounds of 1000 connect/close. For services, with a fake payment
server: service CPU per pass-through (a sale, and an administrative request) against per ping.

The time a pass-through adds, on one core shared by the client, the service and the fake payment
server: a pass-through of action=echo (one exchange with the payment server, no password check)
through the service, against the request it makes sent straight to the payment server; their
difference is given in raw TLS round trips of the same sizes (the anchor echo answering the
pass-through's request with a reply of the pass-through's reply size), the median of each
round's ratio.
"""

import argparse
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../pos_client"))
sys.path.insert(0, os.path.join(HERE, "../../service/core/tests"))
import pos_client  # noqa: E402

PING = b"\x02" b"1" b"\x1c" b"v_action=ping\r\n" b"\x03"
USER = {"username": "u1:clerk", "password": "Pa55word"}
# A pass-through of one exchange: the server answers action=echo with the request's own keys.
ECHO_PASSTHROUGH = b"\x02" b"1" b"\x1c" b"v_action=passthrough\r\nusername=u1:clerk\r\npassword=Pa55word\r\n" \
    b"action=echo\r\n\x03"
# What the service sends the payment server for it: the user first, then the POS's keys without
# the service's own, the default time-out, and the transaction's group id and the version.
ECHO_TO_SERVER = b"\x02" b"1" b"\x1c" b"username=u1:clerk\r\npassword=Pa55word\r\naction=echo\r\ntimeout=30\r\n" \
    b"v_groupid=3447779937408948405\r\nv_version=8.4.1 BUILD 51439 (linux)\r\n\x03"
ECHO_RULE = {"name": "echo", "match": {"action": "echo"}, "echo": True}


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpu_ns(pid):
    """CPU time the process's threads have run, in nanoseconds: the first field of each thread's
    schedstat (the scheduler's own account, not the 10 ms clock ticks of /proc/<pid>/stat)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended between the listing and the read
    return total


class Target:
    def __init__(self, name, argv_fn, port):
        self.name, self.argv_fn, self.port = name, argv_fn, port
        self.proc = None

    def start(self, cpus, env=None):
        self.proc = subprocess.Popen(["taskset", "-c", cpus] + self.argv_fn(), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                time.sleep(0.2)
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not listen")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def load(args, port, cpus, *extra):
    out = subprocess.run(["taskset", "-c", cpus, args.load, "--port", str(port), *map(str, extra)],
                         capture_output=True, text=True, timeout=300).stdout.split()
    return {out[i]: float(out[i + 1]) for i in range(0, len(out) - 1, 2)} if out and out[0] == "pings" else out


def memory(args, target):
    """KiB per idle TLS connection (1000 held) and the growth after ten rounds of 1000 connect/close."""
    pid = target.proc.pid
    idle = rss_kib(pid)
    holder = subprocess.Popen([args.load, "--port", str(target.port), "--hold", "1000"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    time.sleep(0.5)
    held = rss_kib(pid)
    holder.stdin.close()
    holder.wait()
    subprocess.run([args.load, "--port", str(target.port), "--churn", "10", "--connections", "1000"],
                   capture_output=True, timeout=600)
    time.sleep(1.0)
    after = rss_kib(pid)
    return (held - idle) / 1000.0, after / max(idle, 1)


def round_trip(args, port, request, seconds):
    """p50 round trip in microseconds of `request` (a frame file) sent again and again on one
    connection, the client on core 0 beside the server."""
    return load(args, port, "0", "--connections", 1, "--seconds", seconds, "--request", request)["p50_us"]


def on_core(pid, cpus):
    """Moves every thread of a running process to `cpus`."""
    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True, capture_output=True)


def cpu_per_request(target, fields, count):
    """Service CPU in microseconds per request, over `count` requests sent one after another."""
    pid = target.proc.pid
    with pos_client.connect("127.0.0.1", target.port, timeout=30) as conn:
        for _ in range(20):
            conn.request(fields)  # warm: merchant information, the payment-server link, the allocator
        before = cpu_ns(pid)
        for _ in range(count):
            conn.request(fields)
        return (cpu_ns(pid) - before) / count / 1e3


def main():
    ap = argparse.ArgumentParser(
        description="The POS port's figures of each service against the anchor TLS echo server, in interleaved "
                    "rounds; prints the median of each figure. Use the programs of a release build "
                    "(scripts/build-rel.sh makes one in build-rel).")
    ap.add_argument("--echo", required=True, metavar="PROGRAM", help="the anchor TLS echo server (tls_echo)")
    ap.add_argument("--load", required=True, metavar="PROGRAM", help="the load generator (tls_load)")
    ap.add_argument("--service", action="append", default=[], metavar="NAME=PROGRAM",
                    help="a service program to measure under a name (VantrelHeadless of some build); repeatable")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of every figure (default 5)")
    ap.add_argument("--pings", type=int, default=5000, help="pings per CPU-per-request figure")
    ap.add_argument("--passthroughs", type=int, default=1000, help="pass-throughs per CPU-per-request figure")
    ap.add_argument("--only-cpu", action="store_true", help="only the CPU-per-request figures of the services")
    ap.add_argument("--only-passthrough", action="store_true",
                    help="only the time a pass-through adds, in raw TLS round trips")
    ap.add_argument("--fake-trevala", default=os.path.join(HERE, "../fake_trevala/fake_trevala.py"), metavar="SCRIPT",
                    help="the fake payment server of the pass-through figures")
    args = ap.parse_args()

    # The POS client of the CPU figures and the fake payment server share core 1, away from the
    # services on core 0, so that a service wakes either peer at the same cost.
    os.sched_setaffinity(0, {1})
    home = tempfile.mkdtemp(prefix="vt-compare-")
    fake = None
    try:
        # The fake payment server, for the pass-through figures.
        os.environ.setdefault("FAKE_TREVALA", args.fake_trevala)
        import dispatch_system_test as dst
        dst.FAKE_TREVALA = args.fake_trevala
        fake = dst.FakeServer()
        fake.set_rules([ECHO_RULE])

        targets = []
        for spec in args.service:
            name, path = spec.split("=", 1)
            port = pos_client.free_port()
            folder = os.path.join(home, name, "cfg", "Vantrel")
            os.makedirs(folder)
            with open(os.path.join(folder, "vantrel.ini"), "w") as f:
                f.write(f"[vantrel]\nport = {port}\n[trevala]\nhost = 127.0.0.1\nport = {fake.port}\n"
                        "ssl_cert_validate = none\n")
            env = dict(os.environ, HOME=os.path.join(home, name), XDG_CONFIG_HOME=os.path.join(home, name, "cfg"))
            t = Target(name, lambda p=path: [p], port)
            t.env = env
            targets.append(t)

        # The anchor answers with the service's reply size, under the service's certificate.
        first = targets[0]
        first.start("0-1", first.env)
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", first.port)), server_hostname="x") as s:
            s.sendall(PING)
            reply = b""
            while not reply.endswith(b"\x03"):
                reply += s.recv(4096)
        # The pass-through's reply size, for the raw round trip of the same sizes.
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", first.port)), server_hostname="x") as s:
            s.sendall(ECHO_PASSTHROUGH)
            passthrough_reply = b""
            while not passthrough_reply.endswith(b"\x03"):
                passthrough_reply += s.recv(4096)
        first.stop()
        frames = {}
        for name, data in (("passthrough", ECHO_PASSTHROUGH), ("to_server", ECHO_TO_SERVER)):
            frames[name] = os.path.join(home, name + ".frame")
            with open(frames[name], "wb") as f:
                f.write(data)
        cfg = os.path.join(home, first.name, "cfg", "Vantrel")
        echo_port = pos_client.free_port()
        echo = Target("echo", lambda: [args.echo, "--cert", os.path.join(cfg, "server.cert"), "--key",
                                       os.path.join(cfg, "server.key"), "--port", str(echo_port),
                                       "--reply-size", str(len(reply))], echo_port)
        echo.env = None
        targets.insert(0, echo)
        # The same echo program, answering with the pass-through's reply size.
        raw_port = pos_client.free_port()
        raw = Target("raw", lambda: [args.echo, "--cert", os.path.join(cfg, "server.cert"), "--key",
                                     os.path.join(cfg, "server.key"), "--port", str(raw_port),
                                     "--reply-size", str(len(passthrough_reply))], raw_port)
        print(f"reply size {len(reply)} bytes; pass-through {len(ECHO_PASSTHROUGH)} bytes, its reply "
              f"{len(passthrough_reply)} bytes", flush=True)

        results = {t.name: {} for t in targets}

        def note(t, key, value):
            results[t.name].setdefault(key, []).append(value)

        for r in range(args.rounds):
            for t in targets:
                if args.only_cpu and t.name == "echo":
                    continue
                if not args.only_cpu and not args.only_passthrough:
                    t.start("0", t.env)
                    note(t, "rtt 1 core p50 us",
                         load(args, t.port, "0", "--connections", 1, "--seconds", 2)["p50_us"])
                    t.stop()
                t.start("0", t.env)
                if not args.only_cpu and not args.only_passthrough:
                    note(t, "rtt 2 cores p50 us",
                         load(args, t.port, "1", "--connections", 1, "--seconds", 2)["p50_us"])
                    m = load(args, t.port, "1", "--connections", 1000, "--seconds", 3)
                    note(t, "1000 conns pings/s", m["per_s"])
                    note(t, "1000 conns p99 us", m["p99_us"])
                    per_conn, growth = memory(args, t)
                    note(t, "KiB per idle conn", per_conn)
                    note(t, "RSS after churn / idle", growth)
                if t.name == "echo" and not args.only_cpu:
                    raw.start("0")
                    note(t, "raw rtt same sizes us", round_trip(args, raw.port, frames["passthrough"], 2))
                    raw.stop()
                if t.name != "echo" and not args.only_cpu:
                    on_core(fake.proc.pid, "0")
                    try:
                        round_trip(args, t.port, frames["passthrough"], 0.5)  # the link to the server is up
                        note(t, "echo passthr. rtt us", round_trip(args, t.port, frames["passthrough"], 2))
                        note(t, "straight to server us", round_trip(args, fake.port, frames["to_server"], 2))
                    finally:
                        on_core(fake.proc.pid, "1")
                    added = results[t.name]["echo passthr. rtt us"][-1] - results[t.name]["straight to server us"][-1]
                    note(t, "passthr. adds us", added)
                    raw_rtt = results["echo"]["raw rtt same sizes us"][-1]
                    note(t, "passthr. adds / raw rtt", added / raw_rtt)
                if t.name != "echo" and not args.only_passthrough:
                    ping = cpu_per_request(t, {"v_action": "ping"}, args.pings)
                    # A payment action is checked with the payment server first (password), so it
                    # makes two exchanges with it; an administrative action makes one.
                    passthrough = cpu_per_request(
                        t, dict(USER, v_action="passthrough", action="sale", amount="1.00"), args.passthroughs)
                    admin = cpu_per_request(t, dict(USER, v_action="passthrough", action="admin"), args.passthroughs)
                    note(t, "CPU us per ping", ping)
                    note(t, "CPU us per passthrough", passthrough)
                    note(t, "CPU passthrough / ping", passthrough / ping)
                    note(t, "CPU us per admin passthr.", admin)
                    note(t, "CPU admin passthr. / ping", admin / ping)
                t.stop()
            print(f"round {r + 1} done", flush=True)

        keys = []
        for t in targets:
            keys += [k for k in results[t.name] if k not in keys]
        print("figure".ljust(26) + "".join(t.name.rjust(14) for t in targets))
        for k in keys:
            row = k.ljust(26)
            for t in targets:
                v = results[t.name].get(k)
                row += (f"{statistics.median(v):14.2f}" if v else " " * 14)
            print(row)
        # The machine's speed may change between rounds: each round's figure against the echo's
        # of the same round, then the median of those ratios.
        echo_results = results.get("echo", {})
        for k in keys:
            if k not in echo_results or not any(k in results[t.name] for t in targets[1:]):
                continue
            row = f"{k} / echo".ljust(26) + " " * 14
            for t in targets[1:]:
                pairs = zip(results[t.name].get(k, []), echo_results[k])
                ratios = [v / e for v, e in pairs if e]
                row += (f"{statistics.median(ratios):14.2f}" if ratios else " " * 14)
            print(row)
        # Every round's own figures: a ratio against the echo of the same round, and the
        # pass-through's figure in raw round trips, so that the spread shows beside the median.
        print("per round:")
        for k in keys:
            for t in targets[1:]:
                values = results[t.name].get(k)
                if not values:
                    continue
                if k in echo_results:
                    values = [v / e for v, e in zip(values, echo_results[k]) if e]
                    label = f"{k} / echo"
                elif "/" in k:
                    label = k
                else:
                    continue
                print(f"  {label.ljust(30)}{t.name.rjust(10)}  " + " ".join(f"{v:.2f}" for v in values))
    finally:
        if fake:
            fake.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
