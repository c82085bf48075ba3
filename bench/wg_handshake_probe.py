#!/usr/bin/env python3
"""Handshake probes for wg-side-by-side.sh, run inside the initiator's
namespace. Every wait and every loop is bounded.

  latency DEV TUNNEL_ADDR
      Sends one UDP datagram into the tunnel (no session yet) and watches
      DEV: prints the milliseconds from the send to the initiation leaving
      and to the first transport message leaving (the handshake complete
      on this side and the queued datagram sealed).
  flood DEV PEER_ADDR PORT PEER_PUBKEY_B64 COUNT SECONDS
      Sends up to COUNT handshake initiations with a valid mac1 and random
      contents to PEER_ADDR:PORT within SECONDS, and counts the cookie
      replies and other answers that come back. Each initiation costs the
      responder its mac checks and (unless it answers with a cookie) one
      X25519 before the message is found not to decrypt.
"""
import base64
import hashlib
import os
import select
import socket
import struct
import sys
import time

SO_TIMESTAMPNS = 35
ETH_P_ALL = 0x0003


def wg_type(frame):
    """The WireGuard message type of an outgoing IPv4/UDP Ethernet frame, or None."""
    if len(frame) < 14 + 20 + 8 + 4 or frame[12:14] != b"\x08\x00":
        return None
    ihl = (frame[14] & 0x0F) * 4
    if frame[14 + 9] != 17:
        return None
    payload = frame[14 + ihl + 8:]
    if len(payload) < 4 or payload[1:4] != b"\0\0\0":
        return None
    return payload[0]


def stamp(ancdata):
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", data[:16])
            return sec + nsec / 1e9
    return time.time()


def latency(dev, addr):
    sniff = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sniff.bind((dev, 0))
    sniff.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t0 = time.time()
    out.sendto(b"handshake-probe", (addr, 9))
    t_init = t_data = None
    deadline = time.monotonic() + 5.0
    while t_data is None and time.monotonic() < deadline:
        ready, _, _ = select.select([sniff], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        frame, anc, _, meta = sniff.recvmsg(2048, 256)
        if meta[2] != socket.PACKET_OUTGOING:
            continue
        t = wg_type(frame)
        if t == 1 and t_init is None:
            t_init = stamp(anc)
        elif t == 4 and t_init is not None:
            t_data = stamp(anc)
    if t_init is None or t_data is None:
        print("no complete handshake within 5 s")
        return 1
    print("%.3f %.3f" % ((t_init - t0) * 1e3, (t_data - t0) * 1e3))
    return 0


def flood(dev, addr, port, pub_b64, count, seconds):
    pub = base64.b64decode(pub_b64)
    mac1_key = hashlib.blake2s(b"mac1----" + pub).digest()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    sock.setblocking(False)
    sent = answers = cookies = 0
    start = time.monotonic()
    deadline = start + seconds
    while sent < count and time.monotonic() < deadline:
        body = struct.pack("<I", 1) + struct.pack("<I", sent) + os.urandom(32 + 48 + 28)
        mac1 = hashlib.blake2s(body, key=mac1_key, digest_size=16).digest()
        try:
            sock.sendto(body + mac1 + bytes(16), (addr, port))
            sent += 1
        except BlockingIOError:
            select.select([], [sock], [], 0.01)
        while True:
            try:
                data = sock.recv(256)
            except BlockingIOError:
                break
            answers += 1
            cookies += data[:1] == b"\x03"
        # Paced a little so the datagrams are not dropped before the daemon sees them.
        if sent % 64 == 0:
            time.sleep(0.001)
    elapsed = time.monotonic() - start
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        ready, _, _ = select.select([sock], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        data = sock.recv(256)
        answers += 1
        cookies += data[:1] == b"\x03"
    print("%d %.3f %d %d" % (sent, elapsed, answers, cookies))
    return 0


def main(argv):
    if len(argv) == 3 and argv[0] == "latency":
        return latency(argv[1], argv[2])
    if len(argv) == 7 and argv[0] == "flood":
        return flood(argv[1], argv[2], int(argv[3]), argv[4], int(argv[5]), float(argv[6]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
