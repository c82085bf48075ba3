#!/usr/bin/python3
"""A user's program on the lab's "pc": one name lookup and one HTTP fetch
over IPv4 and one over IPv6, made the way Windows and a browser make them
(each point with its source in WINDOWS.md).

- The lookup is the DNS client's: the query goes to the DNS servers of
  every adapter that exists, all at once (STATE_DIR/dns/ADAPTER, written
  by the `netsh` stand-in for the tunnel and by the lab for the physical
  link, whose resolver is the home router on that link). Which adapter is
  the product's plays no part.
- The per-user proxy values (STATE_DIR/proxy/NAME, written by the `reg`
  stand-in) are honoured as a browser reads them: ProxyEnable 1 and
  ProxyServer either "HOST:PORT" (an HTTP proxy for every scheme) or
  "SCHEME=HOST:PORT;..." entries. An HTTP proxy gets the name: the browser
  makes no lookup of its own. The IPv4 fetch is an http:// URL by name
  through the "http=" entry (a request in absolute form); the IPv6 fetch
  stands for an https:// page: a CONNECT through the "https=" entry, to the
  echo's IPv6 literal. Without an http entry, "socks=" is SOCKS version 4:
  the browser resolves the name itself (the lookup above) and hands the
  proxy an IPv4 address, so the IPv6 fetch has no way through it.
- Without a proxy the fetches use the echo service's addresses as
  literals, so where the HTTP traffic goes does not depend on whether the
  lookup was answered.

Usage: client.py STATE_DIR NAME ECHO4 ECHO6 [ignore-proxy]
("ignore-proxy": a program that does not use the per-user proxy, as
services and many programs do not.)
Prints one JSON object: {"v4": seen-or-null, "v6": ..., "dnsServers": [...],
"dnsAnswered": bool, "proxy": ...}.
"""
import json
import os
import random
import select
import socket
import struct
import sys
import time

TIMEOUT = 2.0


def value(state, *path):
    try:
        with open(os.path.join(state, *path)) as f:
            return f.read().strip()
    except OSError:
        return ""


def resolvers(state):
    """The DNS servers of every adapter that exists, in adapter-name order."""
    folder = os.path.join(state, "dns")
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    out = []
    for adapter in names:
        if os.path.exists(os.path.join("/sys/class/net", adapter)):
            out += [s for s in value(state, "dns", adapter).split() if s not in out]
    return out


def query(qid, name):
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack("!HH", 1, 1)


def first_a(data):
    """The first A record's address in a DNS answer, or None."""
    try:
        qd, an = struct.unpack("!HH", data[4:8])
        i = 12
        for _ in range(qd):
            while data[i]:
                i += data[i] + 1
            i += 5
        for _ in range(an):
            if data[i] & 0xC0 == 0xC0:
                i += 2
            else:
                while data[i]:
                    i += data[i] + 1
                i += 1
            rtype, _, _, rdlen = struct.unpack("!HHIH", data[i:i + 10])
            i += 10
            if rtype == 1 and rdlen == 4:
                return socket.inet_ntoa(data[i:i + 4])
            i += rdlen
    except (IndexError, struct.error):
        pass
    return None


def ask_all(servers, q, timeout=TIMEOUT):
    """Sends the DNS query q to every server at once; every answer that
    matches its id, the first first."""
    qid = q[:2]
    answers = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setblocking(False)
        waiting = 0
        for server in servers:
            try:
                s.sendto(q, (server, 53))
                waiting += 1
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        while waiting and time.monotonic() < deadline:
            ready, _, _ = select.select([s], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                break
            try:
                data, _ = s.recvfrom(4096)
            except OSError:
                continue
            if len(data) >= 12 and data[:2] == qid:
                waiting -= 1
                answers.append(data)
    return answers


def lookup(servers, name):
    """Asks every server at once; (answered, first IPv4 address)."""
    answers = ask_all(servers, query(random.randrange(65536), name))
    addr = next((a for a in map(first_a, answers) if a), None)
    return bool(answers), addr


def system_proxy(state):
    """(kind, "HOST:PORT") for an http:// fetch under the per-user proxy, or None."""
    if value(state, "proxy", "ProxyEnable") != "1":
        return None
    text = value(state, "proxy", "ProxyServer")
    if not text:
        return None
    if "=" not in text:
        return "http", text, text
    entries = dict(e.split("=", 1) for e in text.split(";") if "=" in e)
    if entries.get("http"):
        return "http", entries["http"], entries.get("https") or ""
    if entries.get("socks"):
        return "socks4", entries["socks"]
    return None


def connect(hostport):
    host, port = hostport.rsplit(":", 1)
    return socket.create_connection((host.strip("[]"), int(port)), timeout=TIMEOUT)


def socks4_connect(proxy, ip, port):
    s = connect(proxy)
    s.sendall(b"\x04\x01" + struct.pack("!H", port) + socket.inet_aton(ip) + b"\x00")
    reply = b""
    while len(reply) < 8:
        chunk = s.recv(8 - len(reply))
        if not chunk:
            break
        reply += chunk
    if len(reply) < 2 or reply[1] != 0x5A:
        s.close()
        raise OSError("socks4 connect refused")
    return s


def http_connect(proxy, host, port):
    """A tunnel through an HTTP proxy to host:port, as a browser opens one for https."""
    s = connect(proxy)
    shown = "[%s]" % host if ":" in host else host
    s.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (shown, port, shown, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 4096:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0]:
        s.close()
        raise OSError("CONNECT refused")
    return s


def get(s, host, target="/"):
    """One GET on a connected socket: the body of a 200 answer, or None."""
    with s:
        s.settimeout(TIMEOUT)
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (target, host)).encode())
        data = b""
        while len(data) < 4096:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0]:
        return None
    return body.decode().strip() or None


def fetch(proxy, literal, name, addr4):
    """The source address that the echo service saw, or None."""
    shown = "[%s]" % literal if ":" in literal else literal
    try:
        if proxy is None:
            return get(socket.create_connection((literal, 80), timeout=TIMEOUT), shown)
        kind, where = proxy[0], proxy[1]
        if kind == "http":
            if ":" not in literal:
                return get(connect(where), name, "http://%s/" % name)
            if not proxy[2]:
                return None
            return get(http_connect(proxy[2], literal, 80), shown)
        if ":" in literal or addr4 is None:
            return None  # SOCKS4 carries IPv4 addresses only, found by the browser's own lookup
        return get(socks4_connect(where, addr4, 80), name)
    except OSError:
        return None


def main():
    state, name, echo4, echo6 = sys.argv[1:5]
    ignore = sys.argv[5:6] == ["ignore-proxy"]
    servers = resolvers(state)
    proxy = None if ignore else system_proxy(state)
    answered, addr4 = (False, None) if proxy and proxy[0] == "http" else lookup(servers, name)
    out = {"dnsServers": servers, "dnsAnswered": answered, "proxy": proxy,
           "v4": fetch(proxy, echo4, name, addr4), "v6": fetch(proxy, echo6, name, addr4)}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
