#!/usr/bin/env python3
"""Process and socket helpers for bench/run.sh (standard library only).

  benchtool.py ports N
      N free TCP ports on 127.0.0.1, one per line.
  benchtool.py images DIR
      The DMS stand-in's page images: DIR/doc-1.png (20 KB) and
      DIR/doc-2.png (300 KB), a PNG signature followed by random bytes.
  benchtool.py launch --pidfile F --log F --url URL [--timeout S] -- CMD...
      Starts CMD in a process group of its own (stdout and stderr to the
      log), asks URL on a new connection every millisecond until it
      answers 200, prints "start_ms=<time from exec to that answer>" and
      leaves CMD running. When CMD is not served in time, the whole group
      (nginx: master and workers) is killed.
  benchtool.py inline PAGE IMAGE
      Exits 0 when the HTML file PAGE carries IMAGE as its inline page image
      (a data URL with the sniffed type PNG), else 1.
  benchtool.py idle --port P --count N --path PATH --ready F
      Opens N keep-alive connections to 127.0.0.1:P, sends one complete
      request on each and reads its answer, writes "ready <N>" to F and
      holds the connections open until it gets SIGTERM.
"""

import argparse
import base64
import os
import random
import resource
import signal
import socket
import subprocess
import sys
import time


def free_ports(count):
    sockets, ports = [], []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
        ports.append(s.getsockname()[1])
    for s in sockets:
        s.close()
    return ports


def write_images(directory):
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(20240601)  # the same bytes in every run
    signature = b"\x89PNG\r\n\x1a\n"
    for name, size in (("doc-1.png", 20 * 1024), ("doc-2.png", 300 * 1024)):
        body = signature + rng.randbytes(size - len(signature))
        with open(os.path.join(directory, name), "wb") as f:
            f.write(body)


def read_answer(sock, buffered=b""):
    """Reads one HTTP answer; returns (status, rest of the buffer)."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the answer's header")
        data += chunk
    head, _, data = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    if fields.get("transfer-encoding", "").lower() == "chunked":
        return status, read_chunked(sock, data)
    length = int(fields.get("content-length", "0"))
    while len(data) < length:
        chunk = sock.recv(max(65536, length - len(data)))
        if not chunk:
            raise ConnectionError("connection closed inside the answer's body")
        data += chunk
    return status, data[length:]


def read_chunked(sock, data):
    while True:
        while b"\r\n" not in data:
            data += recv_some(sock)
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        while len(data) < size + 2:
            data += recv_some(sock)
        data = data[size + 2:]
        if size == 0:
            return data


def recv_some(sock):
    chunk = sock.recv(65536)
    if not chunk:
        raise ConnectionError("connection closed inside a chunked body")
    return chunk


def request_bytes(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def ask_once(port, path, timeout):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request_bytes(path))
        status, _ = read_answer(sock)
        return status


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def launch(args):
    host_port, _, path = args.url.removeprefix("http://").partition("/")
    port = int(host_port.rpartition(":")[2])
    path = "/" + path
    log = open(args.log, "ab")
    started = time.monotonic()
    # A group of its own, so that run.sh can stop the command with every
    # process it started (nginx's workers outlive a killed master).
    child = subprocess.Popen(args.command, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                             start_new_session=True)
    with open(args.pidfile, "w") as f:
        f.write(f"{child.pid}\n")
    deadline = started + args.timeout
    last_error = "no answer"
    while time.monotonic() < deadline:
        if child.poll() is not None:
            kill_group(child.pid)
            print(f"launch: {args.command[0]} ended with status {child.returncode}", file=sys.stderr)
            return 1
        try:
            status = ask_once(port, path, timeout=max(0.1, deadline - time.monotonic()))
            if status == 200:
                print(f"start_ms={(time.monotonic() - started) * 1000:.1f}")
                return 0
            last_error = f"status {status}"
        except OSError as e:
            last_error = str(e)
        time.sleep(0.001)
    kill_group(child.pid)
    child.wait()
    print(f"launch: {args.url} not served within {args.timeout} s: {last_error}", file=sys.stderr)
    return 1


def hold_idle(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    connections = []
    request = request_bytes(args.path)
    for i in range(args.count):
        sock = socket.create_connection(("127.0.0.1", args.port), timeout=30)
        sock.sendall(request)
        status, rest = read_answer(sock)
        if status != 200 or rest:
            print(f"idle: connection {i + 1}: status {status}", file=sys.stderr)
            return 1
        connections.append(sock)
    with open(args.ready, "w") as f:
        f.write(f"ready {len(connections)}\n")
    while not stop:
        signal.pause()
    for sock in connections:
        sock.close()
    return 0


def page_carries(page_path, image_path):
    with open(page_path, "rb") as f:
        page = f.read()
    with open(image_path, "rb") as f:
        image = f.read()
    return b'src="data:image/png;base64, ' + base64.b64encode(image) + b'"' in page


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = parser.add_subparsers(dest="command_name", required=True)
    p = sub.add_parser("ports")
    p.add_argument("count", type=int)
    p = sub.add_parser("images")
    p.add_argument("directory")
    p = sub.add_parser("launch")
    p.add_argument("--pidfile", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--url", required=True)
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("command", nargs="+")
    p = sub.add_parser("inline")
    p.add_argument("page")
    p.add_argument("image")
    p = sub.add_parser("idle")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--path", required=True)
    p.add_argument("--ready", required=True)
    args = parser.parse_args()

    if args.command_name == "ports":
        print("\n".join(str(p) for p in free_ports(args.count)))
        return 0
    if args.command_name == "images":
        write_images(args.directory)
        return 0
    if args.command_name == "inline":
        return 0 if page_carries(args.page, args.image) else 1
    if args.command_name == "launch":
        return launch(args)
    return hold_idle(args)


if __name__ == "__main__":
    sys.exit(main())
