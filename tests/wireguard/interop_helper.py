#!/usr/bin/env python3
"""Small network probes for the interop test, run inside a namespace.

  ping ADDR [TRIES]          ICMP echo (IPv4 or IPv6) over a raw socket;
                             exit 0 on the first reply.
  tcp-serve ADDR PORT        accept one connection, read to the end, answer
                             with the SHA-256 of what came.
  tcp-send ADDR PORT BYTES   send BYTES random bytes, check the digest.
Every wait is bounded.
"""
import hashlib
import os
import select
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def ping(addr, tries):
    v6 = ":" in addr
    if v6:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.getprotobyname("ipv6-icmp"))
        echo_type, reply_type = 128, 129
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.getprotobyname("icmp"))
        echo_type, reply_type = 8, 0
    ident = os.getpid() & 0xFFFF
    for seq in range(1, tries + 1):
        payload = b"irvo-interop" + bytes([seq])
        header = struct.pack("!BBHHH", echo_type, 0, 0, ident, seq)
        csum = 0 if v6 else checksum(header + payload)  # the kernel fills it for ICMPv6
        packet = struct.pack("!BBHHH", echo_type, 0, csum, ident, seq) + payload
        sock.sendto(packet, (addr, 0))
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            ready, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            data, _ = sock.recvfrom(2048)
            icmp = data if v6 else data[(data[0] & 0x0F) * 4:]
            if len(icmp) >= 8:
                t, _, _, rid, rseq = struct.unpack("!BBHHH", icmp[:8])
                if t == reply_type and rid == ident and rseq == seq:
                    print("reply from %s seq=%d" % (addr, seq))
                    return 0
    print("no reply from %s after %d tries" % (addr, tries))
    return 1


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def tcp_serve(addr, port):
    srv = socket.socket(family(addr), socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(1)
    srv.settimeout(30)
    conn, _ = srv.accept()
    conn.settimeout(30)
    h = hashlib.sha256()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        h.update(chunk)
    conn.sendall(h.hexdigest().encode())
    conn.close()
    return 0


def tcp_send(addr, port, size):
    data = os.urandom(size)
    deadline = time.monotonic() + 10
    while True:
        try:
            conn = socket.create_connection((addr, port), timeout=5)
            break
        except OSError:
            if time.monotonic() > deadline:
                print("cannot connect to %s:%d" % (addr, port))
                return 1
            time.sleep(0.2)
    conn.settimeout(30)
    conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        chunk = conn.recv(256)
        if not chunk:
            break
        got += chunk
    if got.decode() != hashlib.sha256(data).hexdigest():
        print("digest mismatch")
        return 1
    print("sent %d bytes to %s:%d intact" % (size, addr, port))
    return 0


def main(argv):
    if argv[1] == "ping":
        return ping(argv[2], int(argv[3]) if len(argv) > 3 else 5)
    if argv[1] == "tcp-serve":
        return tcp_serve(argv[2], int(argv[3]))
    if argv[1] == "tcp-send":
        return tcp_send(argv[2], int(argv[3]), int(argv[4]))
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
