#!/usr/bin/env python3
"""A whole sale through the system: VantrelHeadless, the RBA terminal simulator playing a swiped
credit card and the fake payment server, driven by the POS client on one connection. Prints the
wall time per sale (from the request to its reply) and the share of it the service spent on the
CPU (its user and system time from /proc); and the first sale on its own, which loads and reboots the terminal.

Skipped unless VT_RUN_BENCH=1. Environment as sale_system_test; SALES (default 10).
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests"))
sys.path.insert(0, os.path.join(HERE, "../../core/tests"))

if os.environ.get("VT_RUN_BENCH") != "1":
    sys.exit(77)

from dispatch_system_test import USER, FakeServer, Service  # noqa: E402
from flow_system_fixture import RbaSimulator  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    count = int(os.environ.get("SALES", "10"))
    # The customer is instant (card, removal and signature): what is left is the system's own time.
    sim = RbaSimulator("--model", "iSC250", "--version", "190000", "--swipe", "--card-delay", "0",
                       "--remove-delay", "0", "--signature-delay", "0")
    fake = FakeServer()
    service = Service(Service.ini_for(fake))
    try:
        service.start()
        conn = service.connect()
        request = dict(USER, **sim.device(), v_action="txnrequest", action="sale", amount="12.34")
        # The first sale loads the terminal, reboots it and fetches the merchant: shown on its own.
        start = time.monotonic()
        first = conn.request(request, timeout=120)
        first_wall = time.monotonic() - start
        if first.get("v_errorcode") != "SUCCESS":
            print(f"first sale failed: {first.fields}", file=sys.stderr)
            return 1
        walls, cpus = [], []
        while len(walls) < count:
            cpu = cpu_seconds(service.proc.pid)
            start = time.monotonic()
            reply = conn.request(request, timeout=120)
            if reply.get("v_errorcode") == "DEVICE_INUSE":  # the terminal of the sale before is still held
                time.sleep(0.05)
                continue
            if reply.get("v_errorcode") != "SUCCESS":
                print(f"sale failed: {reply.fields}", file=sys.stderr)
                return 1
            walls.append(time.monotonic() - start)
            cpus.append(cpu_seconds(service.proc.pid) - cpu)
        wall, cpu = statistics.mean(walls), statistics.mean(cpus)
        print(f"sales: {count}; wall per sale: {wall * 1000:.1f} ms (median {statistics.median(walls) * 1000:.1f} ms); "
              f"service CPU per sale: {cpu * 1000:.1f} ms ({100 * cpu / wall:.0f} % of the wall time); "
              f"first sale (terminal load and reboot): {first_wall * 1000:.0f} ms")
        return 0
    finally:
        service.stop()
        service.cleanup()
        fake.stop()
        sim.stop()


if __name__ == "__main__":
    sys.exit(main())
