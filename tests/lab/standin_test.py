#!/usr/bin/python3
"""The lab's route/netsh/reg stand-in: each command shape that the applier
emits, and what it does to a real network namespace.

Runs as root in a namespace of its own (skipped otherwise): an "eth0" with a
gateway on its subnet and a TUN interface "IRVO", like the lab's "pc". The
steps run in order, since each leaves state that the next one reads.
"""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
RULE = ["advfirewall", "firewall", "add", "rule", "name=IRVO block UDP/53 8.8.8.8", "dir=out", "action=block",
        "protocol=UDP", "remoteip=8.8.8.8", "remoteport=53"]
SKIP = 77
LOCK_KEY = r"HKLM\SOFTWARE\Calvestra\IRVO Desktop"
ADD = ["advfirewall", "firewall", "add", "rule"]
ALL_BUT_LOOPBACK = "0.0.0.0-10.64.0.0,10.64.0.2-126.255.255.255,128.0.0.0-255.255.255.255"


def default_gateway(output):
    """The product's reading of `route print -4`: the third field of the
    first line whose first two fields are 0.0.0.0 and whose third is an
    address."""
    for line in output.splitlines():
        f = line.split()
        if len(f) >= 4 and f[0] == f[1] == "0.0.0.0" and f[2] != "0.0.0.0" and f[2][0].isdigit():
            return f[2]
    return None


class StandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "irvo-standin-" + secrets.token_hex(4)
        cls.dir = tempfile.mkdtemp(prefix="irvo-standin-")
        cls.state = os.path.join(cls.dir, "state")
        os.makedirs(cls.state)
        for tool in ("route", "netsh", "reg"):
            os.symlink(os.path.join(HERE, "standin.sh"), os.path.join(cls.dir, tool))
        try:
            subprocess.run(["ip", "netns", "add", cls.ns], check=True)
            for cmd in (["link", "add", "eth0", "type", "veth", "peer", "name", "peer0"],
                        ["addr", "add", "192.0.2.2/24", "dev", "eth0"],
                        ["link", "set", "eth0", "up"], ["link", "set", "peer0", "up"],
                        ["link", "set", "lo", "up"],
                        ["route", "add", "default", "via", "192.0.2.1"],
                        ["tuntap", "add", "dev", "IRVO", "mode", "tun"]):
                subprocess.run(["ip", "-n", cls.ns, *cmd], check=True)
        except BaseException:
            cls.tearDownClass()  # unittest skips tearDownClass when setUpClass fails
            raise

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["ip", "netns", "del", cls.ns], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tool(self, program, *args, state=None):
        env = dict(os.environ, IRVO_LAB_STATE=state or self.state)
        r = subprocess.run(["ip", "netns", "exec", self.ns, os.path.join(self.dir, program), *args],
                           capture_output=True, text=True, env=env, timeout=30)
        return r.returncode, r.stdout + r.stderr

    def inside(self, *cmd):
        return subprocess.run(["ip", "netns", "exec", self.ns, *cmd], capture_output=True, text=True,
                              check=True).stdout

    def value(self, *path):
        try:
            with open(os.path.join(self.state, *path)) as f:
                return f.read().strip()
        except OSError:
            return None

    def test_command_shapes_in_order(self):
        routes = lambda: self.inside("ip", "-4", "route")
        rules = lambda: self.inside("nft", "list", "ruleset")
        eth0, irvo = (self.inside("cat", "/sys/class/net/%s/ifindex" % d).strip() for d in ("eth0", "IRVO"))
        steps = [
            # (program and arguments, exit status, output holds, state check)
            (["route", "print", "-4"], 0, "Active Routes:", None),
            (["route", "add", "203.0.113.2", "mask", "255.255.255.255", "192.0.2.1"], 0, "OK!",
             lambda: self.assertIn("203.0.113.2 via 192.0.2.1 dev eth0", routes())),
            (["route", "add", "203.0.113.2", "mask", "255.255.255.255", "192.0.2.1"], 1, "already exists", None),
            (["netsh", "interface", "ipv4", "set", "address", "name=IRVO", "source=static", "addr=10.64.0.7",
              "mask=255.255.255.255", "store=active"], 0, "",
             lambda: self.assertIn("10.64.0.7/32", self.inside("ip", "addr", "show", "IRVO"))),
            (["netsh", "interface", "ipv4", "set", "dnsservers", "name=IRVO", "source=static", "addr=10.64.0.1",
              "validate=no"], 0, "", lambda: self.assertEqual(self.value("dns", "IRVO"), "10.64.0.1")),
            # Without IF the interface comes from the gateway's subnet; a /32
            # address has none, whatever the adapter is called.
            (["route", "add", "0.0.0.0", "mask", "128.0.0.0", "10.64.0.1", "metric", "1"], 1,
             "the gateway does not lie on the same network as the interface",
             lambda: self.assertNotIn("0.0.0.0/1", routes())),
            # netsh names the interface, and an on-link prefix needs no next hop.
            (["netsh", "interface", "ipv4", "add", "route", "prefix=0.0.0.0/1", "interface=IRVO", "metric=1",
              "store=active"], 0, "Ok.", lambda: self.assertIn("0.0.0.0/1 dev IRVO scope link metric 1", routes())),
            (["netsh", "interface", "ipv4", "add", "route", "prefix=0.0.0.0/1", "interface=IRVO", "metric=1",
              "store=active"], 1, "already exists", None),
            (["netsh", "interface", "ipv4", "add", "route", "prefix=0.0.0.1/1", "interface=IRVO", "metric=1",
              "store=active"], 1, "parameter is incorrect", None),
            (["netsh", "interface", "ipv4", "add", "route", "prefix=128.0.0.0/1", "interface=Missing", "metric=1",
              "store=active"], 1, "syntax is incorrect", None),
            (["netsh", "interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=IRVO", "store=active"],
             0, "Ok.", lambda: self.assertNotIn("0.0.0.0/1", routes())),
            (["netsh", "interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=IRVO", "store=active"],
             1, "Element not found", None),
            # A gateway on an adapter's subnet is taken, whatever the adapter is called.
            (["netsh", "interface", "ipv4", "set", "address", "name=IRVO", "source=static", "addr=10.64.0.7",
              "mask=255.255.0.0", "store=active"], 0, "", None),
            (["route", "add", "128.0.0.0", "mask", "128.0.0.0", "10.64.0.1", "metric", "1"], 0, "OK!",
             lambda: self.assertIn("128.0.0.0/1 via 10.64.0.1 dev IRVO metric 1", routes())),
            (["route", "delete", "128.0.0.0", "mask", "128.0.0.0"], 0, "OK!",
             lambda: self.assertNotIn("128.0.0.0/1", routes())),
            (["route", "delete", "0.0.0.0", "mask", "128.0.0.0"], 1, "Element not found", None),
            (["route", "delete", "203.0.113.2"], 0, "OK!", lambda: self.assertNotIn("203.0.113.2", routes())),
            # IF names the interface by the index that route print lists; the
            # gateway must still lie on that interface's subnet.
            (["route", "print", "-4"], 0, "%3s...00 00 00 00 00 %02x ......eth0" % (eth0, int(eth0)), None),
            (["route", "add", "203.0.113.2", "mask", "255.255.255.255", "192.0.2.1", "if", eth0], 0, "OK!",
             lambda: self.assertIn("203.0.113.2 via 192.0.2.1 dev eth0", routes())),
            (["route", "delete", "203.0.113.2"], 0, "OK!", None),
            (["route", "add", "203.0.113.2", "mask", "255.255.255.255", "192.0.2.1", "if", irvo], 1,
             "the gateway does not lie on the same network as the interface",
             lambda: self.assertNotIn("203.0.113.2", routes())),
            (["route", "add", "203.0.113.2", "mask", "255.255.255.255", "192.0.2.1", "if", "99999"], 1,
             "the interface index is wrong", None),
            (["route", "add", "10.1.0.0", "mask", "255.0.255.0", "192.0.2.1"], 1, "Bad mask", None),
            (["route", "add", "10.1.0.0", "mask", "255.255.0.0", "192.0.2.01"], 1, "Bad gateway", None),
            (["netsh", "interface", "ipv4", "set", "address", "name=Missing", "source=static", "addr=10.64.0.7",
              "mask=255.255.255.255", "store=active"], 1, "syntax is incorrect", None),
            (["netsh", *RULE], 0, "Ok.", lambda: self.assertRegex(
                rules(), r'ip daddr 8\.8\.8\.8 udp dport 53 counter packets \d+ bytes \d+ drop '
                         r'comment "IRVO block UDP/53 8\.8\.8\.8"')),
            (["netsh", *RULE], 0, "Ok.", lambda: self.assertEqual(rules().count('"IRVO block UDP/53 8.8.8.8"'), 2)),
            (["netsh", "advfirewall", "firewall", "delete", "rule", "name=IRVO block UDP/53 8.8.8.8"], 0,
             "Deleted 2 rule(s).", lambda: self.assertNotIn("IRVO block", rules())),
            (["netsh", "advfirewall", "firewall", "delete", "rule", "name=IRVO block UDP/53 8.8.8.8"], 1,
             "No rules match", None),
            (["reg", "add", KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"], 0, "successfully",
             lambda: self.assertEqual(self.value("proxy", "ProxyEnable"), "1")),
            (["reg", "add", KEY, "/v", "ProxyServer", "/d", "socks=198.51.100.1:9050", "/f"], 0, "successfully",
             lambda: self.assertEqual(self.value("proxy", "ProxyServer"), "socks=198.51.100.1:9050")),
            (["reg", "add", KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"], 0, "successfully",
             lambda: self.assertEqual(self.value("proxy", "ProxyEnable"), "0")),
            # Shapes the applier does not emit are refused, whatever they resemble.
            (["route", "add", "0.0.0.0", "mask", "128.0.0.0", "10.64.0.1", "metric", "1", "if", "5"], 1,
             "unknown command shape", None),
            (["route", "print", "-6"], 1, "unknown command shape", None),
            (["netsh", "interface", "ipv4", "set", "address", "name=IRVO", "source=static", "addr=10.64.0.7",
              "mask=255.255.255.255"], 1, "unknown command shape", None),
            (["netsh", *RULE[:5], "dir=in", *RULE[6:]], 1, "unknown command shape", None),
            (["netsh", *RULE[:7], "protocol=ICMPv4", *RULE[8:]], 1, "not known", None),
            (["reg", "add", KEY.replace("HKCU", "HKLM"), "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"],
             1, "unknown command shape", None),
            (["reg", "add", KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "2", "/f"], 1, "Invalid syntax", None),
            (["reg", "add", KEY, "/v", "ProxyOverride", "/d", "<local>", "/f"], 1, "unknown command shape", None),
        ]
        for argv, status, holds, check in steps:
            with self.subTest(" ".join(argv)):
                rc, out = self.tool(*argv)
                self.assertEqual(rc, status, out)
                self.assertIn(holds, out)
                if check:
                    check()
        with open(os.path.join(self.state, "commands.log")) as f:
            self.assertEqual(len(f.readlines()), len(steps))
        with open(os.path.join(self.state, "refused.log")) as f:
            self.assertEqual(len(f.readlines()), sum(1 for s in steps if s[1] != 0))

    def test_lockdown_shapes_in_order(self):
        state = os.path.join(self.dir, "lockdown-state")
        os.makedirs(state)
        chain = lambda name: self.inside("nft", "list", "chain", "inet", "irvo_lab_policy", name)
        def has(name, *patterns):
            def check():
                text = chain(name)
                for p in patterns:
                    self.assertRegex(text, p)
            return check
        record = "domainprofile=blockinbound,allowoutbound;privateprofile=blockinbound,allowoutbound;" \
                 "publicprofile=blockinbound,allowoutbound"
        states = "domainprofile=on;privateprofile=on;publicprofile=off"
        steps = [
            # (program and arguments, exit status, output holds, state check)
            (["reg", "query", LOCK_KEY, "/v", "LockdownPolicy"], 1, "unable to find", None),
            (["netsh", "advfirewall", "show", "publicprofile", "firewallpolicy"], 0,
             "Firewall Policy                       BlockInbound,AllowOutbound", None),
            (["reg", "add", LOCK_KEY, "/v", "LockdownPolicy", "/d", record, "/f"], 0, "successfully", None),
            (["reg", "query", LOCK_KEY, "/v", "LockdownPolicy"], 0, "    LockdownPolicy    REG_SZ    " + record, None),
            (["reg", "add", LOCK_KEY, "/v", "LockdownFirewallState", "/d", states, "/f"], 0, "successfully", None),
            (["reg", "query", LOCK_KEY, "/v", "LockdownFirewallState"], 0,
             "    LockdownFirewallState    REG_SZ    " + states, None),
            (["reg", "delete", LOCK_KEY, "/v", "LockdownFirewallState", "/f"], 0, "successfully", None),
            (["reg", "query", LOCK_KEY, "/v", "LockdownFirewallState"], 1, "unable to find", None),
            (["reg", "add", LOCK_KEY, "/v", "Other", "/d", "x", "/f"], 1, "unknown command shape", None),
            (["reg", "add", LOCK_KEY, "/v", "LockdownNames", "/d", "plane.lab=198.51.100.1", "/f"], 0,
             "successfully", None),
            (["reg", "query", LOCK_KEY, "/v", "LockdownNames"], 0,
             "    LockdownNames    REG_SZ    plane.lab=198.51.100.1", None),
            # No Group Policy on the lab's PC.
            (["reg", "query", "HKLM\\SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\PublicProfile"], 1,
             "unable to find", None),
            (["reg", "query", "HKLM\\SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\Other"], 1,
             "unknown command shape", None),
            (["netsh", "advfirewall", "show", "publicprofile", "state"], 0, "State                                 ON",
             None),
            (["netsh", "advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"], 0, "Ok.",
             has("allow_out", r"policy drop;", r"ct state established,related accept", r"udp dport 53 accept",
                 r"meta skuid 64999 accept", r"udp sport 68 udp dport 67 accept")),
            (["netsh", "advfirewall", "set", "publicprofile", "state", "off"], 0, "Ok.",
             lambda: [self.assertRegex(chain(c).split("\n", 3)[3], r'^\s*accept comment "firewall off"')
                      for c in ("block_out", "block_in", "allow_out", "allow_in")]),
            (["netsh", "advfirewall", "show", "publicprofile", "state"], 0, "State                                 OFF",
             None),
            (["netsh", "advfirewall", "set", "publicprofile", "state", "on"], 0, "Ok.",
             lambda: self.assertNotIn("firewall off", chain("allow_out") + chain("block_out"))),
            (["netsh", "advfirewall", "set", "publicprofile", "state", "maybe"], 1, "not valid", None),
            (["netsh", "advfirewall", "show", "privateprofile", "firewallpolicy"], 0, "BlockInbound,BlockOutbound", None),
            (["netsh", *ADD, "name=IRVO lockdown loopback", "dir=out", "action=allow", "remoteip=127.0.0.0/8,::1"], 0,
             "Ok.", has("allow_out", r'ip daddr 127\.0\.0\.0/8 counter packets \d+ bytes \d+ accept comment '
                                     r'"IRVO lockdown loopback"', r'ip6 daddr ::1 counter .* accept')),
            (["netsh", *ADD, "name=IRVO lockdown loopback", "dir=in", "action=allow", "remoteip=127.0.0.0/8,::1"], 0,
             "Ok.", has("allow_in", r"ip saddr 127\.0\.0\.0/8 counter", r"ip6 saddr ::1 counter")),
            (["netsh", *ADD, "name=IRVO lockdown DHCP", "dir=out", "action=allow", "protocol=UDP", "localport=68",
              "remoteport=67"], 0, "Ok.", has("allow_out", r"udp sport 68 udp dport 67 counter .* accept")),
            (["netsh", *ADD, "name=IRVO lockdown DHCP", "dir=in", "action=allow", "protocol=UDP", "localport=68",
              "remoteport=67"], 0, "Ok.", has("allow_in", r"udp sport 67 udp dport 68 counter .* accept")),
            (["netsh", *ADD, "name=IRVO lockdown tunnel", "dir=in", "action=allow", "localip=10.64.0.7"], 0, "Ok.",
             has("allow_in", r"ip daddr 10\.64\.0\.7 counter .* accept")),
            (["netsh", *ADD, "name=IRVO lockdown exit", "dir=out", "action=allow", "protocol=UDP",
              "remoteip=203.0.113.2", "remoteport=51820"], 0, "Ok.",
             has("allow_out", r"ip daddr 203\.0\.113\.2 udp dport 51820 counter .* accept")),
            (["netsh", *ADD, "name=IRVO lockdown control plane", "dir=out", "action=allow", "protocol=TCP",
              "remoteip=198.51.100.1,198.51.100.2", "remoteport=443"], 0, "Ok.",
             has("allow_out", r"ip daddr \{ 198\.51\.100\.1, 198\.51\.100\.2 \} tcp dport 443 counter")),
            (["netsh", *ADD, "name=IRVO lockdown Tor", "dir=out", "action=allow", "protocol=TCP",
              "remoteip=0.0.0.0-255.255.255.255"], 0, "Ok.",
             has("allow_out", r"ip daddr 0\.0\.0\.0-255\.255\.255\.255 meta l4proto tcp counter .* accept")),
            (["netsh", *ADD, "name=IRVO lockdown no IPv6", "dir=out", "action=block",
              "remoteip=::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"], 0, "Ok.",
             has("block_out", r"policy accept;", r"ip6 daddr ::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff counter .* drop")),
            (["netsh", *ADD, "name=IRVO lockdown no DNS", "dir=out", "action=block", "protocol=UDP", "remoteport=53",
              "remoteip=" + ALL_BUT_LOOPBACK], 0, "Ok.",
             has("block_out", r"ip daddr \{ 0\.0\.0\.0-10\.64\.0\.0, 10\.64\.0\.2-126\.255\.255\.255, "
                              r"128\.0\.0\.0/1 \} udp dport 53 counter .* drop")),
            (["netsh", "advfirewall", "firewall", "delete", "rule", "name=IRVO lockdown loopback"], 0,
             "Deleted 2 rule(s).", lambda: self.assertNotIn("loopback", chain("allow_out") + chain("allow_in"))),
            (["netsh", "advfirewall", "set", "publicprofile", "firewallpolicy", "blockinbound,allowoutbound"], 0, "Ok.",
             has("allow_out", r"policy accept;")),
            (["netsh", "advfirewall", "show", "domainprofile", "firewallpolicy"], 0, "BlockInbound,BlockOutbound", None),
            (["reg", "delete", LOCK_KEY, "/v", "LockdownPolicy", "/f"], 0, "successfully", None),
            (["reg", "delete", LOCK_KEY, "/v", "LockdownPolicy", "/f"], 1, "unable to find", None),
            # Values and shapes that lockdown does not emit are refused.
            (["netsh", "advfirewall", "set", "allprofiles", "firewallpolicy", "allowoutbound,blockinbound"], 1,
             "not valid", None),
            (["netsh", "advfirewall", "set", "currentprofile", "firewallpolicy", "blockinbound,blockoutbound"], 1,
             "not known", None),
            (["netsh", "advfirewall", "show", "allprofiles", "firewallpolicy"], 1, "not known", None),
            (["netsh", *ADD, "name=IRVO lockdown loopback", "dir=out", "action=bypass", "remoteip=127.0.0.1"], 1,
             "not known", None),
            (["netsh", *ADD, "name=IRVO lockdown loopback", "dir=out", "action=allow", "remoteip=any"], 1,
             "remoteip value is invalid", None),
            (["netsh", *ADD, "name=IRVO lockdown exit", "dir=in", "action=allow", "protocol=UDP",
              "remoteip=203.0.113.2", "remoteport=51820"], 1, "unknown command shape", None),
            (["reg", "query", LOCK_KEY, "/v", "ProxyEnable"], 1, "unknown command shape", None),
        ]
        for argv, status, holds, check in steps:
            with self.subTest(" ".join(argv)):
                rc, out = self.tool(*argv, state=state)
                self.assertEqual(rc, status, out)
                self.assertIn(holds, out)
                if check:
                    check()

    def test_lockdown_policy_and_rules_act_on_traffic(self):
        """A block rule wins over an allow rule; with outbound blocked only
        allowed traffic leaves; replies come back although inbound is blocked."""
        state = os.path.join(self.dir, "traffic-state")
        os.makedirs(state)
        ns = "irvo-standin-peer-" + secrets.token_hex(4)
        subprocess.run(["ip", "netns", "add", ns], check=True)
        try:
            subprocess.run(["ip", "-n", self.ns, "link", "add", "lk0", "type", "veth", "peer", "name", "lk1", "netns",
                            ns], check=True)
            subprocess.run(["ip", "-n", self.ns, "addr", "add", "203.0.113.2/24", "dev", "lk0"], check=True)
            subprocess.run(["ip", "-n", self.ns, "link", "set", "lk0", "up"], check=True)
            subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"], check=True)
            for cmd in (["addr", "add", "203.0.113.1/24", "dev", "lk1"], ["link", "set", "lk1", "up"]):
                subprocess.run(["ip", "-n", ns, *cmd], check=True)
            # A TCP connection to a closed port: the peer's refusal is its answer.
            knock = ("import socket, sys\ntry:\n socket.create_connection((sys.argv[1], 9), timeout=1)\n"
                     "except ConnectionRefusedError:\n sys.exit(0)\nexcept OSError:\n sys.exit(1)\n")
            def answers(to, uid=None):
                who = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] if uid else []
                return subprocess.run(["ip", "netns", "exec", self.ns, *who, sys.executable, "-c", knock, to],
                                      capture_output=True).returncode == 0
            allow = [*ADD, "name=IRVO lockdown exit", "dir=out", "action=allow", "protocol=UDP",
                     "remoteip=203.0.113.1", "remoteport=51820"]
            cases = [
                # (command, whether the peer's answer then comes back)
                (None, True),
                (["advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"], False),
                ([*ADD, "name=IRVO lockdown loopback", "dir=out", "action=allow", "remoteip=203.0.113.1"], True),
                ([*ADD, "name=IRVO lockdown no IPv6", "dir=out", "action=block", "remoteip=203.0.113.0-203.0.113.9"],
                 False),
                (["advfirewall", "firewall", "delete", "rule", "name=IRVO lockdown no IPv6"], True),
                (["advfirewall", "firewall", "delete", "rule", "name=IRVO lockdown loopback"], False),
                (allow, False),  # UDP only, and this is TCP
                # A profile whose firewall is off applies nothing.
                (["advfirewall", "set", "publicprofile", "state", "off"], True),
                (["advfirewall", "set", "publicprofile", "state", "on"], False),
                (["advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"], True),
            ]
            for cmd, answered in cases:
                with self.subTest(" ".join(cmd or ["(no change)"])):
                    if cmd:
                        rc, out = self.tool("netsh", *cmd, state=state)
                        self.assertEqual(rc, 0, out)
                    self.assertEqual(answers("203.0.113.1"), answered)
                    # Default policies leave loopback alone.
                    self.assertTrue(answers("127.0.0.1"))
            with self.subTest("a program of Windows' own allow rule goes out under a block"):
                rc, out = self.tool("netsh", "advfirewall", "set", "allprofiles", "firewallpolicy",
                                    "blockinbound,blockoutbound", state=state)
                self.assertEqual(rc, 0, out)
                self.assertTrue(answers("203.0.113.1", uid=64999))
                self.assertFalse(answers("203.0.113.1"))
            with self.subTest("a program rule lets that program alone out, by its full path"):
                with open(os.path.join(state, "programs"), "w") as f:
                    f.write("/opt/tor/tor\t64998\n")
                for program, answered in (("/opt/tor/tor", True), ("/opt/tor/tor2", False), ("/opt/Tor/tor", False)):
                    rc, out = self.tool("netsh", *ADD, "name=IRVO lockdown Tor", "dir=out", "action=allow",
                                        "protocol=TCP", "program=" + program, "remoteip=0.0.0.0-255.255.255.255",
                                        state=state)
                    self.assertEqual(rc, 0, out)
                    self.assertEqual(answers("203.0.113.1", uid=64998), answered, program)
                    self.assertFalse(answers("203.0.113.1"), program)
                    self.tool("netsh", "advfirewall", "firewall", "delete", "rule", "name=IRVO lockdown Tor",
                              state=state)
            with self.subTest("a block rule wins over Windows' own allow rule, outside its address holes"):
                every = "0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255"
                for match, answered in (
                        (["remoteip=0.0.0.0-126.255.255.255,128.0.0.0-203.0.113.0,203.0.113.2-255.255.255.255"], True),
                        (["remoteip=" + every], False),
                        (["localip=0.0.0.0-126.255.255.255,128.0.0.0-203.0.113.1,203.0.113.3-255.255.255.255",
                          "remoteip=" + every], True),
                        (["localip=" + every, "remoteip=" + every], False)):
                    rc, out = self.tool("netsh", *ADD, "name=IRVO lockdown all else", "dir=out", "action=block",
                                        "protocol=TCP", *match, state=state)
                    self.assertEqual(rc, 0, out)
                    self.assertEqual(answers("203.0.113.1", uid=64999), answered, match)
                    self.assertTrue(answers("127.0.0.1", uid=64999))
                    self.tool("netsh", "advfirewall", "firewall", "delete", "rule", "name=IRVO lockdown all else",
                              state=state)
                rc, out = self.tool("netsh", *ADD, "name=IRVO lockdown all else", "dir=out", "action=block",
                                    "protocol=UDP", "remoteport=1-66,68-65535", "remoteip=" + every, state=state)
                self.assertEqual(rc, 0, out)
                self.assertRegex(self.inside("nft", "list", "ruleset"), r"udp dport \{ 1-66, 68-65535 \}")
                self.tool("netsh", "advfirewall", "firewall", "delete", "rule", "name=IRVO lockdown all else",
                          state=state)
            with self.subTest("a change of policy authorizes an open connection again"):
                self.tool("netsh", "advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound",
                          state=state)
                server = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", (
                    "import socket\ns = socket.create_server(('203.0.113.1', 7))\nc, _ = s.accept()\n"
                    "c.settimeout(20)\nwhile True:\n d = c.recv(64)\n if not d: break\n c.sendall(d)\n")])
                go = os.path.join(self.dir, "reauthorize.go")
                client = subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, "-c", (
                    "import os, socket, sys, time\n"
                    "for _ in range(50):\n try:\n  c = socket.create_connection(('203.0.113.1', 7), timeout=2); break\n"
                    " except OSError: time.sleep(0.1)\n"
                    "c.sendall(b'a'); print(c.recv(1).decode(), flush=True)\n"
                    "while not os.path.exists(sys.argv[1]): time.sleep(0.05)\n"
                    "c.settimeout(2)\nc.sendall(b'b')\n"
                    "try:\n print(c.recv(1).decode() or '-')\nexcept OSError:\n print('-')\n"), go],
                    stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(client.stdout.readline().strip(), "a")
                    rc, out = self.tool("netsh", "advfirewall", "set", "allprofiles", "firewallpolicy",
                                        "blockinbound,blockoutbound", state=state)
                    self.assertEqual(rc, 0, out)
                    open(go, "w").close()
                    self.assertEqual(client.communicate(timeout=20)[0].strip(), "-")
                finally:
                    for p in (client, server):
                        p.kill()
                        p.wait()
                    self.tool("netsh", "advfirewall", "set", "allprofiles", "firewallpolicy",
                              "blockinbound,allowoutbound", state=state)
        finally:
            subprocess.run(["ip", "netns", "del", ns])

    def test_route_print_is_read_as_the_live_default_gateway(self):
        rc, out = self.tool("route", "print", "-4")
        self.assertEqual(rc, 0, out)
        self.assertEqual(default_gateway(out), "192.0.2.1")
        self.inside("ip", "route", "replace", "default", "via", "192.0.2.9")
        try:
            self.assertEqual(default_gateway(self.tool("route", "print", "-4")[1]), "192.0.2.9")
        finally:
            self.inside("ip", "route", "replace", "default", "via", "192.0.2.1")


    def test_route_print_lists_the_default_route_windows_would_not_use_first(self):
        """Two adapters with a default route each, and an on-link one: the
        rows' order is not documented, so the higher metrics come first and
        a reader that takes the first gateway takes the wrong one."""
        for cmd in (["link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0-far"],
                    ["addr", "add", "198.51.100.130/26", "dev", "wlan0"],
                    ["link", "set", "wlan0", "up"], ["link", "set", "wlan0-far", "up"],
                    ["route", "add", "default", "via", "198.51.100.129", "metric", "50"],
                    ["route", "add", "default", "dev", "wlan0", "metric", "100"]):
            self.inside("ip", *cmd)
        try:
            rc, out = self.tool("route", "print", "-4")
            self.assertEqual(rc, 0, out)
            defaults = [l.split() for l in out.splitlines() if l.split()[:2] == ["0.0.0.0", "0.0.0.0"]]
            self.assertEqual([(d[2], d[4]) for d in defaults],
                             [("On-link", "125"), ("198.51.100.129", "75"), ("192.0.2.1", "25")])
            self.assertEqual(default_gateway(out), "198.51.100.129")
        finally:
            self.inside("ip", "link", "del", "wlan0")

    def test_a_moved_default_gateway_is_printed_and_takes_the_host_route(self):
        """Another network plugged in takes the IPv4 default route: `route
        print -4` names its gateway on that link's address, and the exit's
        host route moves there the way the daemon moves it."""
        for cmd in (["link", "add", "eth1", "type", "veth", "peer", "name", "peer1"],
                    ["addr", "add", "198.51.100.66/26", "dev", "eth1"],
                    ["link", "set", "eth1", "up"], ["link", "set", "peer1", "up"]):
            self.inside("ip", *cmd)
        state = os.path.join(self.dir, "gateway-state")
        os.makedirs(state)
        tool = lambda *argv: self.tool(*argv, state=state)
        host = lambda: self.inside("ip", "-4", "route", "show", "203.0.113.2/32")
        try:
            self.assertEqual(tool("route", "add", "203.0.113.2", "mask", "255.255.255.255", "192.0.2.1"),
                             (0, " OK!\n"))
            self.inside("ip", "route", "replace", "default", "via", "198.51.100.65", "dev", "eth1")
            rc, out = tool("route", "print", "-4")
            self.assertEqual(rc, 0, out)
            self.assertEqual(default_gateway(out), "198.51.100.65")
            self.assertRegex(out, r"\n +0\.0\.0\.0 +0\.0\.0\.0 +198\.51\.100\.65 +198\.51\.100\.66 ")
            # Until it moves, the host route still names the old gateway.
            self.assertRegex(out, r"\n +203\.0\.113\.2 +255\.255\.255\.255 +192\.0\.2\.1 +192\.0\.2\.2 ")
            self.assertEqual(tool("route", "delete", "203.0.113.2")[0], 0)
            self.assertEqual(tool("route", "add", "203.0.113.2", "mask", "255.255.255.255", "198.51.100.65"),
                             (0, " OK!\n"))
            self.assertIn("via 198.51.100.65 dev eth1", host())
            self.assertRegex(tool("route", "print", "-4")[1],
                             r"\n +203\.0\.113\.2 +255\.255\.255\.255 +198\.51\.100\.65 +198\.51\.100\.66 ")
        finally:
            self.inside("ip", "route", "replace", "default", "via", "192.0.2.1", "dev", "eth0")
            self.inside("ip", "link", "del", "eth1")
            subprocess.run(["ip", "-n", self.ns, "route", "del", "203.0.113.2/32"], capture_output=True)

if __name__ == "__main__":
    if os.geteuid() != 0 or shutil.which("nft") is None:
        print("needs root and nftables: skipped")
        sys.exit(SKIP)
    unittest.main()
