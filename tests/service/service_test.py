#!/usr/bin/env python3
"""The service and its client as real processes.

Runs `irvo-desktop daemon` (and `run`) with recording stand-ins of netsh,
route and reg first on PATH, a scripted control plane and a scripted SOCKS
server on loopback, and drives it with `irvo-desktop status` / `mode`.
When started in a network namespace of its own as root (IRVO_OWN_NETNS=1),
VPN mode brings up a real TUN interface named IRVO there.
"""
import base64
import http.client
import http.server
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

EXE = os.environ.get("IRVO_DESKTOP", "")
OWN_NETNS = os.environ.get("IRVO_OWN_NETNS") == "1"

FAKE_TOOL = r"""#!/bin/bash
name=$(basename "$0")
{ printf '%s' "$name"; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'; } >> "$FAKE_LOG"
line="$name $*"
if [ -n "${FAKE_FAIL:-}" ] && [[ "$line" == "$FAKE_FAIL"* ]]; then echo "fake failure: $line"; exit 1; fi
if [ "$line" = "route print -4" ]; then cat "$FAKE_ROUTES"; fi
case "$line" in
  "netsh advfirewall show "*" state") echo "State     ON";;
  "netsh advfirewall show "*) echo "Firewall Policy     BlockInbound,AllowOutbound";;
esac
if [ "$name $1" = "reg query" ] && [ -f "${FAKE_REG_QUERY:-/nonexistent}" ]; then cat "$FAKE_REG_QUERY"; fi
exit 0
"""

ROUTE_PRINT = """===========================================================================
Interface List
 12...00 15 5d 01 02 03 ......Ethernet
===========================================================================

IPv4 Route Table
===========================================================================
Active Routes:
Network Destination        Netmask          Gateway       Interface  Metric
          0.0.0.0          0.0.0.0      192.0.2.1     192.0.2.50     25
        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331
===========================================================================
Persistent Routes:
  None
"""


def key():
    while True:
        b = os.urandom(32)
        if any(b):
            return base64.b64encode(b).decode()


def grant(endpoint="127.0.0.1:51820"):
    return {
        "coverage": "device", "deviceWide": True, "browserOnly": False,
        "dns": "through-tunnel", "killSwitch": "fail-closed",
        "expiresAt": "2030-01-02T03:04:05.5+01:00",
        "interface": {"privateKey": key(), "publicKey": key(), "address": "10.64.3.4/32",
                      "dns": ["10.64.0.1"], "mtu": 1380},
        "peer": {"publicKey": key(), "endpoint": endpoint, "allowedIps": ["0.0.0.0/0", "::/0"],
                 "persistentKeepalive": 25},
    }


