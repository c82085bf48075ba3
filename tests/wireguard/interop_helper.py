#!/usr/bin/env python3
"""Small network probes for the interop test, run inside a namespace.

  ping ADDR [TRIES]          ICMP echo (IPv4 or IPv6) over a raw socket;
                             exit 0 on the first reply.
  tcp-serve ADDR PORT        accept one connection, read to the end, answer
                             with the SHA-256 of what came.
  tcp-send ADDR PORT BYTES   send BYTES random bytes, check the digest.
  iperf-bytes FILE BYTES TAIL
                             check an iperf3 -J report: exactly BYTES were
                             sent, and all but at most TAIL received (iperf3
                             stops counting when its end-of-test message
                             arrives, which may overtake the last bytes
                             still in the socket buffers).
  iperf-udp SERVER CLIENT RELAYSTATS
                             check the receiving side's iperf3 -J report of
                             a UDP run through the relay: datagrams came,
                             some out of order, and no more were lost than
                             the relay dropped.
  udp-watch IFACE SPORT DPORT TYPE SIZE COUNT SECONDS
                             count WireGuard messages of TYPE (and SIZE
                             bytes, 0: any) from UDP port SPORT to DPORT
                             on the wire of IFACE; exit 0 once COUNT came.
  relay LPORT TADDR TPORT DROP SWAP SECONDS STATS
                             a UDP relay on port LPORT towards TADDR:TPORT
                             that drops every DROP-th transport message
                             carrying a full-size packet (over 256 bytes:
                             small ones such as iperf3's set-up datagram
                             are spared) and swaps every SWAP-th with the
                             next, both ways; writes its counts to STATS.
  flood ADDR PORT PUBKEY BURST GAP_MS SECONDS STOPFILE
                             bursts of BURST handshake initiations with a
                             valid mac1 for PUBKEY (base64) and junk
                             inside, every GAP_MS, until STOPFILE exists;
                             64 datagrams per system call where the
                             system cuts them up.
Every wait is bounded.
"""
import base64
import ctypes
import errno
import json
import signal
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


def iperf_bytes(path, want, tail):
    with open(path) as f:
        report = json.load(f)
    if "error" in report:
        print("iperf3: %s" % report["error"])
        return 1
    end = report.get("end", {})
    sent = end.get("sum_sent", {}).get("bytes")
    received = end.get("sum_received", {}).get("bytes")
    print("iperf3 sent %s bytes, received %s; wanted %d, all but %d received" % (sent, received, want, tail))
    return 0 if sent == want and received is not None and want - tail <= received <= want else 1


def iperf_udp(server, client, stats):
    receiver = None
    for path in (server, client):
        with open(path) as f:
            report = json.load(f)
        if "error" in report:
            print("iperf3 (%s): %s" % (path, report["error"]))
            return 1
        for stream in report.get("end", {}).get("streams", []):
            udp = stream.get("udp", {})
            if udp.get("sender") is False:
                receiver = udp
    if receiver is None:
        print("no receiving side in the iperf3 reports")
        return 1
    with open(stats) as f:
        dropped = json.load(f)["dropped"]
    packets, lost, ooo = receiver["packets"], receiver["lost_packets"], receiver["out_of_order"]
    print("iperf3 received %d datagrams, %d lost, %d out of order; the relay dropped %d" % (packets, lost, ooo, dropped))
    return 0 if packets > 0 and ooo > 0 and lost <= dropped else 1


def wg_message(frame):
    """(sport, dport, payload) of a UDP datagram in an Ethernet frame, or None."""
    if len(frame) < 14:
        return None
    ethertype = struct.unpack("!H", frame[12:14])[0]
    ip = frame[14:]
    if ethertype == 0x0800 and len(ip) >= 20 and ip[9] == 17:
        udp = ip[(ip[0] & 0x0F) * 4:]
    elif ethertype == 0x86DD and len(ip) >= 40 and ip[6] == 17:
        udp = ip[40:]
    else:
        return None
    if len(udp) < 8:
        return None
    sport, dport, length = struct.unpack("!HHH", udp[:6])
    return sport, dport, udp[8:length]


