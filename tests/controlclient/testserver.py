#!/usr/bin/env python3
"""A scripted HTTP(S) server on 127.0.0.1 for the control-plane client tests.

Everything goes through files in the folder given with --dir:
  answer.json    read for every request: {"status": 200, "body": "...",
                 "size": 0, "delay_ms": 0}; a non-zero size sends that many
                 bytes of "x" instead of the body.
  requests.jsonl one line per request received: method, path, the header
                 lines exactly as sent ([name, value] pairs) and the body in hex.
  port           written (atomically) once the server listens.
With --tls the server first makes a throwaway authority (ca.pem), an
unrelated one (other-ca.pem), a hashed folder holding the first (cadir/)
and these server certificates, all with openssl, and speaks TLS with each
on a port of its own (ports.json maps the names to the ports; "port" is
the good one's):
  good               127.0.0.1 and localhost, from ca.pem
  other-name         other.test only, from ca.pem
  expired            127.0.0.1 and localhost, from ca.pem, valid only in 2020
  unknown-authority  127.0.0.1 and localhost, from other-ca.pem
The keys stay in the folder, which the test removes.
"""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import threading
import time

LOCK = threading.Lock()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def make_authority(d, name, cn):
    # RSA, so every signature in a chain has its full length. Wine's WinHTTP
    # refuses a certificate whose ECDSA signature has an r or s below 2^248
    # (a leading zero byte, about one signature in 128): with an EC
    # authority the good certificate failed in 3 of 150 runs, each time
    # with such a signature, and every time again with the same files.
    openssl("req", "-x509", "-newkey", "rsa:2048",
            "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
            "-subj", "/CN=" + cn,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)


def server_request(d, name, cn, names):
    """A key, a signing request and the extensions for a server certificate."""
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn, cwd=d)
    with open(os.path.join(d, name + ".ext"), "w") as f:
        f.write("subjectAltName=%s\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n" % names)


def sign(d, name, authority):
    openssl("x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey", authority + ".key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext", cwd=d)


def sign_expired(d, name, authority):
    """Signs with validity dates in the past; only "openssl ca" sets them."""
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = past\n[past]\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = anything\n"
                "[anything]\ncommonName = supplied\n")
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("1000\n")
    openssl("ca", "-batch", "-config", "ca.cnf", "-cert", authority + ".pem", "-keyfile", authority + ".key",
            "-in", name + ".csr", "-out", name + ".pem", "-notext", "-startdate", "20200101000000Z",
            "-enddate", "20200102000000Z", "-extfile", name + ".ext", cwd=d)


CERTIFICATES = ["good", "other-name", "expired", "unknown-authority"]


def make_certificates(d):
    make_authority(d, "ca", "IRVO test authority")
    make_authority(d, "other-ca", "Unrelated test authority")
    ours = "IP:127.0.0.1,DNS:localhost"
    server_request(d, "server", "localhost", ours)
    sign(d, "server", "ca")
    server_request(d, "other-name", "other.test", "DNS:other.test")
    sign(d, "other-name", "ca")
    server_request(d, "expired", "localhost", ours)
    sign_expired(d, "expired", "ca")
    server_request(d, "unknown-authority", "localhost", ours)
    sign(d, "unknown-authority", "other-ca")
    cadir = os.path.join(d, "cadir")
    os.makedirs(cadir, exist_ok=True)
    with open(os.path.join(d, "ca.pem"), "rb") as src, open(os.path.join(cadir, "ca.pem"), "wb") as dst:
        dst.write(src.read())
    openssl("rehash", cadir, cwd=d)


class RecordingReader:
    """Passes reads through and keeps the header lines as they came."""

    def __init__(self, inner):
        self.inner = inner
        self.lines = []

    def readline(self, *args):
        line = self.inner.readline(*args)
        self.lines.append(line)
        return line

    def read(self, *args):
        return self.inner.read(*args)

    def __getattr__(self, name):
        return getattr(self.inner, name)


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def make_handler(folder):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            self.rfile = RecordingReader(self.rfile)

        def log_message(self, *args):
            pass

        def handle_any(self):
            raw = [l.decode("latin-1").rstrip("\r\n") for l in self.rfile.lines[1:]]
            headers = []
            for line in raw:
                if not line:
                    break
                name, _, value = line.partition(":")
                if value.startswith(" "):
                    value = value[1:]
                headers.append([name, value])
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length > 0 else b""
            with LOCK:
                with open(os.path.join(folder, "requests.jsonl"), "a") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path,
                                        "headers": headers, "body_hex": body.hex()}) + "\n")
                try:
                    with open(os.path.join(folder, "answer.json")) as f:
                        answer = json.load(f)
                except FileNotFoundError:
                    answer = {}
            delay = answer.get("delay_ms", 0) / 1000.0
            if delay:
                time.sleep(delay)
            size = answer.get("size", 0)
            payload = b"x" * size if size else answer.get("body", "").encode("utf-8")
            try:
                self.send_response(answer.get("status", 200))
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                for i in range(0, len(payload), 65536):
                    self.wfile.write(payload[i:i + 65536])
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = handle_any

        def handle(self):
            try:
                super().handle()
            except (ssl.SSLError, ConnectionResetError, BrokenPipeError, OSError):
                pass

    return Handler


def listen(folder, certificate=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(folder))
    server.daemon_threads = True
    if certificate:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(folder, certificate + ".pem"), os.path.join(folder, certificate + ".key"))
        # The handshake happens in the connection's own thread, so a client
        # that refuses the certificate never stalls the listener.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--tls", action="store_true")
    a = p.parse_args()
    if not a.tls:
        server = listen(a.dir)
        write_atomic(os.path.join(a.dir, "port"), str(server.server_address[1]))
        server.serve_forever()
        return
    make_certificates(a.dir)
    servers = {kind: listen(a.dir, "server" if kind == "good" else kind) for kind in CERTIFICATES}
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    write_atomic(os.path.join(a.dir, "ports.json"),
                 json.dumps({kind: server.server_address[1] for kind, server in servers.items()}))
    write_atomic(os.path.join(a.dir, "port"), str(servers["good"].server_address[1]))
    threading.Event().wait()


if __name__ == "__main__":
    main()
