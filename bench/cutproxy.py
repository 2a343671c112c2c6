#!/usr/bin/env python3
"""Loopback TCP proxy that cuts each connection after a fixed number of bytes.

  cutproxy.py --target-port P [--cut-mb 10] [--listen-port 0] [--log FILE]

Forwards every connection to 127.0.0.1:P. Once a connection has passed --cut-mb
megabytes (10**6 bytes) from the server to the client, it forwards exactly up to
that mark and then resets both sides (RST, as a dropped link looks to the client).
--cut-mb 0 never cuts: the same path, undisturbed. Appends one line per cut to
--log. Prints the port it listens on, then serves until killed. Standard library
only; listens and connects on 127.0.0.1 only.
"""

import argparse
import array
import fcntl
import socket
import struct
import sys
import threading
import time

CHUNK = 64 * 1024
SIOCOUTQ = 0x5411  # Linux: bytes in a socket's send queue not yet acknowledged


def drain(sock, limit_s=5.0):
    """Waits until the peer's kernel has acknowledged everything sent on sock.

    A reset discards what is still queued on our side, so without this the client
    would lose up to a send buffer (megabytes on loopback) short of the mark. What
    the client's kernel has acknowledged stays readable to it after the reset."""
    deadline = time.monotonic() + limit_s
    queued = array.array("i", [0])
    while time.monotonic() < deadline:
        try:
            fcntl.ioctl(sock.fileno(), SIOCOUTQ, queued)
        except OSError:
            return
        if queued[0] == 0:
            return
        time.sleep(0.0002)


def reset(sock):
    try:
        # Linger 0: close sends RST instead of FIN.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.shutdown(socket.SHUT_RD)  # wakes the other direction's reader, sends nothing
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


class Link:
    def __init__(self, client, server, limit, on_cut):
        self.client, self.server, self.limit, self.on_cut = client, server, limit, on_cut
        self.lock = threading.Lock()
        self.closed = False

    def close(self, cut):
        with self.lock:
            if self.closed:
                return
            self.closed = True
        if cut:
            reset(self.client)
            reset(self.server)
            self.on_cut()
        else:
            for s in (self.client, self.server):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def upstream(self):
        try:
            while True:
                data = self.client.recv(CHUNK)
                if not data:
                    break
                self.server.sendall(data)
        except OSError:
            pass
        self.close(False)

    def downstream(self):
        passed = 0
        try:
            while True:
                data = self.server.recv(CHUNK)
                if not data:
                    break
                if self.limit and passed + len(data) >= self.limit:
                    self.client.sendall(data[: self.limit - passed])
                    drain(self.client)
                    self.close(True)
                    return
                self.client.sendall(data)
                passed += len(data)
        except OSError:
            pass
        self.close(False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target-port", type=int, required=True)
    ap.add_argument("--listen-port", type=int, default=0)
    ap.add_argument("--cut-mb", type=float, default=10)
    ap.add_argument("--log")
    args = ap.parse_args()
    limit = int(args.cut_mb * 1_000_000)

    log_lock = threading.Lock()
    cuts = [0]

    def on_cut():
        with log_lock:
            cuts[0] += 1
            if args.log:
                with open(args.log, "a") as f:
                    f.write(f"cut {cuts[0]} after {limit} bytes\n")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.listen_port))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        try:
            server = socket.create_connection(("127.0.0.1", args.target_port))
        except OSError:
            reset(client)
            continue
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        link = Link(client, server, limit, on_cut)
        threading.Thread(target=link.upstream, daemon=True).start()
        threading.Thread(target=link.downstream, daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