def udp_port_filter(sport, dport):
    """A classic BPF program that keeps only UDP from sport to dport, over
    IPv4 (no fragments) or IPv6 (no extension headers), in Ethernet frames.
    Filtering in the kernel keeps a flood on the same link from filling the
    watch's queue: a dropped frame could be the one it waits for."""
    ld_h, ld_b, ld_h_x, ldx_ihl = 0x28, 0x30, 0x48, 0xB1
    jeq, jset, ret = 0x15, 0x45, 0x06
    prog = [  # (code, k, jump-if-true label, jump-if-false label)
        (ld_h, 12, None, None),
        (jeq, 0x0800, None, "v6"),
        (ld_b, 23, None, None), (jeq, 17, None, "drop"),
        (ld_h, 20, None, None), (jset, 0x1FFF, "drop", None),
        (ldx_ihl, 14, None, None),
        (ld_h_x, 14, None, None), (jeq, sport, None, "drop"),
        (ld_h_x, 16, None, None), (jeq, dport, "keep", "drop"),
        ("v6", jeq, 0x86DD, None, "drop"),
        (ld_b, 20, None, None), (jeq, 17, None, "drop"),
        (ld_h, 54, None, None), (jeq, sport, None, "drop"),
        (ld_h, 56, None, None), (jeq, dport, "keep", "drop"),
        ("keep", ret, 0x40000, None, None),
        ("drop", ret, 0, None, None),
    ]
    labels, insns = {}, []
    for item in prog:
        if isinstance(item[0], str):
            labels[item[0]] = len(insns)
            item = item[1:]
        insns.append(item)
    out = b""
    for i, (code, k, jt, jf) in enumerate(insns):
        rel = lambda label: 0 if label is None else labels[label] - i - 1
        out += struct.pack("HBBI", code, rel(jt), rel(jf), k)
    return out, len(insns)


def udp_watch(iface, sport, dport, mtype, size, count, seconds):
    # Protocol 0 receives nothing until the bind, so every frame queued has
    # passed the filter.
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
    code, n = udp_port_filter(sport, dport)
    buf = ctypes.create_string_buffer(code, len(code))
    sock.setsockopt(socket.SOL_SOCKET, 26, struct.pack("HL", n, ctypes.addressof(buf)))  # SO_ATTACH_FILTER
    sock.bind((iface, 0x0003))  # every protocol (Python puts it in network order)
    seen = 0
    deadline = time.monotonic() + seconds
    while seen < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        m = wg_message(sock.recv(65536))
        if m and m[0] == sport and m[1] == dport and m[2][:1] == bytes([mtype]) and (size == 0 or len(m[2]) == size):
            seen += 1
    # PACKET_STATISTICS: frames the kernel queued and dropped for this socket.
    _, drops = struct.unpack("II", sock.getsockopt(263, 6, 8))
    print("saw %d of %d type-%d messages %d -> %d%s" % (seen, count, mtype, sport, dport,
                                                        "; the watch dropped %d frames" % drops if drops else ""))
    return 0 if seen >= count else 1


def relay(lport, taddr, tport, drop, swap, seconds, stats):
    outer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    inner = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for sock in (outer, inner):
        # Room for bursts, so that the relay's own drops are the ones it counts.
        try:
            sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
        except OSError:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    outer.bind(("0.0.0.0", lport))
    inner.bind(("0.0.0.0", 0))
    counts = {"forwarded": 0, "dropped": 0, "swapped": 0}
    state = {}
    client = [None]

    def save():
        with open(stats, "w") as f:
            json.dump(counts, f)

    def stop(*_):
        save()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    save()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([outer, inner], [], [], 0.2)
        if not ready:
            # Quiet: what was held back for a swap goes out now.
            for sock, st in ((outer, state.get(id(outer))), (inner, state.get(id(inner)))):
                if st and st["held"] is not None:
                    (outer if sock is inner else inner).sendto(*st["held"])
                    st["held"] = None
        for sock in ready:
            data, src = sock.recvfrom(65536)
            if sock is outer:
                client[0] = src
                out, dst = inner, (taddr, tport)
            elif client[0] is None:
                continue
            else:
                out, dst = outer, client[0]
            key = id(sock)
            st = state.setdefault(key, {"n": 0, "held": None})
            if data[:1] == b"\x04" and len(data) > 256:
                st["n"] += 1
                if st["n"] % drop == 0:
                    counts["dropped"] += 1
                    save()
                    continue
                if st["held"] is None and st["n"] % swap == 0:
                    st["held"] = (data, dst)
                    continue
            out.sendto(data, dst)
            counts["forwarded"] += 1
            if st["held"] is not None:
                out.sendto(*st["held"])
                st["held"] = None
                counts["swapped"] += 1
    save()
    return 0


