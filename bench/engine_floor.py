#!/usr/bin/env python3
"""The engine's own floor for an extended inventory, over its unix socket: the container list,
then "/info" and "/version" asked at the same time on two keep-alive connections, as the agent
asks them. Prints the seconds of each of COUNT such patterns, one per line.

    engine_floor.py SOCKET COUNT
"""
import http.client
import socket
import sys
import threading
import time


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)


def get(conn, path):
    conn.request("GET", path)
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f"{path}: status {answer.status}")


def main():
    sock, count = sys.argv[1], int(sys.argv[2])
    first, second = UnixConnection(sock), UnixConnection(sock)
    # The second connection's request waits at this barrier until the first one's is due.
    start, done = threading.Barrier(2), threading.Barrier(2)
    stop = False

    def version_side():
        while True:
            start.wait()
            if stop:
                return
            get(second, "/version")
            done.wait()

    helper = threading.Thread(target=version_side)
    helper.start()
    get(first, "/containers/json?all=0")  # both connections open before timing
    get(second, "/version")
    for _ in range(count):
        t0 = time.perf_counter()
        get(first, "/containers/json?all=0")
        start.wait()
        get(first, "/info")
        done.wait()
        print(f"{time.perf_counter() - t0:.6f}")
    stop = True
    start.wait()
    helper.join()


if __name__ == "__main__":
    main()
