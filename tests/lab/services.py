#!/usr/bin/python3
"""The outside network's small services, run inside the lab's "net" namespace.

  echo   HTTP on port 80 of each given address: GET answers with the source
         address it sees, and every hit is appended to the echo log.
         It keeps a connection open between requests (HTTP/1.1), so a
         connection opened before a mode change can be used after it.
  socks  a SOCKS relay standing in for the local Tor client, which cannot
         reach a real Tor network here: SOCKS5 (no authentication), SOCKS4
         and SOCKS4a, CONNECT only, as Tor's SOCKS port takes all three.

Usage: services.py ECHO_LOG SOCKS_ADDR:PORT ADDR [ADDR...]
       services.py --upstream HOST:PORT SOCKS_ADDR:PORT
         (only the SOCKS5 relay, chained to the one at HOST:PORT)
Runs until SIGTERM.
"""
import http.server
import json
import socket
import socketserver
import struct
import sys
import threading
import time


def echo_server(address, log_path, lock):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            seen = self.client_address[0]
            with lock, open(log_path, "a") as log:
                log.write(json.dumps({"t": time.time(), "to": address, "from": seen, "path": self.path}) + "\n")
            body = (seen + "\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        address_family = family
        daemon_threads = True

    return Server((address, 80), Handler)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class SocksHandler(socketserver.BaseRequestHandler):
    upstream = None  # (host, port) of a SOCKS5 relay to chain to, or None

    def open(self, host, port):
        """The connection to host:port, direct or through the upstream relay."""
        if self.upstream is None:
            return socket.create_connection((host, port), timeout=5)
        up = socket.create_connection(self.upstream, timeout=5)
        try:
            up.sendall(b"\x05\x01\x00")
            if read_exact(up, 2) != b"\x05\x00":
                raise OSError("upstream refused the greeting")
            name = host.encode()
            up.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack("!H", port))
            if read_exact(up, 10)[1] != 0:
                raise OSError("upstream refused the connection")
        except (OSError, ConnectionError):
            up.close()
            raise
        return up

    def socks4(self, c):
        """A SOCKS4 request after its version byte; SOCKS4a when the address
        is 0.0.0.x and a host name follows the user id."""
        cmd = read_exact(c, 1)[0]
        port = struct.unpack("!H", read_exact(c, 2))[0]
        ip = read_exact(c, 4)
        def text():
            out = b""
            while len(out) < 256:
                b = read_exact(c, 1)
                if b == b"\0":
                    return out
                out += b
            raise ValueError("SOCKS4 field too long")
        text()  # the user id
        host = text().decode() if ip[:3] == b"\0\0\0" and ip[3] else socket.inet_ntop(socket.AF_INET, ip)
        if cmd != 1:
            c.sendall(b"\x00\x5b" + bytes(6))
            return None
        try:
            up = self.open(host, port)
        except OSError:
            c.sendall(b"\x00\x5b" + bytes(6))
            return None
        c.sendall(b"\x00\x5a" + bytes(6))
        return up

    def handle(self):
        c = self.request
        c.settimeout(10)
        try:
            ver = read_exact(c, 1)[0]
            if ver == 4:
                up = self.socks4(c)
                if up is not None:
                    self.relay(c, up)
                return
            n = read_exact(c, 1)[0]
            methods = read_exact(c, n)
            if ver != 5 or 0 not in methods:
                c.sendall(b"\x05\xff")
                return
            c.sendall(b"\x05\x00")
            ver, cmd, _, atyp = read_exact(c, 4)
            if atyp == 1:
                host = socket.inet_ntop(socket.AF_INET, read_exact(c, 4))
            elif atyp == 4:
                host = socket.inet_ntop(socket.AF_INET6, read_exact(c, 16))
            elif atyp == 3:
                host = read_exact(c, read_exact(c, 1)[0]).decode()
            else:
                c.sendall(b"\x05\x08\x00\x01" + bytes(6))
                return
            port = struct.unpack("!H", read_exact(c, 2))[0]
            if ver != 5 or cmd != 1:
                c.sendall(b"\x05\x07\x00\x01" + bytes(6))
                return
            try:
                up = self.open(host, port)
            except OSError:
                c.sendall(b"\x05\x05\x00\x01" + bytes(6))
                return
            c.sendall(b"\x05\x00\x00\x01" + bytes(6))
            self.relay(c, up)
        except (OSError, ConnectionError, ValueError):
            pass

    @staticmethod
    def relay(c, up):
        c.settimeout(None)
        up.settimeout(None)
        t = threading.Thread(target=pipe, args=(up, c), daemon=True)
        t.start()
        pipe(c, up)
        t.join(timeout=10)
        up.close()


def main():
    handler = SocksHandler
    if sys.argv[1] == "--upstream":
        up_host, up_port = sys.argv[2].rsplit(":", 1)

        class handler(SocksHandler):
            upstream = (up_host, int(up_port))

        servers, socks_addr = [], sys.argv[3]
    else:
        log_path, socks_addr, addresses = sys.argv[1], sys.argv[2], sys.argv[3:]
        lock = threading.Lock()
        servers = [echo_server(a, log_path, lock) for a in addresses]
    host, port = socks_addr.rsplit(":", 1)

    class Socks(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    servers.append(Socks((host, int(port)), handler))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
