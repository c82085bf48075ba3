#!/usr/bin/python3
"""The lab's control plane: an HTTPS server inside the "net" namespace.

On POST /api/irvo/device/connect it issues a real device grant: fresh
WireGuard keys, the next free address of the pool, the exit's endpoint and
public key, the exit's tunnel DNS and an expiry that the lab chooses. It
then adds the device as a peer on the exit through the exit's
configuration socket (`wg set`). POST /api/irvo/device/disconnect removes
the peer again, and a peer whose grant has expired is removed too. A
connect while the session's last grant is still live is a renewal: the
device keeps its address and gets fresh keys. The address stays with the
old peer until the new one has completed a handshake, since the answer
goes back through the old session; then it moves and the old peer goes
("replaced" in the log).

The bearer token must match the lab's session token: anything else gets
401 and no grant.

What it does next is read, per request, from FOLDER/behaviour.json:
  {"answer": "grant" | "refuse" | "hang" | "500", "expiresIn": seconds}
"refuse" answers 403 with an error text, "hang" holds the request without
an answer (at most 60 s), "500" answers 500.

Every event is appended to FOLDER/plane.log as one JSON line.

Usage: plane.py FOLDER ADDRESS PORT CERT KEY TOKEN_FILE EXIT_IFACE EXIT_PUBLIC EXIT_ENDPOINT
"""
import datetime
import hmac
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

POOL = "10.64.0."
TUNNEL_DNS = "10.64.0.1"


class Plane:
    def __init__(self, folder, token, iface, exit_public, exit_endpoint):
        self.folder = folder
        self.token = token
        self.iface = iface
        self.exit_public = exit_public
        self.exit_endpoint = exit_endpoint
        self.lock = threading.Lock()
        self.next_host = 2
        self.peers = {}  # device public key -> (expiry in epoch seconds, address)
        self.current = None  # the device key that the session's last grant made
        self.stop = threading.Event()

    def log(self, **event):
        event["t"] = time.time()
        with open(os.path.join(self.folder, "plane.log"), "a") as f:
            f.write(json.dumps(event) + "\n")

    def behaviour(self):
        try:
            with open(os.path.join(self.folder, "behaviour.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"answer": "grant"}

    def wg(self, *args):
        r = subprocess.run(["wg", "set", self.iface, *args], capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.strip())

    def remove(self, public, why):
        self.wg("peer", public, "remove")
        self.peers.pop(public, None)
        self.log(event="removed", why=why, peer=public)

    def grant(self, expires_in):
        private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
        public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True,
                                check=True).stdout.strip()
        with self.lock:
            old = self.current if self.current in self.peers else None
            if old:
                address = self.peers[old][1]
            else:
                address = POOL + str(self.next_host)
                self.next_host = 2 + (self.next_host - 1) % 250
            expiry = time.time() + expires_in
            if old:
                self.wg("peer", public)
                threading.Thread(target=self.replace_when_used, args=(old, public), daemon=True).start()
            else:
                self.wg("peer", public, "allowed-ips", address + "/32")
            self.peers[public] = (expiry, address)
            self.current = public
        when = datetime.datetime.fromtimestamp(expiry, datetime.timezone.utc)
        self.log(event="granted", peer=public, address=address, expiresIn=expires_in)
        return {
            "coverage": "device", "deviceWide": True, "browserOnly": False,
            "dns": "through-tunnel", "killSwitch": "fail-closed",
            "expiresAt": when.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "interface": {"privateKey": private, "publicKey": public, "address": address + "/32",
                          "dns": [TUNNEL_DNS], "mtu": 1420},
            "peer": {"publicKey": self.exit_public, "endpoint": self.exit_endpoint,
                     "allowedIps": ["0.0.0.0/0", "::/0"], "persistentKeepalive": 25},
        }

    def replace_when_used(self, old, new, within=20):
        """Moves the address from old to new once new has a handshake (or
        after within seconds), and removes old."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline and not self.stop.is_set():
            r = subprocess.run(["wg", "show", self.iface, "latest-handshakes"], capture_output=True, text=True,
                               timeout=10)
            if any(f[0] == new and f[1] != "0" for f in map(str.split, r.stdout.splitlines()) if len(f) == 2):
                break
            time.sleep(0.02)
        with self.lock:
            try:
                if new in self.peers:
                    self.wg("peer", new, "allowed-ips", self.peers[new][1] + "/32")
                if old in self.peers:
                    self.remove(old, "replaced")
            except (RuntimeError, subprocess.SubprocessError) as e:
                self.log(event="error", what=str(e))

    def leaving(self):
        """The peer that a disconnect arriving now takes away."""
        with self.lock:
            peer, self.current = self.current, None
            return peer

    def disconnect(self, peer):
        with self.lock:
            if peer and peer in self.peers:
                self.remove(peer, "disconnect")

    def expire_loop(self):
        while not self.stop.wait(0.5):
            with self.lock:
                now = time.time()
                for public, (expiry, _) in list(self.peers.items()):
                    if expiry <= now:
                        try:
                            self.remove(public, "expired")
                        except (RuntimeError, subprocess.SubprocessError) as e:
                            self.log(event="error", what=str(e))


def handler(plane):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            n = min(int(self.headers.get("Content-Length", "0") or 0), 65536)
            self.rfile.read(n)
            auth = self.headers.get("Authorization", "")
            if not hmac.compare_digest(auth.encode(), ("Bearer " + plane.token).encode()):
                plane.log(event="unauthorized", path=self.path)
                return self.answer(401, {"error": "session is not valid"})
            if self.path == "/api/irvo/device/disconnect":
                # The request came through the tunnel: the peer goes only once
                # the device has its answer and has closed (at most 3 s), or
                # the answer would be lost with the peer. A grant issued
                # meanwhile stays.
                peer = plane.leaving()
                self.answer(200, {})
                self.wfile.flush()
                plane.log(event="disconnect")
                self.connection.settimeout(3)
                try:
                    self.rfile.read(1)
                except OSError:
                    pass
                self.close_connection = True
                plane.disconnect(peer)
                return
            if self.path != "/api/irvo/device/connect":
                return self.answer(404, {"error": "not found"})
            b = plane.behaviour()
            what = b.get("answer", "grant")
            plane.log(event="connect", answer=what)
            if what == "refuse":
                return self.answer(403, {"error": "this device is not allowed on the exit"})
            if what == "500":
                return self.answer(500, {"error": "internal"})
            if what == "hang":
                plane.stop.wait(60)
                self.close_connection = True
                return
            try:
                return self.answer(200, plane.grant(float(b.get("expiresIn", 3600))))
            except (RuntimeError, subprocess.SubprocessError) as e:
                plane.log(event="error", what=str(e))
                return self.answer(500, {"error": "exit is not reachable"})

        def log_message(self, *args):
            pass

    return Handler


def main():
    folder, address, port, cert, key, token_file, iface, exit_public, exit_endpoint = sys.argv[1:10]
    with open(token_file) as f:
        token = f.read().strip()
    plane = Plane(folder, token, iface, exit_public, exit_endpoint)
    server = http.server.ThreadingHTTPServer((address, int(port)), handler(plane))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=plane.expire_loop, daemon=True).start()
    print("ready", flush=True)
    try:
        server.serve_forever()
    finally:
        plane.stop.set()


if __name__ == "__main__":
    main()
