#!/usr/bin/env python3
"""Drives the operator listener of a running tolvane-monitor from outside, with raw sockets, as a
careful user and an attacker on the same machine would. Each command prints one JSON object per
line; tests/http/listener_binary_test.cpp starts it and judges what it saw.

  listener_probe.py framing PORT ADMIN_TOKEN VIEWER_TOKEN
  listener_probe.py expect PORT ADMIN_TOKEN VIEWER_TOKEN
  listener_probe.py timeouts PORT
  listener_probe.py flood PORT VIEWER_TOKEN COUNT
  listener_probe.py hold PORT
"""

import json
import re
import resource
import select
import socket
import sys
import time

DATE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"\d{4} \d\d:\d\d:\d\d GMT$")


def emit(**fields):
    print(json.dumps(fields), flush=True)


def connect(port, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    return s


class Reader:
    """Reads answers off one connection: a head, then a body by its Content-Length."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.ended = None  # "eof" or "reset" once the server closed

    def fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or self.ended:
            return False
        # poll rather than select: descriptors of a flood go beyond select's 1024.
        poller = select.poll()
        poller.register(self.sock, select.POLLIN)
        if not poller.poll(left * 1000):
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            self.ended = "reset"
            return False
        if not chunk:
            self.ended = "eof"
            return False
        self.data += chunk
        return True

    def answer(self, timeout=5.0):
        """The next answer as a dict, or None when none came."""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.data:
            if not self.fill(deadline):
                return None
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip().lower(), value.strip()))
        values = dict(headers)
        length = int(values.get("content-length", "0"))
        while len(self.data) < length:
            if not self.fill(deadline):
                break
        body, self.data = self.data[:length], self.data[length:]
        return {
            "version": parts[0],
            "status": int(parts[1]),
            "date": DATE.match(values.get("date", "")) is not None,
            "dates": sum(1 for n, _ in headers if n == "date"),
            "content_type": values.get("content-type"),
            "body": body.decode("utf-8", "replace"),
        }

    def then(self, timeout=0.7):
        """What follows an answer: "closed", "open", or "more" when further bytes came."""
        deadline = time.monotonic() + timeout
        while not self.data and self.fill(deadline):
            pass
        if self.data:
            return "more"
        return "closed" if self.ended else "open"


def request(method, target, host, headers=(), version="HTTP/1.1", body=b""):
    lines = [f"{method} {target} {version}"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def exchange(port, raw, timeout=5.0):
    sock = connect(port)
    try:
        sock.sendall(raw)
        reader = Reader(sock)
        answer = reader.answer(timeout)
        then = reader.then() if answer is not None else ("closed" if reader.ended else "open")
        return answer, then
    finally:
        sock.close()


def framing(port, admin, viewer):
    host = f"127.0.0.1:{port}"
    admin_auth = f"Authorization: Bearer {admin}"
    viewer_auth = f"Authorization: Bearer {viewer}"
    smuggled = request("GET", "/api/v1/config", host, [admin_auth])
    cases = {
        # Transfer-Encoding other than exactly "chunked": the body would run as a request.
        "te_xchunked": request("POST", "/api/v1/logger", host,
                               [viewer_auth, "Transfer-Encoding: xchunked"]) + smuggled,
        "te_identity": request("POST", "/api/v1/logger", host,
                               [viewer_auth, "Transfer-Encoding: identity"]) + smuggled,
        "te_chunked_identity": request("POST", "/api/v1/logger", host,
                                       [viewer_auth, "Transfer-Encoding: chunked, identity"])
                               + smuggled,
        "te_gzip_chunked": request("POST", "/api/v1/logger", host,
                                   [admin_auth, "Transfer-Encoding: gzip, chunked"])
                           + b"0\r\n\r\n" + smuggled,
        "te_twice": request("POST", "/api/v1/logger", host,
                            [admin_auth, "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"])
                    + b"0\r\n\r\n",
        "te_and_length": request("POST", "/api/v1/logger", host,
                                 [admin_auth, "Transfer-Encoding: chunked", "Content-Length: 5"])
                         + b"0\r\n\r\n",
        "te_http10": request("POST", "/api/v1/logger", host,
                             [admin_auth, "Transfer-Encoding: chunked"], "HTTP/1.0") + b"0\r\n\r\n",
        "te_chunked": request("POST", "/api/v1/logger", host,
                              [admin_auth, "Transfer-Encoding: Chunked"]) + b"0\r\n\r\n",
        # Identity and framing headers that must appear once.
        "two_lengths": request("POST", "/api/v1/logger", host,
                               [admin_auth, "Content-Length: 0", "Content-Length: 0"]),
        "no_host": request("GET", "/api/v1/access", None),
        "no_host_http10": request("GET", "/api/v1/access", None, version="HTTP/1.0"),
        "two_hosts": request("GET", "/api/v1/access", host, [f"Host: {host}"]),
        "two_authorizations": request("GET", "/api/v1/session", host, [viewer_auth, admin_auth]),
        "two_origins": request("GET", "/api/v1/access", host,
                               [f"Origin: http://{host}", "Origin: http://elsewhere.example"]),
        "host_with_user": request("GET", "/api/v1/session", f"user@{host}", [admin_auth]),
        "host_plain": request("GET", "/api/v1/session", host, [admin_auth]),
        # Versions.
        "http11": request("GET", "/api/v1/access", host),
        "http12": request("GET", "/api/v1/access", host, version="HTTP/1.2"),
        "http19": request("GET", "/api/v1/access", host, version="HTTP/1.9"),
        "http20": request("GET", "/api/v1/access", host, version="HTTP/2.0"),
        "http09": request("GET", "/api/v1/access", host, version="HTTP/0.9"),
        "http30": request("GET", "/api/v1/access", host, version="HTTP/3.0"),
        # The time budget: a body that never completes.
        "half_body": request("POST", "/api/v1/logger", host,
                             [admin_auth, "Content-Length: 100"], body=b"{\"a\":"),
        # A handler that sets no date of its own and one refused by a guard.
        "refused": request("GET", "/api/v1/config", host, [viewer_auth]),
    }
    for name, raw in cases.items():
        answer, then = exchange(port, raw)
        emit(case=name, answer=answer, then=then)


def expect(port, admin, viewer):
    host = f"127.0.0.1:{port}"
    cases = {
        "no_token": ("POST", "/api/v1/logger", []),
        "viewer_write": ("POST", "/api/v1/logger", [f"Authorization: Bearer {viewer}"]),
        "viewer_admin_route": ("GET", "/api/v1/config", [f"Authorization: Bearer {viewer}"]),
        "foreign_origin": ("POST", "/api/v1/logger",
                           [f"Authorization: Bearer {admin}", "Origin: http://elsewhere.example"]),
        "admin": ("POST", "/api/v1/logger", [f"Authorization: Bearer {admin}"]),
    }
    body = b"{\"enabled\":true}"
    for name, (method, target, headers) in cases.items():
        sock = connect(port)
        reader = Reader(sock)
        sock.sendall(request(method, target, host,
                             headers + ["Expect: 100-continue", f"Content-Length: {len(body)}",
                                        "Content-Type: application/json"]))
        first = reader.answer(5.0)
        final = first
        body_sent = False
        if first is not None and first["status"] == 100:
            sock.sendall(body)
            body_sent = True
            final = reader.answer(5.0)
        emit(case=name, first=None if first is None else first["status"],
             final=final, body_sent=body_sent)
        sock.close()


def timeouts(port):
    host = f"127.0.0.1:{port}"
    start = time.monotonic()
    silent = connect(port)
    half = connect(port)
    half.sendall(f"GET /api/v1/access HTTP/1.1\r\nHost: {host}\r\n".encode())
    idle = connect(port)
    idle.sendall(request("GET", "/api/v1/access", host))
    idle_reader = Reader(idle)
    idle_answer = idle_reader.answer(5.0)
    # A client that asks for much more than the socket buffers hold and never reads.
    stalled = connect(port, receive_buffer=4096)
    count = 3000
    stalled.sendall(request("GET", "/assets/control-only.js", host) * count)

    watched = {"silent": Reader(silent), "half_header": Reader(half), "idle": idle_reader}
    seen = {name: None for name in watched}
    stalled_result = None
    while time.monotonic() - start < 80:
        for name, reader in watched.items():
            if seen[name] is None:
                before = len(reader.data)
                reader.fill(time.monotonic() + 0.05)
                if reader.ended:
                    seen[name] = {"after": round(time.monotonic() - start, 1),
                                  "bytes": len(reader.data) - (0 if name != "idle" else before),
                                  "how": reader.ended}
        if stalled_result is None and time.monotonic() - start > 40:
            # Long past the write stall limit: read what is there; a connection the server gave
            # up on ends before every answer arrived.
            reader = Reader(stalled)
            answers = 0
            while reader.answer(3.0) is not None:
                answers += 1
            stalled_result = {"answers": answers, "of": count, "ended": reader.ended}
        if stalled_result is not None and all(seen.values()):
            break
        time.sleep(0.2)
    emit(idle_answer=None if idle_answer is None else idle_answer["status"],
         closed=seen, stalled=stalled_result)


def flood(port, viewer, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(20)
        s.connect(("127.0.0.1", port))
        held.append(s)
    host = f"127.0.0.1:{port}"
    started = time.monotonic()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(20)
    status = None
    try:
        sock.connect(("127.0.0.1", port))
        sock.sendall(request("GET", "/api/v1/state", host, [f"Authorization: Bearer {viewer}"]))
        answer = Reader(sock).answer(20.0)
        status = None if answer is None else answer["status"]
    except OSError as error:
        status = str(error)
    elapsed_ms = round((time.monotonic() - started) * 1000, 1)
    poller = select.poll()
    by_fd = {s.fileno(): s for s in held}
    for s in held:
        poller.register(s, select.POLLIN)
    given_way = 0
    for fd, _ in poller.poll(500):
        try:
            if by_fd[fd].recv(1) == b"":
                given_way += 1
        except OSError:
            given_way += 1
    emit(status=status, elapsed_ms=elapsed_ms, idle=count, given_way=given_way)


def hold(port):
    """Clients that would keep a stop waiting: one never reads, one sends half a body, one stays
    silent, one idles after a request. Prints "ready" and keeps them until it is ended."""
    host = f"127.0.0.1:{port}"
    stalled = connect(port, receive_buffer=4096)
    stalled.sendall(request("GET", "/assets/control-only.js", host) * 3000)
    half = connect(port)
    half.sendall(request("POST", "/api/v1/logger", host, ["Content-Length: 16000"], body=b"x" * 4000))
    silent = connect(port)
    idle = connect(port)
    idle.sendall(request("GET", "/api/v1/access", host))
    Reader(idle).answer(5.0)
    time.sleep(0.5)
    emit(ready=True)
    time.sleep(120)


def main():
    command, port = sys.argv[1], int(sys.argv[2])
    if command == "framing":
        framing(port, sys.argv[3], sys.argv[4])
    elif command == "expect":
        expect(port, sys.argv[3], sys.argv[4])
    elif command == "timeouts":
        timeouts(port)
    elif command == "flood":
        flood(port, sys.argv[3], int(sys.argv[4]))
    elif command == "hold":
        hold(port)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