def flood(addr, port, pubkey, burst, gap_ms, seconds, stopfile):
    pub = base64.b64decode(pubkey)
    mac1_key = hashlib.blake2s(b"mac1----" + pub).digest()
    msgs = []
    for _ in range(64):
        body = struct.pack("<I", 1) + os.urandom(4 + 32 + 48 + 28)
        msgs.append(body + hashlib.blake2s(body, key=mac1_key, digest_size=16).digest() + bytes(16))
    sock = socket.socket(family(addr), socket.SOCK_DGRAM)
    sock.setblocking(False)
    # Each burst leaves as runs of 64 initiations per system call (UDP
    # segmentation), so it reaches the other side faster than the side can
    # answer even with cookies alone: its handshake queue grows long in every
    # burst and it stays under load, with no gaps in which a real peer's
    # initiation would be taken without a cookie.
    run = 64  # = len(msgs), so a run never wraps past the end of block
    size = len(msgs[0])
    block = b"".join(msgs)
    try:
        sock.setsockopt(socket.IPPROTO_UDP, 103, size)  # UDP_SEGMENT
    except OSError:
        run = 1
    deadline = time.monotonic() + seconds
    sent = 0
    cookies = 0
    while time.monotonic() < deadline and not os.path.exists(stopfile):
        i = 0
        while i < burst:
            n = min(run, burst - i)
            try:
                start = (i % len(msgs)) * size
                sock.sendto(block[start:start + n * size], (addr, port))
            except BlockingIOError:
                break
            except OSError as e:
                if run == 1 or e.errno not in (errno.EIO, errno.EINVAL, errno.EOPNOTSUPP):
                    raise
                run = 1  # the path cannot cut datagrams up: one at a time
                sock.setsockopt(socket.IPPROTO_UDP, 103, 0)
                continue
            sent += n
            i += n
        time.sleep(gap_ms / 1000.0)
        while True:
            try:
                data = sock.recv(256)
            except (BlockingIOError, ConnectionRefusedError):
                break
            if data[:1] == b"\x03" and cookies == 0:
                print("under load: cookie replies come back", flush=True)
            cookies += data[:1] == b"\x03"
    print("sent %d initiations, %d cookie replies" % (sent, cookies), flush=True)
    return 0


def main(argv):
    if argv[1] == "ping":
        return ping(argv[2], int(argv[3]) if len(argv) > 3 else 5)
    if argv[1] == "tcp-serve":
        return tcp_serve(argv[2], int(argv[3]))
    if argv[1] == "tcp-send":
        return tcp_send(argv[2], int(argv[3]), int(argv[4]))
    if argv[1] == "iperf-bytes":
        return iperf_bytes(argv[2], int(argv[3]), int(argv[4]))
    if argv[1] == "iperf-udp":
        return iperf_udp(argv[2], argv[3], argv[4])
    if argv[1] == "udp-watch":
        return udp_watch(argv[2], *[int(a) for a in argv[3:9]])
    if argv[1] == "relay":
        return relay(int(argv[2]), argv[3], int(argv[4]), int(argv[5]), int(argv[6]), float(argv[7]), argv[8])
    if argv[1] == "flood":
        return flood(argv[2], int(argv[3]), argv[4], int(argv[5]), int(argv[6]), float(argv[7]), argv[8])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
