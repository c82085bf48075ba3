#!/usr/bin/python3
"""A user's program on the lab's "pc": one DNS lookup and one HTTP fetch
over IPv4 and one over IPv6, made the way a WinINet program would make them.

- The per-user proxy values (STATE_DIR/proxy/NAME, written by the `reg`
  stand-in) are
  honoured: with ProxyEnable 1 and ProxyServer "socks=HOST:PORT" the fetches
  go through that SOCKS server; otherwise they go direct.
- The DNS query goes to the IRVO interface's DNS server while that
  interface exists and has one (STATE_DIR/dns/IRVO, written by the `netsh`
  stand-in),
  else to the physical network's DNS server.
- The fetches use the echo service's addresses as literals, so where the
  HTTP traffic goes does not depend on whether the lookup was answered.

Usage: client.py STATE_DIR NAME PHYSICAL_DNS ECHO4 ECHO6 [ignore-proxy]
("ignore-proxy": a program that does not use the system proxy.)
Prints one JSON object: {"v4": seen-or-null, "v6": ..., "dnsServer": ...,
"dnsAnswered": bool}.
"""
import json
import os
import random
import socket
import struct
import sys

TIMEOUT = 2.0


def value(state, *path):
    try:
        with open(os.path.join(state, *path)) as f:
            return f.read().strip()
    except OSError:
        return ""


def dns_server(state, physical):
    dns = value(state, "dns", "IRVO")
    if dns and os.path.exists("/sys/class/net/IRVO"):
        return dns
    return physical


def dns_query(server, name):
    """True when the server answered an A query for name."""
    qid = random.randrange(65536)
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00" + struct.pack("!HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(TIMEOUT)
        try:
            s.sendto(q, (server, 53))
            data, _ = s.recvfrom(512)
        except OSError:
            return False
    return len(data) >= 12 and struct.unpack("!H", data[:2])[0] == qid


def socks_connect(proxy, host, port):
    phost, pport = proxy.rsplit(":", 1)
    s = socket.create_connection((phost, int(pport)), timeout=TIMEOUT)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise OSError("socks refused the greeting")
    if ":" in host:
        addr = b"\x04" + socket.inet_pton(socket.AF_INET6, host)
    else:
        addr = b"\x01" + socket.inet_pton(socket.AF_INET, host)
    s.sendall(b"\x05\x01\x00" + addr + struct.pack("!H", port))
    reply = s.recv(10)
    if len(reply) < 2 or reply[1] != 0:
        raise OSError("socks connect failed")
    if reply[3:4] == b"\x04":  # an IPv6 bound address is longer
        s.recv(12)
    return s


def fetch(proxy, host):
    """The source address that the echo service saw, or None."""
    try:
        if proxy:
            s = socks_connect(proxy, host, 80)
        else:
            s = socket.create_connection((host, 80), timeout=TIMEOUT)
        with s:
            s.settimeout(TIMEOUT)
            shown = "[%s]" % host if ":" in host else host
            s.sendall(("GET / HTTP/1.0\r\nHost: %s\r\n\r\n" % shown).encode())
            data = b""
            while len(data) < 4096:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0]:
        return None
    return body.decode().strip() or None


def main():
    state, name, physical_dns, echo4, echo6 = sys.argv[1:6]
    proxy = None
    server_value = value(state, "proxy", "ProxyServer")
    honours_proxy = sys.argv[6:7] != ["ignore-proxy"]
    if honours_proxy and value(state, "proxy", "ProxyEnable") == "1" and server_value.startswith("socks="):
        proxy = server_value[len("socks="):]
    server = dns_server(state, physical_dns)
    out = {"dnsServer": server, "dnsAnswered": dns_query(server, name), "proxy": proxy,
           "v4": fetch(proxy, echo4), "v6": fetch(proxy, echo6)}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