class ControlPlane:
    """A scripted control plane on 127.0.0.1 that records its requests."""

    def __init__(self):
        self.requests = []
        self.answer = (200, json.dumps(grant()))
        plane = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n).decode()
                plane.requests.append((self.path, dict(self.headers), body))
                status, text = plane.answer if self.path.endswith("/connect") else (200, "{}")
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Socks:
    """Answers a SOCKS5 no-auth greeting with 05 00."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            try:
                c.settimeout(2)
                c.recv(3)
                c.sendall(b"\x05\x00")
                c.recv(1)
            except OSError:
                pass
            finally:
                c.close()

    def close(self):
        self.stop = True
        self.sock.close()


class Service(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for name in ("netsh", "route", "reg"):
            p = os.path.join(self.bin, name)
            with open(p, "w") as f:
                f.write(FAKE_TOOL)
            os.chmod(p, 0o755)
        self.log = os.path.join(self.dir, "tools.log")
        routes = os.path.join(self.dir, "routes.txt")
        with open(routes, "w") as f:
            f.write(ROUTE_PRINT.replace("\n", "\r\n"))
        self.env = dict(os.environ)
        self.env.update({
            "PATH": self.bin + ":/usr/sbin:/usr/bin:/sbin:/bin",
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "FAKE_LOG": self.log,
            "FAKE_ROUTES": routes,
        })
        for k in ("IRVO_CONTROL_URL", "IRVO_MID_TOKEN", "IRVO_MID_TOKEN_FILE", "FAKE_FAIL"):
            self.env.pop(k, None)
        self.plane = ControlPlane()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        self.plane.close()
        self.tmp.cleanup()

    # -- helpers --

    def runtime(self):
        return os.path.join(self.dir, "config", "calvestra", "irvo-desktop", "local.json")

    def start(self, command="daemon", extra=None, env=None):
        args = [EXE, command, "-control", self.plane.url, "-token", "session-token"] + (extra or [])
        p = subprocess.Popen(args, env=env or self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        line = p.stderr.readline().decode()
        m = re.fullmatch(r"IRVO Desktop listening on (127\.0\.0\.1:\d+)\n", line)
        self.assertIsNotNone(m, "listening line: %r" % line)
        return p, m.group(1)

    def stop(self, p, sig=signal.SIGINT):
        p.send_signal(sig)
        out, err = p.communicate(timeout=30)
        return p.returncode, out.decode(), err.decode()

    def client(self, *args):
        r = subprocess.run([EXE] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def status_once(self, done, seconds, step=0.2):
        """The service's status once done(status) holds, or the last one
        read when seconds have passed."""
        deadline = time.monotonic() + seconds
        st = {}
        while time.monotonic() < deadline:
            st = json.loads(self.client("status")[1])
            if done(st):
                break
            time.sleep(step)
        return st

    def tools(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    # -- cases --

    def test_listening_line_and_runtime_file(self):
        p, addr = self.start()
        with open(self.runtime(), "rb") as f:
            data = f.read()
        m = re.fullmatch(rb'\{"token":"([0-9a-f]{64})","url":"http://(127\.0\.0\.1:\d+)"\}', data)
        self.assertIsNotNone(m, data)
        self.assertEqual(m.group(2).decode(), addr)
        self.assertEqual(stat.S_IMODE(os.stat(self.runtime()).st_mode), 0o600)
        for d in (os.path.dirname(self.runtime()), os.path.dirname(os.path.dirname(self.runtime()))):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700)
        code, out, err = self.client("status")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out)["mode"], "off")
        self.assertTrue(out.endswith("\n"))
        self.stop(p)

    def test_both_signals_end_in_off_and_remove_the_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                open(self.log, "w").close()
                p, _ = self.start()
                code, out, err = self.stop(p, sig)
                self.assertEqual((code, out, err), (0, "", ""))
                self.assertFalse(os.path.exists(self.runtime()))
                # The final change to "off" clears the machine.
                self.assertIn("netsh interface ipv4 delete route prefix=0.0.0.0/1 interface=IRVO store=active",
                              self.tools())
                self.assertIn("reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings "
                              "/v ProxyEnable /t REG_DWORD /d 0 /f", self.tools())

    def test_tray_run_ends_on_a_signal(self):
        p, _ = self.start("run")
        code, _, err = self.stop(p, signal.SIGTERM)
        self.assertEqual((code, err), (0, ""))
        self.assertFalse(os.path.exists(self.runtime()))

    def test_killed_service_leaves_a_stale_file(self):
        p, _ = self.start()
        p.kill()
        p.wait(10)
        self.assertTrue(os.path.exists(self.runtime()))
        for args in (["status"], ["mode", "off"]):
            self.assertEqual(self.client(*args), (1, "", "IRVO Desktop daemon is not running\n"))

    def test_start_deletes_the_vpn_blocks_that_a_killed_service_left(self):
        # Firewall rules outlive the process; without a tunnel, its block of
        # DNS outside the tunnel would leave the machine without lookups.
        p, _ = self.start()
        self.assertEqual([l for l in self.tools() if l.startswith("netsh")],
                         ["netsh advfirewall firewall delete rule name=IRVO VPN no IPv6",
                          "netsh advfirewall firewall delete rule name=IRVO VPN no DNS",
                          "netsh advfirewall firewall delete rule name=IRVO VPN no IPv6 #2",
                          "netsh advfirewall firewall delete rule name=IRVO VPN no DNS #2"])
        self.stop(p)

    def test_no_service_at_all(self):
        self.assertEqual(self.client("status"), (1, "", "IRVO Desktop daemon is not running\n"))
        self.assertEqual(self.client("mode", "bogus"), (1, "", "IRVO Desktop daemon is not running\n"))

    def test_second_instance_overwrites_and_first_stop_removes(self):
        p1, addr1 = self.start()
        p2, addr2 = self.start()
        self.assertNotEqual(addr1, addr2)
        with open(self.runtime()) as f:
            self.assertIn(addr2, f.read())
        self.stop(p1)
        self.assertFalse(os.path.exists(self.runtime()))
        self.assertEqual(self.client("status"), (1, "", "IRVO Desktop daemon is not running\n"))
        self.assertIsNone(p2.poll(), "the second instance still runs")
        self.stop(p2)

    def test_token_that_no_longer_matches(self):
        p, addr = self.start()
        with open(self.runtime(), "w") as f:
            f.write(json.dumps({"token": "0" * 64, "url": "http://" + addr}))
        self.assertEqual(self.client("status"), (1, "unauthorized\n", ""))
        self.assertEqual(self.client("mode", "off"), (1, "unauthorized\n", ""))
        self.stop(p)

    def test_usage_errors_send_nothing(self):
        p, _ = self.start()
        for args in (["mode", "IRVO"], ["mode"], ["mode", "tor", "off"]):
            self.assertEqual(self.client(*args), (2, "", "usage: irvo-desktop mode irvo|tor|off\n"))
        self.stop(p)

    def test_runtime_folder_that_cannot_be_made(self):
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("a file where a folder should be")
        r = subprocess.run([EXE, "daemon", "-control", self.plane.url], env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertNotIn(b"listening", r.stderr)
        self.assertNotEqual(r.stderr, b"")
        self.assertEqual(self.tools(), [], "the mode was not touched")

    def test_runtime_file_link_is_replaced_not_followed(self):
        folder = os.path.dirname(self.runtime())
        os.makedirs(folder, mode=0o700)
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("victim's bytes")
        os.chmod(victim, 0o644)
        os.symlink(victim, self.runtime())
        p, addr = self.start()
        self.assertFalse(os.path.islink(self.runtime()))
        with open(self.runtime()) as f:
            self.assertIn(addr, f.read())
        with open(victim) as f:
            self.assertEqual(f.read(), "victim's bytes")
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o644)
        self.stop(p)

    def test_folder_that_others_may_write_or_own_is_refused(self):
        folder = os.path.dirname(self.runtime())
        cases = [("is writable by others", lambda: os.chmod(folder, 0o777))]
        if os.geteuid() == 0:
            cases.append(("belongs to another user", lambda: os.chown(folder, 65534, 65534)))
        for what, plant in cases:
            with self.subTest(what=what):
                os.makedirs(folder, mode=0o700, exist_ok=True)
                os.chmod(folder, 0o700)
                plant()
                r = subprocess.run([EXE, "daemon", "-control", self.plane.url], env=self.env,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(), "configuration folder %s %s\n" % (folder, what))
                self.assertFalse(os.path.exists(self.runtime()))
                self.assertEqual(self.tools(), [], "the mode was not touched")
                os.chown(folder, os.geteuid(), os.getegid())

    def test_stop_racing_mode_changes_ends_off(self):
        socks = Socks()
        try:
            p, addr = self.start(extra=["-tor-socks", socks.addr])
            with open(self.runtime()) as f:
                token = json.load(f)["token"]
            host, port = addr.split(":")
            answers = []
            first = threading.Event()

            def hammer():
                # Bounded in count and time; ends when the service is gone.
                deadline = time.monotonic() + 20
                for _ in range(400):
                    if time.monotonic() > deadline:
                        return
                    try:
                        c = http.client.HTTPConnection(host, int(port), timeout=10)
                        c.request("POST", "/mode", body='{"mode":"tor"}',
                                  headers={"Authorization": "Bearer " + token})
                        r = c.getresponse()
                        answers.append((r.status, r.read().decode()))
                        c.close()
                    except OSError:
                        return
                    first.set()

            t = threading.Thread(target=hammer)
            t.start()
            self.assertTrue(first.wait(20))
            code, _, err = self.stop(p, signal.SIGTERM)
            t.join(30)
            self.assertEqual((code, err), (0, ""))
            self.assertIn((200, ), [a[:1] for a in answers])
            for status, body in answers:
                self.assertIn(status, (200, 409), body)
            proxy = [l for l in self.tools() if "/v ProxyEnable" in l]
            self.assertTrue(proxy[-1].endswith("/d 0 /f"), "the last proxy change must switch it off: %s" % proxy[-3:])
        finally:
            socks.close()

    def test_refused_session_falls_back_to_the_kill_switch(self):
        self.plane.answer = (403, json.dumps({"error": "device limit reached"}))
        p, _ = self.start(extra=["-server", ""])
        code, out, err = self.client("mode", "irvo")
        self.assertEqual((code, err), (0, ""))
        st = json.loads(out)
        self.assertEqual(st["mode"], "irvo")
        self.assertFalse(st["tunnelUp"])
        self.assertTrue(st["killSwitch"] and st["failClosed"])
        self.assertEqual(st["coverage"], "device-blocked")
        self.assertTrue(st["detail"].startswith("IRVO control plane refused the session: "), st["detail"])
        path, headers, body = self.plane.requests[0]
        self.assertEqual(path, "/api/irvo/device/connect")
        self.assertEqual(json.loads(body), {"serverId": "iad-1"}, "an empty server option asks for iad-1")
        # The kill switch's twenty rules are in place.
        adds = [l for l in self.tools() if l.startswith("netsh advfirewall firewall add rule")]
        self.assertEqual(len(adds), 20)
        self.stop(p)

    def test_tor_mode(self):
        socks = Socks()
        try:
            p, _ = self.start(extra=["-tor-socks", socks.addr])
            code, out, err = self.client("mode", "tor")
            self.assertEqual((code, err), (0, ""))
            st = json.loads(out)
            self.assertEqual((st["mode"], st["coverage"], st["tunnelUp"]), ("tor", "device-tor", False))
            self.assertTrue(st["detail"].startswith("socks-fail-closed. "), st["detail"])
            host, port = socks.addr.split(":")
            # http and https go to the service's own proxy, which passes names on to the SOCKS side.
            prefix = ("reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings "
                      "/v ProxyServer /d ")
            values = [l[len(prefix):] for l in self.tools() if l.startswith(prefix)]
            self.assertEqual(len(values), 1, self.tools())
            self.assertRegex(values[0], r"^http=127\.0\.0\.1:(\d+);https=127\.0\.0\.1:\1;socks=%s:%s /f$" %
                             (re.escape(host), port))
            self.stop(p)
        finally:
            socks.close()

    def test_lockdown_survives_stop_and_restart_until_off(self):
        key = "HKLM\\SOFTWARE\\Calvestra\\IRVO Desktop"
        policy_cmd = "netsh advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound"
        self.plane.answer = (403, json.dumps({"error": "device limit reached"}))
        port = self.plane.url.rsplit(":", 1)[1]
        # For the service's own program alone.
        control_rule = ("netsh advfirewall firewall add rule name=IRVO lockdown control plane dir=out action=allow "
                        "protocol=TCP program=%s remoteip=127.0.0.1 remoteport=%s" % (os.path.realpath(EXE), port))

        # A refused VPN mode under lockdown blocks everything but the control plane.
        p, _ = self.start(extra=["--lockdown", "on"])
        code, out, err = self.client("mode", "irvo")
        self.assertEqual((code, err), (0, ""))
        st = json.loads(out)
        self.assertEqual((st["mode"], st["enforcement"], st["killSwitch"], st["failClosed"]),
                         ("irvo", "lockdown-block-all", True, True))
        record = [l for l in self.tools() if l.startswith("reg add " + key + " /v LockdownPolicy ")]
        self.assertEqual(len(record), 1, self.tools())
        self.assertIn("reg add %s /v LockdownFirewallState /d domainprofile=on;privateprofile=on;publicprofile=on /f"
                      % key, self.tools())
        self.assertFalse(any(" state on" in l for l in self.tools()), "a firewall that is on is left alone")
        self.assertIn(policy_cmd, self.tools())
        self.assertIn(control_rule, self.tools())

        # An orderly stop keeps the block: nothing is restored.
        open(self.log, "w").close()
        self.assertEqual(self.stop(p, signal.SIGTERM)[0], 0)
        self.assertFalse(any("set domainprofile" in l or l.startswith("reg delete %s /v Lockdown" % key)
                             for l in self.tools()), self.tools())
        self.assertIn(policy_cmd, self.tools())

        # The next start finds the record and holds the block until a mode is chosen.
        data = record[0].split(" /d ", 1)[1].rsplit(" /f", 1)[0]
        reg = os.path.join(self.dir, "reg-query.txt")
        with open(reg, "w") as f:
            f.write("\r\n%s\r\n    LockdownPolicy    REG_SZ    %s\r\n\r\n" % (key, data))
        self.env["FAKE_REG_QUERY"] = reg
        open(self.log, "w").close()
        p, _ = self.start(extra=["--lockdown", "on"])
        code, out, err = self.client("status")
        st = json.loads(out)
        self.assertEqual((st["mode"], st["enforcement"], st["killSwitch"], st["failClosed"], st["coverage"]),
                         ("off", "lockdown-block-all", True, True, "off"))
        self.assertEqual(st["detail"], "Lockdown from an earlier run blocks all traffic until a mode is chosen.")
        self.assertFalse(any(l.startswith("reg add %s /v Lockdown" % key) for l in self.tools()),
                         "the record is kept as it was")

        code, out, err = self.client("mode", "off")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual((json.loads(out)["killSwitch"], json.loads(out)["enforcement"]), (False, ""))
        for profile in ("domainprofile", "privateprofile", "publicprofile"):
            self.assertIn("netsh advfirewall set %s firewallpolicy blockinbound,allowoutbound" % profile, self.tools())
        self.assertIn("reg delete %s /v LockdownPolicy /f" % key, self.tools())
        self.assertIn("netsh advfirewall firewall delete rule name=IRVO lockdown control plane", self.tools())
        self.stop(p)

    @unittest.skipUnless(OWN_NETNS and os.geteuid() == 0 and os.path.exists("/dev/net/tun"),
                         "needs root, /dev/net/tun and a network namespace of its own")
    def test_vpn_mode_end_to_end(self):
        p, _ = self.start()
        code, out, err = self.client("mode", "irvo")
        self.assertEqual((code, err), (0, ""), out)
        st = json.loads(out)
        self.assertEqual((st["mode"], st["tunnelUp"], st["coverage"], st["detail"]),
                         ("irvo", True, "device", "IRVO VPN"))
        self.assertEqual(st["expires"], "2030-01-02T02:04:05Z")
        self.assertEqual(self.plane.requests[0][1].get("authorization") or
                         self.plane.requests[0][1].get("Authorization"), "Bearer session-token")
        # The interface exists while the tunnel is up.
        self.assertEqual(subprocess.run(["ip", "link", "show", "IRVO"], capture_output=True).returncode, 0)
        tools = self.tools()
        self.assertIn("netsh interface ipv4 set address name=IRVO source=static addr=10.64.3.4 "
                      "mask=255.255.255.255 store=active", tools)
        self.assertIn("route add 127.0.0.1 mask 255.255.255.255 192.0.2.1", tools)
        self.assertIn("netsh interface ipv4 add route prefix=0.0.0.0/1 interface=IRVO metric=1 store=active", tools)
        before_off = len(tools)
        code, out, err = self.client("mode", "off")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out)["mode"], "off")
        self.assertEqual(self.plane.requests[-1][0], "/api/irvo/device/disconnect")
        self.assertIn("route delete 127.0.0.1", self.tools()[before_off:])
        self.assertNotEqual(subprocess.run(["ip", "link", "show", "IRVO"], capture_output=True).returncode, 0,
                            "clearing takes the interface away")
        self.stop(p)

    @unittest.skipUnless(OWN_NETNS and os.geteuid() == 0 and os.path.exists("/dev/net/tun"),
                         "needs root, /dev/net/tun and a network namespace of its own")
    def test_short_grant_is_renewed_in_place_then_expires_into_the_kill_switch(self):
        def short_grant(seconds, address):
            g = grant()
            g["expiresAt"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds))
            g["interface"]["address"] = address
            return g
        first = short_grant(6, "10.64.3.4/32")
        self.plane.answer = (200, json.dumps(first))
        p, _ = self.start()
        code, out, err = self.client("mode", "irvo")
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(json.loads(out)["expires"], first["expiresAt"])

        # Half way through its life the grant is renewed, in place: the
        # interface stays, only the address that differs is set again.
        second = short_grant(8, "10.64.3.9/32")
        self.plane.answer = (200, json.dumps(second))
        st = self.status_once(lambda st: st.get("expires") == second["expiresAt"], 20)
        self.assertEqual((st.get("mode"), st.get("tunnelUp"), st.get("expires")),
                         ("irvo", True, second["expiresAt"]), st)
        connects = [r for r in self.plane.requests if r[0] == "/api/irvo/device/connect"]
        self.assertGreaterEqual(len(connects), 2)
        tools = self.tools()
        self.assertIn("netsh interface ipv4 set address name=IRVO source=static addr=10.64.3.9 "
                      "mask=255.255.255.255 store=active", tools)
        self.assertEqual(sum(1 for t in tools if t.startswith("netsh interface ipv4 add route prefix=0.0.0.0/1")), 1,
                         "the split routes are not made again")
        self.assertEqual(subprocess.run(["ip", "link", "show", "IRVO"], capture_output=True).returncode, 0)

        # Renewals refused from now on: at the expiry the kill switch holds.
        self.plane.answer = (500, json.dumps({"error": "exit is full"}))
        st = self.status_once(lambda st: not st.get("tunnelUp"), 30)
        expired = time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                time.strptime(second["expiresAt"], "%Y-%m-%dT%H:%M:%SZ"))
        self.assertEqual((st["mode"], st["tunnelUp"], st["killSwitch"], st["enforcement"], st["detail"]),
                         ("irvo", False, True, "dns-block-only",
                          "IRVO grant expired at %s and could not be renewed: exit is full" % expired), st)
        self.assertNotIn("expires", st)
        self.assertNotEqual(subprocess.run(["ip", "link", "show", "IRVO"], capture_output=True).returncode, 0,
                            "the expired tunnel is gone")
        self.stop(p)

    @unittest.skipUnless(OWN_NETNS and os.geteuid() == 0 and os.path.exists("/dev/net/tun"),
                         "needs root, /dev/net/tun and a network namespace of its own")
    def test_exit_that_never_answers_turns_tunnel_up_false(self):
        # Nothing listens at the exit's endpoint: the keepalive's handshake
        # attempts go unanswered, and 15 s after the grant was applied the
        # status stops claiming a working tunnel; mode and kill switch stay.
        quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        quiet.bind(("127.0.0.1", 0))
        self.addCleanup(quiet.close)
        self.plane.answer = (200, json.dumps(grant("127.0.0.1:%d" % quiet.getsockname()[1])))
        p, _ = self.start()
        code, out, err = self.client("mode", "irvo")
        self.assertEqual((code, err), (0, ""), out)
        applied = time.time()
        self.assertTrue(json.loads(out)["tunnelUp"])
        st = self.status_once(lambda st: not st["tunnelUp"], 40, step=0.5)
        took = time.time() - applied
        self.assertEqual((st["mode"], st["tunnelUp"], st["killSwitch"], st["coverage"]),
                         ("irvo", False, True, "device-blocked"), st)
        self.assertRegex(st["detail"], r"^IRVO VPN: no handshake with the exit since \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertGreaterEqual(took, 14, "not before the margin has passed")
        # The initiations did reach the endpoint: traffic was waiting.
        quiet.settimeout(1)
        self.assertEqual(quiet.recv(2048)[0], 1)
        self.stop(p)


# Cases that need root, /dev/net/tun and a namespace of their own. They run
# as a CTest entry of their own (--root-cases), so their skip shows there
# instead of inside a passing run of all the others.
ROOT_CASES = {"test_vpn_mode_end_to_end",
              "test_short_grant_is_renewed_in_place_then_expires_into_the_kill_switch",
              "test_exit_that_never_answers_turns_tunnel_up_false"}


def cases(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from cases(t)
        else:
            yield t


if __name__ == "__main__":
    if not EXE:
        print("IRVO_DESKTOP is not set", file=sys.stderr)
        sys.exit(2)
    if OWN_NETNS:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root_cases = "--root-cases" in sys.argv[1:]
    everything = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    chosen = unittest.TestSuite(t for t in cases(everything)
                                if (getattr(t, "_testMethodName", "") in ROOT_CASES) == root_cases)
    result = unittest.TextTestRunner(verbosity=2).run(chosen)
    for test, reason in result.skipped:
        print("[  SKIPPED ] %s: %s" % (test.id(), reason))
    if not result.wasSuccessful() or result.testsRun == 0:
        sys.exit(1)
    # CTest reads 77 as a skip (SKIP_RETURN_CODE).
    sys.exit(77 if result.skipped else 0)
