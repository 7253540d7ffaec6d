#!/usr/bin/env python3
"""One sample of what inventory requests cost the engine, against a freshly started agent:
WARMUP plain requests in parallel (they put connections in the agent's engine connection pool;
the agent answers 2 at a time, so the first extended request still dials most of its own), then
on one HTTPS keep-alive connection an extended request (the first after start: nothing of the
engine is known yet), a second one (a snapshot hit) and a plain one; then, after waiting
SNAPSHOT_WAIT seconds (15.5: the container snapshot's 15 s), an extended request of the running
agent whose snapshot expired (a miss). Around each of those four the CPU clock ticks (utime+stime+cutime+cstime from /proc/PID/stat) of each
group of engine processes are read, the second time once the first process of the first group
is idle again. Prints one line per measured request:

    KIND SECONDS TICKS_GROUP1 TICKS_GROUP2 ...

A group is a comma-separated list of pids ("cPID": only what PID's reaped children spent); a
pid gone at either reading counts nothing.

    engine_cost.py PORT TOKEN WARMUP GROUP...
"""
import http.client
import os
import ssl
import sys
import threading
import time


def ticks(pid):
    # "cPID": only the children it reaped (cutime+cstime)
    first = 13 if pid.startswith("c") else 11
    try:
        with open("/proc/%s/stat" % pid.lstrip("c")) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return sum(int(x) for x in fields[first:15])


def read_groups(groups):
    return [{p: ticks(p) for p in g} for g in groups]


def children(pid):
    out = []
    try:
        for task in os.listdir("/proc/%s/task" % pid):
            with open("/proc/%s/task/%s/children" % (pid, task)) as f:
                out += f.read().split()
    except OSError:
        pass
    return out


def settle(pid, quiet=0.3, limit=10.0):
    """Waits until PID and its live children spend nothing for QUIET seconds (LIMIT at most):
    the agent gives up on a slow engine call after its time limit, and the engine's work for it
    goes on; it counts in the request that caused it, not in the next one."""
    def busy():
        return sum(t or 0 for t in [ticks(pid)] + [ticks(c) for c in children(pid)])
    end = time.monotonic() + limit
    last = busy()
    while time.monotonic() < end:
        time.sleep(quiet)
        now = busy()
        if now == last:
            return
        last = now


def spent(before, after):
    out = []
    for b, a in zip(before, after):
        out.append(sum(a[p] - b[p] for p in b if b[p] is not None and a.get(p) is not None))
    return out


def connect(port):
    return http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                       context=ssl._create_unverified_context())


def get(conn, token, target):
    """Seconds of the answer; a 503 (the agent answers two inventories at a time, and a slot
    is given back just after the answer's last byte) is asked again, costing the engine nothing."""
    for _ in range(50):
        start = time.perf_counter()
        conn.request("GET", target, headers={"Authorization": "Bearer " + token})
        answer = conn.getresponse()
        answer.read()
        wall = time.perf_counter() - start
        if answer.status == 200:
            return wall
        if answer.status != 503:
            break
        time.sleep(0.02)
    sys.exit("%s: status %d" % (target, answer.status))


def main():
    port, token, warmup = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    groups = [[p for p in g.split(",") if p] for g in sys.argv[4:]]

    errors = []

    def warm():
        try:
            c = connect(port)
            get(c, token, "/v1/inventory")
            c.close()
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=warm) for _ in range(warmup)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("warm-up failed: %s" % errors[0])

    conn = connect(port)
    get(conn, token, "/v1/inventory")  # the TLS handshake, outside the figures
    wait = float(os.environ.get("SNAPSHOT_WAIT", "15.5"))
    for kind, target in (("first", "/v1/inventory?system=1"), ("hit", "/v1/inventory?system=1"),
                         ("plain", "/v1/inventory"), ("miss", "/v1/inventory?system=1")):
        if kind == "miss":
            time.sleep(wait)
        before = read_groups(groups)
        wall = get(conn, token, target)
        settle(groups[0][0].lstrip("c"))
        after = read_groups(groups)
        print(kind, "%.6f" % wall, *spent(before, after), flush=True)


if __name__ == "__main__":
    main()
