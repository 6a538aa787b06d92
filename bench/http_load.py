#!/usr/bin/env python3
"""The HTTP layer of tolv-memory-service under many connections at once.

  http_load.py SERVICE_BINARY [--idle 1000] [--slow 200] [--seconds 10]

Starts the service on a free loopback port with a fresh database, opens IDLE keep-alive
connections (each has made one request) and SLOW connections that send their headers one byte
a second, all at once; meanwhile one new client makes remember calls one after another. Prints
the calls' p50/p99/max latency, when the slow connections were cut off (the header time is 10 s),
whether the idle ones are still served, and the service's peak resident memory.
"""
import argparse
import json
import os
import resource
import select
import socket
import subprocess
import sys
import tempfile
import time


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def read_answer(sock, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        body += chunk
    return int(head[9:12])


def remember(n):
    body = json.dumps({"server": "dunmere-agent", "tool": "tolv_remember",
                       "arguments": {"content": "Load note %d\n\nKept under load." % n, "type": "observation",
                                     "tags": ["source:memory"], "confidence": 0.8}})
    return ("POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n%s" % (len(body), body)).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--slow", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="tolv-http-load-")
    service = subprocess.Popen([args.binary, "--listen", "127.0.0.1:0", "--db", os.path.join(work, "m.db"),
                                "--no-key"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        port = int(service.stdout.readline().decode().rsplit(":", 1)[1])
        idle = []
        for _ in range(args.idle):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /api/v1/mcp/memories?limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            idle.append(s)
        for s in idle:
            assert read_answer(s) == 200
        slow_head = b"POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 64 + b"\r\n\r\n"
        slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(args.slow)]
        cut = {}
        began = time.monotonic()
        next_byte = began
        at = 0
        worker = socket.create_connection(("127.0.0.1", port))
        worker.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        latencies = []
        peak = 0
        n = 0
        while time.monotonic() - began < args.seconds:
            now = time.monotonic()
            if now >= next_byte and at < len(slow_head):
                for i, s in enumerate(slow):
                    if i not in cut:
                        try:
                            s.send(slow_head[at:at + 1])
                        except OSError:
                            cut[i] = now - began
                at += 1
                next_byte += 1.0
                peak = max(peak, rss_kib(service.pid))
            # closed slow connections show as readable with nothing to read
            poller = select.poll()
            for i, s in enumerate(slow):
                if i not in cut:
                    poller.register(s, select.POLLIN)
            by_fd = {s.fileno(): s for s in slow}
            for fd, _ in poller.poll(0):
                s = by_fd[fd]
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data or b"408" in data:
                    cut[slow.index(s)] = time.monotonic() - began
            sent = time.monotonic()
            worker.sendall(remember(n))
            status = read_answer(worker)
            latencies.append((time.monotonic() - sent) * 1000)
            if status != 200:
                print("remember %d answered %s" % (n, status), file=sys.stderr)
                return 1
            n += 1
        latencies.sort()
        pick = lambda p: latencies[min(len(latencies) - 1, int(p * (len(latencies) - 1) + 0.5))]
        still = 0
        for s in idle[::50]:
            s.sendall(b"GET /api/v1/mcp/memories?limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            still += read_answer(s) == 200
        cuts = sorted(cut.values())
        print("remember calls under %d idle + %d slow connections: %d in %.0f s, p50 %.2f ms, p99 %.2f ms, max %.2f ms"
              % (args.idle, args.slow, n, args.seconds, pick(0.5), pick(0.99), latencies[-1]))
        if cuts:
            print("slow connections cut off: %d of %d, between %.1f s and %.1f s" % (len(cuts), args.slow, cuts[0], cuts[-1]))
        else:
            print("slow connections cut off: none within %.0f s" % args.seconds)
        print("idle connections still served: %d of %d sampled" % (still, len(idle[::50])))
        print("service resident memory: peak sampled %d KiB, high-water mark %d KiB"
              % (peak, rss_kib(service.pid, "VmHWM")))
        return 0
    finally:
        service.terminate()
        service.wait()


if __name__ == "__main__":
    sys.exit(main())
