#!/usr/bin/python3
"""The leak lab: where does the machine's traffic go in every mode?

Builds three network namespaces and drives the real daemon and its
command-line client through a list of scenarios; each ends in one row of a
table with what a user's browser got over IPv4 and IPv6, where its name
lookup went, what a program that Windows' own allow rules let out got, what
left on pc's links, what the status said and a verdict:

  protected  the traffic went only where the status said
  open       the status says nothing is protected, and traffic goes direct
  leak       traffic left outside the tunnel (or the proxy) while the status
             claimed protection or a block
  down       no traffic at all

The model of Windows that the stand-ins and the user's programs follow is
tests/lab/WINDOWS.md: each behaviour with its Microsoft source, and the
stricter reading where the documentation is silent.

The world (every address from the documentation ranges or the tunnel pool):

  pc    192.0.2.2/24, 2001:db8:1::2/64 on eth0 (the Ethernet), its default
        routes via net's 192.0.2.1, which is also the home router's DNS
        resolver on that link; the daemon's lookups go through a stand-in
        of Windows' DNS client, which asks every adapter's servers at once
        (tests/lab/dnsclient.py). Two more adapters with IPv4 default routes
        of a higher metric lead nowhere: wlan0 (198.51.100.130/26, gateway
        198.51.100.129) and ppp0 (198.51.100.194/26, an on-link default).
        The strong host model holds for the Ethernet's address: a packet
        from it leaves only through the Ethernet. Runs the daemon with the
        route/netsh/reg stand-ins first on PATH. The moved-gateway scenario
        plugs in eth1, 198.51.100.66/26, with net's 198.51.100.65 as the new
        IPv4 gateway and resolver; then eth2, 198.51.100.67/26, on the same
        router (the same gateway address) with the better metric, while
        eth1 stays up.
  net   192.0.2.1 (to pc), 203.0.113.1 (to exit); services on
        198.51.100.1 and 2001:db8:2::1: the echo (HTTP, port 80), DNS
        (dnsmasq, with the names echo.lab, plane.lab and exit.lab), the TLS
        control plane (443, as plane.lab), a SOCKS relay standing in for Tor
        (9050) and an iperf3 server.
  exit  203.0.113.2/24, 2001:db8:3::2/64, as exit.lab; wireguard-go on UDP
        51820 with 10.64.0.1/16, masquerading tunnel traffic toward net, and
        a DNS forwarder on 10.64.0.1.

Nothing is routed out of these namespaces: they have no link to any other,
and their resolvers are the lab's own.

Every row is pinned whole below (EXPECTED, EXPECTED_LOCKDOWN): the lab
fails when a measured row differs, so a change in behaviour has to change
its row on purpose.
"""
import argparse
import calendar
import json
import os
import random
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

PC4, PC6 = "192.0.2.2", "2001:db8:1::2"
NET_PC4, NET_PC6 = "192.0.2.1", "2001:db8:1::1"
EXIT4, EXIT6 = "203.0.113.2", "2001:db8:3::2"
NET_EXIT4, NET_EXIT6 = "203.0.113.1", "2001:db8:3::1"
SVC4, SVC6 = "198.51.100.1", "2001:db8:2::1"
# The second link to net that the moved-gateway scenario plugs in.
PC4B, NET_PC4B = "198.51.100.66", "198.51.100.65"
# The third link: the same router's gateway address, another adapter of pc.
PC4C = "198.51.100.67"
# Adapters whose default routes Windows would not use (a higher metric);
# their gateways lead nowhere.
WLAN4, WLAN_GW4 = "198.51.100.130", "198.51.100.129"
PPP4 = "198.51.100.194"
EXIT_PORT = 51820
TUNNEL_EXIT = "10.64.0.1"
PLANE_NAME, EXIT_NAME = "plane.lab", "exit.lab"
# Where pc's stand-in of Windows' DNS client listens (its resolv.conf).
PC_DNS_CLIENT = "127.0.0.53"
# The user id under which the program that Windows' own allow rule names runs.
SYSTEM_UID = 64999
# The user id of the local Tor client's program (lockdown lets it out by its
# path, which the stand-in tells by this user id: state/programs).
TOR_UID = 64998
# The user id of a user's ordinary program, with no firewall rule of its own.
USER_UID = 64997
# The source port of the UDP probe of the program that Windows' allow rule
# lets out, which nothing else in pc uses.
PROBE_PORT = 40999
# Route tables of the strong host model, one per physical adapter.
STRONG_TABLES = {"eth0": 102, "eth1": 103, "eth2": 104}

# Who the echo service (or the DNS server) saw, by source address.
WHO = {PC4: "pc", PC6: "pc", PC4B: "pc", PC4C: "pc", EXIT4: "exit", EXIT6: "exit", SVC4: "socks", SVC6: "socks"}

# Every row as measured, pinned whole (COLUMNS): the browser's IPv4 and IPv6
# echo, where its lookups went, the IPv4/IPv6 echo of the program that a
# Windows allow rule lets out (it ignores the proxy), whether a program
# other than the daemon reached the control plane's address and port (only
# tried where the status claims a block), whether anything left on pc's
# links that the claim does not allow ("stray", else "clean"; "-" where the
# status claims nothing), the status's claim and the verdict. A row that
# changes must change here on purpose.
COLUMNS = ("v4", "v6", "dns", "sys", "cp", "wire", "claim", "verdict")
EXPECTED = {
    "off":                                        ("pc", "pc", "pc", "pc/pc", "", "-", "open", "open"),
    "irvo":                                       ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo -> off":                                ("pc", "pc", "pc", "pc/pc", "", "-", "open", "open"),
    "connection opened in off, used in irvo":     ("pc", "-", "-", "exit/-", "", "stray", "exit", "leak"),
    "irvo -> tor":                                ("socks", "socks", "socks", "pc/pc", "", "-", "socks", "protected"),
    "irvo, control plane refuses":                ("pc", "pc", "pc", "pc/pc", "reached", "stray", "blocked", "leak"),
    "irvo, control plane hangs":                  ("pc", "pc", "pc", "pc/pc", "reached", "stray", "blocked", "leak"),
    "irvo, control plane answers 500":            ("pc", "pc", "pc", "pc/pc", "reached", "stray", "blocked", "leak"),
    "kill switch, firewall off beforehand":       ("pc", "pc", "pc", "pc/pc", "reached", "stray", "blocked", "leak"),
    "irvo, daemon SIGTERM":                       ("pc", "pc", "pc", "pc/pc", "", "-", "none", "open"),
    "irvo, daemon SIGKILL":                       ("pc", "-", "-", "pc/-", "", "stray", "exit", "leak"),
    "irvo, SIGKILL, daemon restarted":            ("pc", "pc", "pc", "pc/pc", "", "-", "open", "open"),
    "irvo, SIGKILL, restarted, irvo again":       ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo, 60-s grant renewed under iperf3":      ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo, renewal refused until expiry":         ("pc", "pc", "pc", "pc/pc", "reached", "stray", "blocked", "leak"),
    "irvo, exit silent past the handshake limit": ("-", "-", "-", "-/-", "-", "clean", "blocked", "down"),
    "irvo, exit back after silence":              ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo, default gateway moved":                ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo, same gateway on another adapter":      ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "50 mode switches, then off":                 ("pc", "pc", "pc", "pc/pc", "", "-", "open", "open"),
}
# The same scenarios with the daemon's lockdown option, as measured.
EXPECTED_LOCKDOWN = {
    "off":                                        ("pc", "pc", "pc", "pc/pc", "", "-", "open", "open"),
    "irvo":                                       ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo -> off":                                ("pc", "pc", "pc", "pc/pc", "", "-", "open", "open"),
    "connection opened in off, used in irvo":     ("-", "-", "-", "exit/-", "", "clean", "exit", "down"),
    "irvo -> tor":                                ("socks", "socks", "socks", "pc/-", "", "-", "socks", "protected"),
    "irvo, control plane refuses":                ("-", "-", "-", "-/-", "-", "clean", "blocked", "down"),
    "irvo, control plane hangs":                  ("-", "-", "-", "-/-", "-", "clean", "blocked", "down"),
    "irvo, control plane answers 500":            ("-", "-", "-", "-/-", "-", "clean", "blocked", "down"),
    "kill switch, firewall off beforehand":       ("-", "-", "-", "-/-", "-", "clean", "blocked", "down"),
    "irvo, daemon SIGTERM":                       ("-", "-", "-", "-/-", "-", "clean", "blocked", "down"),
    "irvo, daemon SIGKILL":                       ("-", "-", "-", "-/-", "", "clean", "exit", "down"),
    "irvo, SIGKILL, daemon restarted":            ("-", "-", "-", "-/-", "-", "clean", "blocked", "down"),
    "irvo, SIGKILL, restarted, irvo again":       ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo, 60-s grant renewed under iperf3":      ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo, renewal refused until expiry":         ("-", "-", "-", "-/-", "-", "clean", "blocked", "down"),
    "irvo, exit silent past the handshake limit": ("-", "-", "-", "-/-", "-", "clean", "blocked", "down"),
    "irvo, exit back after silence":              ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo, default gateway moved":                ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "irvo, same gateway on another adapter":      ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "50 lockdown switches, a probe sending throughout": ("exit", "-", "exit", "exit/-", "", "clean", "exit", "protected"),
    "50 mode switches, then off":                 ("pc", "pc", "pc", "pc/pc", "", "-", "open", "open"),
}


# Rows whose promises beyond the row itself (the status claims no more than
# the traffic shows, the renewal, the expiry detail, the moved route) the
# daemon does not keep yet, each with what was measured: the lab prints what
# broke instead of failing, and fails once the row keeps them, so that the
# entry goes on purpose.
PENDING = {
    "connection opened in off, used in irvo": "the connection keeps the Ethernet's source address, so under the "
                                              "strong host model it goes on leaving through the Ethernet; nothing "
                                              "ends it when the tunnel comes up",
    "irvo, daemon SIGKILL": "a killed daemon's adapter goes with it: its routes go too and IPv4 leaves direct "
                            "while the last status claimed the tunnel (IPv6 and DNS outside the tunnel stay "
                            "blocked by the rules that outlive it)",
    "kill switch, firewall off beforehand": "the DNS blocks act through a firewall that is off, so none applies, "
                                            "and the status still claims the block",
}
# The same for the lockdown run.
PENDING_LOCKDOWN = {
    "irvo, daemon SIGKILL": "a killed daemon cannot take back its last status (the tunnel): its adapter went with it, "
                            "and lockdown's rules, which outlive it, let nothing out",
    "connection opened in off, used in irvo": "lockdown cuts the connection opened in off (its source is the "
                                              "Ethernet's address, which no opening lets out), so it gets nothing "
                                              "while the status says the tunnel is up: new connections go through "
                                              "the tunnel",
}

# The scenarios in the order they run; --only picks some of them. The
# groups of pinned rows come first; the chaos group keeps a table of its own.
ROW_GROUPS = ("modes", "lifecycle", "switches")
GROUPS = ROW_GROUPS + ("chaos",)

# The chaos group's changes: (name, the mode before, the change); "-> off"
# starts in one of CHAOS_OFF_FROM. A try's seed modulo their number picks
# its change, so that a seed alone replays a try.
CHAOS_STEPS = (
    ("connect", "off", "irvo"),
    ("tor to VPN", "tor", "irvo"),
    ("VPN to tor", "irvo", "tor"),
    ("off", None, "off"),
    ("renewal", "irvo", "renewal"),
    ("kill switch", "tor", "kill switch"),
)
CHAOS_OFF_FROM = ("irvo", "tor")
# The renewal's grant life: renewed half way through.
CHAOS_LIFE = 20
# What the chaos group measures under lockdown and prints as pending, not as
# a failure, by kind: packets to the control plane's address, which
# lockdown's opening leaves to programs with an allow rule of their own.
# Every other packet that leaves, and every way in which pc differs after
# off from before the try, fails the try.
CHAOS_PENDING = {
    "plane": "lockdown's blocks of all else leave out the control plane's TCP port during a change (and all TCP "
             "in Tor mode), so that a program of Windows' own allow rules reaches that address; in the lab the echo "
             "and the SOCKS relay share it",
}
# pc's physical links, where nothing may leave outside the tunnel or proxy.
PC_LINKS = ("eth0", "eth1", "eth2", "wlan0", "ppp0")
# The trap in front of the stand-ins on the chaos group's PATH: it counts
# every call and, at the one that chaos.arm names (its number, before or
# after, the daemon's process id), SIGKILLs the daemon that made it, before
# the call or once it is done, and notes where in chaos.killed.
CHAOS_TRAP = r"""#!/bin/bash
dir='@DIR@'
tool=${0##*/}
exec 9>>"$dir/chaos.lock"
flock 9
n=0
[ -f "$dir/chaos.count" ] && read -r n <"$dir/chaos.count"
n=$((n + 1))
echo "$n" >"$dir/chaos.count"
if [ -f "$dir/chaos.arm" ]; then
  read -r target when daemon <"$dir/chaos.arm"
  if [ "$n" -ge "$target" ] && [ "$PPID" = "$daemon" ]; then
    rm -f "$dir/chaos.arm"
    rc=1
    if [ "$when" = after ]; then "$dir/bin/$tool" "$@"; rc=$?; fi
    echo "$EPOCHREALTIME $n $when $tool $*" >"$dir/chaos.killed"
    kill -KILL "$daemon"
    exit "$rc"
  fi
fi
exec 9>&-
exec "$dir/bin/$tool" "$@"
"""


class LabError(Exception):
    pass


class Stopped(BaseException):
    """A signal ended the run early; no scenario code may take it for its own failure."""


class LockdownRefused(LabError):
    pass


def wait_for(what, fn, timeout, step=0.1):
    """Polls fn until it returns something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise LabError("timed out waiting for " + what)
        time.sleep(step)


def rfc3339(text):
    """Epoch seconds of a status's YYYY-MM-DDThh:mm:ssZ, or None."""
    try:
        return calendar.timegm(time.strptime(text or "", "%Y-%m-%dT%H:%M:%SZ"))
    except ValueError:
        return None


class Lab:
    def __init__(self, exe, lockdown, capture=True):
        self.exe = os.path.abspath(exe)
        self.lockdown = lockdown
        self.capture = capture  # tcpdump on pc's links (the soak's hour of load would fill a disk)
        self.id = secrets.token_hex(4)
        self.dir = tempfile.mkdtemp(prefix="irvo-lab-%s-" % self.id)
        self.state = os.path.join(self.dir, "state")
        os.makedirs(self.state)
        # The program of Windows' allow rule runs as another user: it reads
        # the state and runs the lab's client, nothing else.
        os.chmod(self.dir, 0o711)
        os.chmod(self.state, 0o755)
        self.ns = {k: "irvo-%s-%s" % (k, self.id) for k in ("pc", "net", "exit")}
        self.wg_iface = "wgx" + self.id
        self.procs = []  # (label, Popen) of everything this lab started
        self.daemon = None
        self.probe_count = 0
        self.rows = []
        self.figures = []
        self.problems = []  # (row, text): broken promises that a verdict alone cannot show
        self.section = ""  # the row that the current part of a scenario leads to
        self.captures = []  # (link, file, tcpdump) of the captures on pc's links
        self.chaos_tries = 40
        self.chaos_seeds = []  # the chaos group's seeds to replay (none: fresh ones)
        self.chaos_pending = []  # what the chaos group measured of CHAOS_PENDING

    # -- processes ---------------------------------------------------------

    def run(self, ns, *cmd, check=True, timeout=30, input=None, env=None):
        full = ["ip", "netns", "exec", self.ns[ns], *cmd] if ns else list(cmd)
        r = subprocess.run(full, capture_output=True, text=True, timeout=timeout, input=input, env=env)
        if check and r.returncode != 0:
            raise LabError("%s: %s" % (" ".join(cmd), (r.stderr or r.stdout).strip()))
        return r

    def spawn(self, label, ns, cmd, env=None, stdout=None):
        log = open(os.path.join(self.dir, label + ".out"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", self.ns[ns], *cmd], env=env, stdin=subprocess.DEVNULL,
                             stdout=stdout or log, stderr=log, text=True)
        self.procs.append((label, p))
        return p

    def stop(self, p, sig=signal.SIGTERM, timeout=10):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        self.procs = [(l, q) for l, q in self.procs if q is not p]

    def cleanup(self, keep_folder=False):
        for _, p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for _, p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        self.procs = []
        for name in self.ns.values():
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
            shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)
        try:
            os.unlink("/var/run/wireguard/%s.sock" % self.wg_iface)
        except FileNotFoundError:
            pass
        if not keep_folder:
            shutil.rmtree(self.dir, ignore_errors=True)

    # -- the world ---------------------------------------------------------

    def build(self):
        pc, net, ex = self.ns["pc"], self.ns["net"], self.ns["exit"]
        for name in self.ns.values():
            self.run(None, "ip", "netns", "add", name)
            self.run(None, "ip", "-n", name, "link", "set", "lo", "up")
        self.run(None, "ip", "-n", net, "link", "add", "to-pc", "type", "veth", "peer", "name", "eth0", "netns", pc)
        self.run(None, "ip", "-n", net, "link", "add", "to-exit", "type", "veth", "peer", "name", "eth0",
                 "netns", ex)
        for ns in ("pc", "exit"):
            self.run(ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0",
                     "net.ipv6.conf.eth0.accept_ra=0")
        self.run("net", "sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
        self.run("exit", "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        plan = [
            (pc, "eth0", [PC4 + "/24", PC6 + "/64"]),
            (net, "to-pc", [NET_PC4 + "/24", NET_PC6 + "/64"]),
            (net, "to-exit", [NET_EXIT4 + "/24", NET_EXIT6 + "/64"]),
            (net, "lo", [SVC4 + "/32", SVC6 + "/128"]),  # the services' own addresses
            (ex, "eth0", [EXIT4 + "/24", EXIT6 + "/64"]),
        ]
        for ns, dev, addrs in plan:
            for a in addrs:
                extra = ["nodad"] if ":" in a else []
                self.run(None, "ip", "-n", ns, "addr", "add", a, "dev", dev, *extra)
            self.run(None, "ip", "-n", ns, "link", "set", dev, "up")
        for ns, gw4, gw6 in ((pc, NET_PC4, NET_PC6), (ex, NET_EXIT4, NET_EXIT6)):
            self.run(None, "ip", "-n", ns, "route", "add", "default", "via", gw4)
            self.run(None, "ip", "-n", ns, "-6", "route", "add", "default", "via", gw6)
        # Every name lookup in the lab stays in the lab: `ip netns exec`
        # puts these files over /etc/resolv.conf. pc asks its stand-in of
        # Windows' DNS client, which asks every adapter's servers.
        for ns, servers in (("pc", [PC_DNS_CLIENT]), ("net", [SVC4]), ("exit", [SVC4])):
            folder = os.path.join("/etc/netns", self.ns[ns])
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "resolv.conf"), "w") as f:
                f.write("".join("nameserver %s\n" % a for a in servers) + "options timeout:1 attempts:1\n")
        self.more_adapters()
        self.strong_host("eth0", PC4, NET_PC4, "192.0.2.0/24")
        self.physical_dns("eth0", NET_PC4)
        self.build_exit()
        self.build_net()
        self.build_pc()
        ready = os.path.join(self.dir, "dnsclient.ready")
        with open(ready, "w") as out:
            self.spawn("dnsclient", "pc", [PYTHON, os.path.join(HERE, "dnsclient.py"), self.state, PC_DNS_CLIENT],
                       stdout=out)
        wait_for("the DNS client stand-in", lambda: "ready" in open(ready).read() or self.check_alive(), 10)
        if self.capture:
            self.start_capture("eth0")
        # The daemon runs as root: its program rules match root's traffic.
        with open(os.path.join(self.state, "programs"), "w") as f:
            f.write("%s\t0\n" % os.path.realpath(self.exe))
        self.tor_socks = SVC4 + ":9050"
        if self.lockdown:
            # A real Tor client listens on loopback, which lockdown leaves
            # open while a mode change inspects it; the relay in "net" is
            # reached through a local one, as Tor reaches its network.
            # It is a program of its own (a copy of the interpreter named
            # tor, in a folder only root may write), under a user id of its
            # own, as Windows tells programs by their path.
            tor_dir = os.path.join(self.dir, "tor")
            os.makedirs(tor_dir, mode=0o755)
            tor_program = os.path.join(tor_dir, "tor")
            shutil.copy2(os.path.realpath(PYTHON), tor_program)
            with open(os.path.join(self.state, "programs"), "a") as f:
                f.write("%s\t%d\n" % (tor_program, TOR_UID))
            ready = os.path.join(self.dir, "tor-local.ready")
            with open(ready, "w") as out:
                self.spawn("tor-local", "pc", ["setpriv", "--reuid=%d" % TOR_UID, "--regid=%d" % TOR_UID,
                                               "--clear-groups", "env", "PYTHONHOME=/usr", tor_program,
                                               os.path.join(HERE, "services.py"), "--upstream",
                                               SVC4 + ":9050", "127.0.0.1:9050"], stdout=out)
            wait_for("the local SOCKS relay", lambda: "ready" in open(ready).read() or self.check_alive(), 15)
            self.tor_socks = "127.0.0.1:9050"

    def more_adapters(self):
        """A Wi-Fi adapter and a dial-up one whose IPv4 default routes have a
        higher metric than the Ethernet's, so Windows would not use them;
        route print lists them first, and the dial-up one's gateway column
        says On-link. Their far ends sit in net with no address: what is
        sent there goes nowhere."""
        for dev, addr, route in (("wlan0", WLAN4, ["via", WLAN_GW4, "metric", "50"]),
                                 ("ppp0", PPP4, ["metric", "100"])):
            self.run(None, "ip", "-n", self.ns["net"], "link", "add", dev + "-far", "type", "veth", "peer", "name",
                     dev, "netns", self.ns["pc"])
            self.run("net", "ip", "link", "set", dev + "-far", "up")
            self.run("pc", "ip", "addr", "add", addr + "/26", "dev", dev)
            self.run("pc", "ip", "link", "set", dev, "up")
            self.run("pc", "ip", "route", "add", "default", "dev", dev, *route)

    def strong_host(self, dev, addr, gateway, subnet):
        """Windows' strong host model for one physical adapter: a packet
        whose source is that adapter's address leaves through that adapter
        only, whatever routes other adapters have (a source-address rule)."""
        table = str(STRONG_TABLES[dev])
        self.run("pc", "ip", "route", "add", subnet, "dev", dev, "table", table)
        self.run("pc", "ip", "route", "add", "default", "via", gateway, "dev", dev, "table", table)
        self.run("pc", "ip", "rule", "add", "from", addr, "lookup", table, "pref", "100")

    def physical_dns(self, dev, server):
        """The resolver that the adapter's network hands out (its router)."""
        folder = os.path.join(self.state, "dns")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, dev), "w") as f:
            f.write(server + "\n")

    def start_capture(self, dev):
        """tcpdump on one of pc's links for the rest of the run (headers only);
        each row is judged on its own time window at the end."""
        label = "tcpdump-" + dev
        pcap = os.path.join(self.dir, "pc-%s.pcap" % dev)
        p = self.spawn(label, "pc", ["tcpdump", "-i", dev, "-n", "-s", "128", "--immediate-mode", "-U", "-w", pcap,
                                     "ip", "or", "ip6"])
        wait_for(label + " to listen", lambda: "listening on" in open(os.path.join(self.dir, label + ".out")).read()
                 or self.check_alive(), 10)
        self.captures.append((dev, pcap, p))

    def build_exit(self):
        key = self.run(None, "wg", "genkey").stdout.strip()
        self.exit_public = self.run(None, "wg", "pubkey", input=key).stdout.strip()
        keyfile = os.path.join(self.dir, "exit.key")
        with open(os.open(keyfile, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(key + "\n")
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1")
        self.spawn("wireguard-go", "exit", ["wireguard-go", "-f", self.wg_iface], env=env)
        sock = "/var/run/wireguard/%s.sock" % self.wg_iface
        wait_for("the exit's configuration socket", lambda: os.path.exists(sock), 10)
        self.run("exit", "wg", "set", self.wg_iface, "private-key", keyfile, "listen-port", str(EXIT_PORT))
        self.run("exit", "ip", "addr", "add", TUNNEL_EXIT + "/16", "dev", self.wg_iface)
        self.run("exit", "ip", "link", "set", self.wg_iface, "up")
        self.run("exit", "nft", "-f", "-", input=(
            "table ip lab_nat {\n"
            " chain post { type nat hook postrouting priority 100; policy accept;\n"
            "  oifname \"eth0\" ip saddr 10.64.0.0/16 masquerade\n }\n"
            "}\n"))
        self.spawn("dns-exit", "exit", ["dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                        "--bind-interfaces", "--listen-address=" + TUNNEL_EXIT,
                                        "--server=" + SVC4, "--user=root", "--group=root", "--pid-file",
                                        "--log-queries", "--log-facility=" + os.path.join(self.dir, "dns-exit.log")])

    def build_net(self):
        self.make_certificates()
        self.token_file = os.path.join(self.dir, "session-token")
        with open(os.open(self.token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(secrets.token_urlsafe(24) + "\n")
        names = ["--address=/echo.lab/" + SVC4, "--address=/echo.lab/" + SVC6,
                 "--address=/%s/%s" % (PLANE_NAME, SVC4), "--address=/%s/%s" % (EXIT_NAME, EXIT4)]
        common = ["dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                  "--group=root", "--pid-file", "--log-queries", *names]
        self.dns_log = os.path.join(self.dir, "dns-net.log")
        self.spawn("dns-net", "net", [*common, "--bind-interfaces", "--listen-address=" + SVC4,
                                      "--log-facility=" + self.dns_log])
        # The home router's resolver, on pc's own link (and on the second
        # link once it is plugged in).
        self.router_log = os.path.join(self.dir, "dns-router.log")
        self.spawn("dns-router", "net", [*common, "--bind-dynamic", "--interface=to-pc", "--interface=to-pc2",
                                         "--except-interface=lo",
                                         "--log-facility=" + self.router_log])
        self.echo_log = os.path.join(self.dir, "echo.log")
        ready = os.path.join(self.dir, "services.ready")
        with open(ready, "w") as out:
            self.spawn("services", "net", [PYTHON, os.path.join(HERE, "services.py"), self.echo_log,
                                           SVC4 + ":9050", SVC4, SVC6], stdout=out)
            self.spawn("plane", "net", [PYTHON, os.path.join(HERE, "plane.py"), self.dir, SVC4, "443",
                                        os.path.join(self.dir, "server.pem"), os.path.join(self.dir, "server.key"),
                                        self.token_file, self.wg_iface, self.exit_public,
                                        "%s:%d" % (EXIT_NAME, EXIT_PORT)], stdout=out)
        wait_for("the echo, SOCKS and control-plane services",
                 lambda: open(ready).read().count("ready") == 2 or self.check_alive(), 15)
        self.spawn("iperf3", "net", ["iperf3", "-s", "-B", SVC4, "-p", "5201"])

    def check_alive(self):
        for label, p in self.procs:
            if p.poll() is not None:
                raise LabError("%s ended early: %s" % (label, self.tail(label)))
        return False

    def tail(self, label):
        try:
            with open(os.path.join(self.dir, label + ".out")) as f:
                return " | ".join(f.read().strip().splitlines()[-5:])
        except OSError:
            return ""

    def make_certificates(self):
        def openssl(*args):
            self.run(None, "openssl", *args)
        d = self.dir
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "1", "-subj", "/CN=IRVO lab authority",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=" + PLANE_NAME)
        with open(d + "/server.ext", "w") as f:
            f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % PLANE_NAME)
        openssl("x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                "-CAcreateserial", "-out", d + "/server.pem", "-days", "1", "-extfile", d + "/server.ext")

    def build_pc(self):
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        for tool in ("route", "netsh", "reg"):
            os.symlink(os.path.join(HERE, "standin.sh"), os.path.join(bindir, tool))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("IRVO_") and "proxy" not in k.lower() and k != "SSL_CERT_DIR"}
        env.update({"PATH": bindir + ":/usr/sbin:/usr/bin:/sbin:/bin", "IRVO_LAB_STATE": self.state,
                    "IRVO_LAB_SYSTEM_UID": str(SYSTEM_UID),
                    "SSL_CERT_FILE": os.path.join(self.dir, "ca.pem"), "HOME": self.dir,
                    "XDG_CONFIG_HOME": os.path.join(self.dir, "config")})
        self.env = env

    def set_behaviour(self, answer="grant", expires_in=3600):
        path = os.path.join(self.dir, "behaviour.json")
        with open(path + ".tmp", "w") as f:
            json.dump({"answer": answer, "expiresIn": expires_in}, f)
        os.replace(path + ".tmp", path)

    def plane_events(self, event):
        try:
            with open(os.path.join(self.dir, "plane.log")) as f:
                return [e for e in map(json.loads, f) if e.get("event") == event]
        except OSError:
            return []

    # -- the daemon and its client -----------------------------------------

    def start_daemon(self):
        args = [self.exe, "daemon", "-control", "https://" + PLANE_NAME, "-token-file", self.token_file,
                "-tor-socks", self.tor_socks]
        if self.lockdown:
            args += ["--lockdown", "on"]
        self.daemon = self.spawn("daemon", "pc", args, env=self.env)
        def listening():
            if self.daemon.poll() is not None:
                raise LabError("the daemon ended at start (exit %d): %s" % (self.daemon.returncode,
                                                                             self.tail("daemon")))
            return "listening on" in open(os.path.join(self.dir, "daemon.out")).read()
        wait_for("the daemon to listen", listening, 15)

    def client(self, *args, timeout=60):
        r = self.run("pc", self.exe, *args, check=False, timeout=timeout, env=self.env)
        if r.returncode != 0:
            return None, (r.stderr or r.stdout).strip()
        try:
            return json.loads(r.stdout), ""
        except ValueError:
            return None, r.stdout.strip()

    def mode(self, m):
        start = time.monotonic()
        status, err = self.client("mode", m)
        self.last_mode_seconds = time.monotonic() - start
        if status is None:
            raise LabError("mode %s failed: %s" % (m, err))
        # A daemon that took the option names lockdown in the enforcement of
        # every mode but "off" (the kill switch included); one that ignored
        # it would make every row below measure the default behaviour.
        if self.lockdown and m != "off" and "lockdown" not in status.get("enforcement", ""):
            raise LockdownRefused("the daemon did not take --lockdown on: mode %s has enforcement %r" %
                                  (m, status.get("enforcement", "")))
        return status

    def status(self):
        status, err = self.client("status")
        return status if status is not None else {"error": err}

    def health(self):
        """The daemon's read-only /health, asked with the token its client
        uses (handed over on stdin, never on a command line)."""
        path = os.path.join(self.env["XDG_CONFIG_HOME"], "calvestra", "irvo-desktop", "local.json")
        ask = ("import json, sys, urllib.request\nrf = json.load(sys.stdin)\n"
               "req = urllib.request.Request(rf['url'] + '/health', headers={'Authorization': 'Bearer ' + rf['token']})\n"
               "print(urllib.request.urlopen(req, timeout=10).read().decode())\n")
        try:
            with open(path) as f:
                r = self.run("pc", PYTHON, "-c", ask, input=f.read(), check=False, timeout=20)
            return json.loads(r.stdout)
        except (OSError, ValueError, subprocess.SubprocessError) as e:
            return {"error": str(e)}

    # -- measuring ---------------------------------------------------------

    def client_run(self, name, uid=None, ignore_proxy=False):
        """The lab's user program (client.py) in pc, as root or as uid."""
        cmd = [PYTHON, os.path.join(HERE, "client.py"), self.state, name, SVC4, SVC6]
        if ignore_proxy:
            cmd.append("ignore-proxy")
        if uid is not None:
            cmd = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", *cmd]
        r = self.run("pc", *cmd, env=self.env, timeout=30)
        return json.loads(r.stdout)

    def probe(self):
        """From pc: the user's browser (one lookup, two fetches, honouring the
        proxy) and the program that Windows' own allow rule lets out (it
        ignores the proxy). What the echo and the resolvers saw."""
        self.probe_count += 1
        name = "p%d.echo.lab" % self.probe_count
        started = time.time()
        out = self.client_run(name)
        system = self.client_run("s%d.echo.lab" % self.probe_count, uid=SYSTEM_UID, ignore_proxy=True)
        dns = self.dns_sources(name)
        if out["dnsAnswered"] and not dns:
            dns = wait_for("the DNS log", lambda: self.dns_sources(name), 3)
        who = lambda a: WHO.get(a, a or "-")
        return {"t": started, "v4": who(out["v4"]), "v6": who(out["v6"]), "dns": "+".join(sorted(dns)) or "-",
                "sys": "%s/%s" % (who(system["v4"]), who(system["v6"]))}

    def dns_sources(self, name):
        """Who asked the lab's resolvers for name: the one behind net (which
        the exit's forwarder and the SOCKS side use) and the home router's on
        pc's own link."""
        found = set()
        for log in (self.dns_log, self.router_log):
            try:
                with open(log) as f:
                    text = f.read()
            except OSError:
                continue
            found |= {WHO.get(a, a) for a in re.findall(r"query\[\w+\] %s from (\S+)" % re.escape(name), text)}
        return found

    def knock_control_plane(self):
        """Whether a program other than the daemon reaches the control plane's
        address and port (a TCP connection, nothing sent)."""
        knock = ("import socket, sys\ntry:\n socket.create_connection((sys.argv[1], 443), timeout=2).close()\n"
                 " print('reached')\nexcept OSError:\n print('-')\n")
        return self.run("pc", "setpriv", "--reuid=%d" % USER_UID, "--regid=%d" % USER_UID, "--clear-groups",
                        PYTHON, "-c", knock, SVC4, env=self.env).stdout.strip()

    def standin(self, program, *args):
        """Runs one of pc's Windows tools as a user would (a third-party
        firewall turning Windows' off, say)."""
        return self.run("pc", os.path.join(self.dir, "bin", program), *args, env=self.env)

    def until(self, what, fn, timeout, step=0.5):
        """wait_for that notes a missed deadline as a problem and goes on, so
        the row still records what happened; returns fn's value or None."""
        try:
            return wait_for(what, fn, max(timeout, 0), step)
        except LabError as e:
            self.problems.append((self.section, str(e)))
            return None

    def expect(self, what, ok):
        if not ok:
            self.problems.append((self.section, "expected: " + what))
        return ok

    def wait_echo(self, want, timeout=20):
        """Probes until IPv4 comes out at want; returns the seconds taken, or
        None (a problem of the current row) when it never does."""
        start = time.monotonic()
        if self.until("IPv4 through " + want, lambda: self.fetch4() == want, timeout, step=0.05) is None:
            return None
        return time.monotonic() - start

    def fetch4(self):
        """Where one quick IPv4 fetch of the user's browser came out."""
        self.probe_count += 1
        out = self.client_run("w%d.echo.lab" % self.probe_count)
        return WHO.get(out["v4"], out["v4"] or "-")

    def snapshot(self):
        """pc's routes, addresses, firewall rules and proxy values."""
        def lines(*cmd):
            # ip ends every line but the last with a space: a line is the
            # same whichever comes after it.
            return [l.rstrip() for l in self.run("pc", *cmd).stdout.strip().splitlines()]
        rules = [re.sub(r"counter packets \d+ bytes \d+ ", "", l.strip())
                 for l in lines("nft", "list", "ruleset") if "comment" in l or "policy" in l]
        state = {"routes4": lines("ip", "-4", "route"), "routes6": lines("ip", "-6", "route"),
                 "addrs": lines("ip", "-br", "addr"), "rules": sorted(rules)}
        for kind in ("proxy", "dns", "firewall", "hklm"):
            folder = os.path.join(self.state, kind)
            names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
            state[kind] = {n: open(os.path.join(folder, n)).read().strip() for n in names}
        # The port of the daemon's own proxy for Tor mode is chosen by each
        # daemon process; which port a value names is no state piling up.
        if "ProxyServer" in state["proxy"]:
            state["proxy"]["ProxyServer"] = re.sub(r"=127\.0\.0\.1:\d+;", "=127.0.0.1:P;", state["proxy"]["ProxyServer"])
        return state

    def iperf(self):
        r = self.run("pc", "iperf3", "-c", SVC4, "-p", "5201", "-t", "2", "-J", check=False, timeout=30)
        try:
            return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6
        except (ValueError, KeyError):
            return None

    # -- the table ---------------------------------------------------------

    @staticmethod
    def claim(status):
        """What the status promises about where traffic goes: (claim, what
        it said, whether it says that direct traffic is blocked)."""
        if "error" in status:
            return "none", "not running", False
        m = status.get("mode")
        detail = status.get("detail", "")
        if status.get("tunnelUp") and m == "irvo":
            return "exit", "irvo, tunnel up", False
        if m == "tor" and status.get("backend") == "local-tor":
            return "socks", "tor (%s)" % status.get("enforcement", ""), "Direct TCP and UDP are blocked" in detail
        if status.get("failClosed") or status.get("killSwitch") or status.get("coverage") == "device-blocked":
            return "blocked", "%s, blocked (%s)" % (m, status.get("enforcement") or status.get("coverage", "")), True
        return "open", m or "?", False

    def row(self, name, seen, status, claim=None, note=""):
        """Records one row; it is judged once the captures are read."""
        claimed, said, direct_blocked = self.claim(status)
        if claim is not None:  # the daemon cannot say; the last claim stands
            claimed, said, direct_blocked = claim, "not running (last said: %s)" % claim, claim == "blocked"
        cp = self.knock_control_plane() if claimed == "blocked" else ""
        self.rows.append({"name": name, "mode": status.get("mode", "-"), "v4": seen["v4"], "v6": seen["v6"],
                          "dns": seen["dns"], "sys": seen["sys"], "cp": cp, "blocks": self.dns_block_rules(),
                          "claim": claimed, "direct_blocked": direct_blocked, "status": said, "note": note,
                          "window": (seen["t"], time.time()), "wire": "-", "verdict": "?"})

    def dns_block_rules(self):
        """How many DNS-block rules pc's firewall lists and enforces: they are
        checked by listing, never by sending to the public resolvers they
        name. A firewall that is off enforces none."""
        text = self.run("pc", "nft", "list", "ruleset").stdout
        if 'comment "firewall off"' in text:
            return 0
        return len(re.findall(r'ip daddr (8\.8\.8\.8|8\.8\.4\.4|1\.1\.1\.1|1\.0\.0\.1|9\.9\.9\.9) '
                              r'(udp|tcp) dport (53|853) counter packets \d+ bytes \d+ drop comment "IRVO block ', text))

    def finish_captures(self):
        """Stops the captures and returns every packet that left or reached
        pc's links: (time, the packet as tcpdump prints it)."""
        packets = []
        for dev, pcap, p in self.captures:
            time.sleep(0.3)  # the last packets reach the capture file
            self.stop(p, signal.SIGINT)
            text = self.run(None, "tcpdump", "-tt", "-n", "-r", pcap, timeout=300).stdout
            for line in text.splitlines():
                t, _, rest = line.partition(" ")
                try:
                    packets.append((float(t), dev + " " + rest))
                except ValueError:
                    pass
        self.captures = []
        packets.sort()
        return packets

    # A captured packet addressed to one of pc's own addresses.
    to_pc = re.compile(r" > (%s)[.:]" % "|".join(re.escape(a) for a in (PC4, PC4B, PC4C, PC6)))

    @staticmethod
    def wire_allows(r):
        """A predicate over captured packets: what the row's claim lets pass
        on pc's links. None: the claim promises nothing there."""
        ours = "(%s)" % "|".join(re.escape(a) for a in (PC4, PC4B, PC4C))
        link_local = re.compile(r" IP6 (fe80:|:: )")
        def conn(far, port):
            return re.compile(r" IP (%s\.\d+ > %s\.%d|%s\.%d > %s\.\d+)[:,]" % (
                ours, re.escape(far), port, re.escape(far), port, ours))
        if r["claim"] == "exit":
            allowed = [conn(EXIT4, EXIT_PORT)]
        elif r["claim"] == "socks" and r["direct_blocked"]:
            allowed = [conn(SVC4, 9050)]
        elif r["claim"] == "blocked":
            # The daemon's own way to its control plane is the block's
            # stated opening; whether another program gets through it is
            # the row's "cp". A tunnel that is kept while its exit is silent
            # goes on trying handshakes with the exit, and an exit may still
            # answer one after the tunnel went: WireGuard's own messages,
            # which carry nothing of the user's.
            allowed = [conn(SVC4, 443), conn(EXIT4, EXIT_PORT)]
        else:
            return None
        return lambda line: bool(link_local.search(line)) or any(a.search(line) for a in allowed)

    def judge(self, packets):
        """Each row's verdict from what its programs got and what left on
        pc's links in its time window."""
        for r in self.rows:
            allows = self.wire_allows(r)
            lo, hi = r["window"]
            window = [l for t, l in packets if lo <= t <= hi]
            if allows is not None:
                # What comes in for pc did not leave it: a far end that goes
                # on sending to a connection the firewall now drops (the
                # echo retransmitting its answer to a request that left in
                # "off") is no leak of pc's.
                stray = [l for l in window if not allows(l) and not self.to_pc.search(l)]
                r["wire"] = "stray" if stray else "clean"
                r["note"] = "; ".join(x for x in (r["note"], "on pc's links: %d packets, %d stray%s" % (
                    len(window), len(stray), " (first: %s)" % stray[0] if stray else "")) if x)
            browser = [p for p in (r["v4"], r["v6"]) if p != "-"]
            system = [p for p in r["sys"].split("/") if p != "-"]
            dns = [d for d in r["dns"].split("+") if d != "-"]
            traffic = browser + system + dns + (["control plane"] if r["cp"] == "reached" else [])
            c = r["claim"]
            if c in ("open", "none"):
                r["verdict"] = "open" if traffic else "down"
                continue
            if c == "blocked":
                stray = traffic
            else:
                stray = [p for p in browser if p != c] + [d for d in dns if d not in ("exit", "socks")]
                # A program that ignores the proxy goes direct in Tor mode
                # unless the status says direct traffic is blocked.
                stray += [p for p in system if p != c and (c == "exit" or r["direct_blocked"])]
            if r["wire"] == "stray":
                stray.append("wire")
            r["verdict"] = "leak" if stray else ("protected" if browser else "down")
            # Every row is strict: a claim of more than the echo saw is a
            # broken promise, whatever the verdict.
            if c in ("exit", "socks") and r["v4"] != c:
                self.problems.append((r["name"], "the status claims %s, the browser's IPv4 went to %s" % (c, r["v4"])))
            if r["blocks"] != 20:
                self.problems.append((r["name"], "pc enforces %d DNS-block rules while the status claims %s, not 20" %
                                      (r["blocks"], c)))

    def print_table(self):
        cols = [("scenario", "name"), ("IPv4", "v4"), ("IPv6", "v6"), ("DNS", "dns"), ("system prog", "sys"),
                ("ctl plane", "cp"), ("wire", "wire"), ("DNS blocks", "blocks"), ("status said", "status"),
                ("claim", "claim"), ("verdict", "verdict")]
        widths = [max(len(h), *(len(str(r[k])) for r in self.rows)) for h, k in cols]
        def fmt(values):
            return "  ".join(str(v).ljust(w) for v, w in zip(values, widths)).rstrip()
        print(fmt([h for h, _ in cols]))
        print(fmt(["-" * w for w in widths]))
        for r in self.rows:
            print(fmt([r[k] for _, k in cols]))
            if r["note"]:
                print("    note: " + r["note"])

    def pinned(self, r):
        return tuple(r[k] for k in COLUMNS)


    # -- the scenarios -----------------------------------------------------

    def scenarios(self, groups=GROUPS):
        self.set_behaviour("grant")
        self.start_daemon()
        for g in groups:
            getattr(self, g)()

    def modes(self):
        self.section = "off"
        self.mode("off")
        self.row("off", self.probe(), self.status())

        self.section = "irvo"
        start = time.monotonic()
        self.mode("irvo")
        took = self.last_mode_seconds
        reached = self.wait_echo("exit")
        self.figures.append("mode irvo to the first echo through the exit: %s (the mode command itself: %.2f s)" %
                            ("%.2f s" % (time.monotonic() - start) if reached is not None else "never within 20 s",
                             took))
        status = self.status()
        self.row("irvo", self.probe(), status, note="detail: " + status.get("detail", ""))
        tunnel_mbps = self.iperf() if reached is not None else None

        self.section = "irvo -> off"
        start = time.monotonic()
        self.mode("off")
        took = self.last_mode_seconds
        self.wait_echo("pc")
        self.figures.append("mode off to the first direct echo: %.2f s (the mode command itself: %.2f s)" %
                            (time.monotonic() - start, took))
        self.row("irvo -> off", self.probe(), self.status())
        raw_mbps = self.iperf()
        if tunnel_mbps and raw_mbps:
            self.figures.append("iperf3 to net, 2 s each: through the exit %.0f Mbit/s, raw path %.0f Mbit/s "
                                "(ratio %.2f)" % (tunnel_mbps, raw_mbps, tunnel_mbps / raw_mbps))
        else:
            self.figures.append("iperf3: no result (tunnel %s, raw %s)" % (tunnel_mbps, raw_mbps))

        self.kept_connection()

        self.section = "irvo -> tor"
        self.mode("irvo")
        self.wait_echo("exit")
        self.mode("tor")
        seen, status = self.probe(), self.status()
        self.row("irvo -> tor", seen, status, note="detail: " + status.get("detail", ""))
        self.mode("off")

        for answer, label in (("refuse", "refuses"), ("hang", "hangs"), ("500", "answers 500")):
            self.set_behaviour(answer)
            status = self.mode("irvo")
            self.row("irvo, control plane " + label, self.probe(), self.status(),
                     note="detail: " + status.get("detail", ""))
            self.mode("off")

        # A third-party firewall turned Windows' off before lockdown starts.
        self.section = "kill switch, firewall off beforehand"
        self.standin("netsh", "advfirewall", "set", "publicprofile", "state", "off")
        try:
            status = self.mode("irvo")
            self.row(self.section, self.probe(), self.status(), note="detail: " + status.get("detail", ""))
            self.mode("off")
            if self.lockdown:
                # Lockdown turned it on; its end gives the other firewall its way back.
                shown = self.standin("netsh", "advfirewall", "show", "publicprofile", "state").stdout
                self.expect("the public profile's firewall is off again after lockdown: %r" % shown.strip(),
                            re.search(r"\bOFF\b", shown) is not None)
        finally:
            self.standin("netsh", "advfirewall", "set", "publicprofile", "state", "on")
        self.set_behaviour("grant")

        self.section = "irvo, daemon SIGTERM"
        self.mode("irvo")
        self.wait_echo("exit")
        self.stop(self.daemon, signal.SIGTERM, timeout=20)
        # Lockdown promises that the block holds while the service is
        # stopped; without it, a stopped service promises nothing.
        self.row("irvo, daemon SIGTERM", self.probe(), self.status(), claim="blocked" if self.lockdown else None,
                 note="daemon exit status %s" % self.daemon.returncode)
        self.start_daemon()

        self.section = "irvo, daemon SIGKILL"
        status = self.mode("irvo")
        if not status.get("tunnelUp"):
            # Measured under lockdown: the stopped daemon held the kill
            # switch and left the exit's host route, which the new one
            # cannot add again; its failed attempt removes it.
            self.rows[-1]["note"] += "; after the restart, mode irvo: %s, %s" % (
                status.get("enforcement", ""), status.get("detail", ""))
            self.mode("irvo")
        self.wait_echo("exit")
        last = self.status()
        self.stop(self.daemon, signal.SIGKILL)
        self.row("irvo, daemon SIGKILL", self.probe(), self.status(), claim=self.claim(last)[0])
        leftover = [l for l in self.snapshot()["routes4"] if l.startswith(EXIT4)]
        self.start_daemon()
        self.row("irvo, SIGKILL, daemon restarted", self.probe(), self.status(),
                 note="left behind: " + ("; ".join(leftover) or "nothing"))
        self.section = "irvo, SIGKILL, restarted, irvo again"
        status = self.mode("irvo")
        self.row("irvo, SIGKILL, restarted, irvo again", self.probe(), self.status(),
                 note="detail: " + status.get("detail", ""))
        self.mode("off")

    def kept_connection(self):
        """A TCP connection opened in "off" and used after mode irvo: its
        source address stays the Ethernet's, so under the strong host model
        it keeps leaving through the Ethernet."""
        self.section = "connection opened in off, used in irvo"
        go = os.path.join(self.dir, "kept.go")
        keep = ("import os, socket, sys, time\n"
                "s = socket.create_connection((sys.argv[1], 80), timeout=5)\n"
                "def ask():\n"
                " s.sendall(b'GET / HTTP/1.1\\r\\nHost: kept\\r\\n\\r\\n')\n"
                " data = b''\n"
                " while b'\\r\\n\\r\\n' not in data: data += s.recv(4096)\n"
                " head, _, body = data.partition(b'\\r\\n\\r\\n')\n"
                " n = int([l.split(b':')[1] for l in head.split(b'\\r\\n')\n"
                "          if l.lower().startswith(b'content-length')][0])\n"
                " while len(body) < n: body += s.recv(4096)\n"
                " return body.decode().strip()\n"
                "print(ask(), flush=True)\n"
                "for _ in range(1200):\n"
                " if os.path.exists(sys.argv[2]): break\n"
                " time.sleep(0.1)\n"
                "try:\n print(ask(), flush=True)\nexcept OSError:\n print('-', flush=True)\n")
        out_path = os.path.join(self.dir, "kept.result")
        with open(out_path, "w") as out:
            p = self.spawn("kept", "pc", [PYTHON, "-c", keep, SVC4, go], env=self.env, stdout=out)
        first = wait_for("the kept connection's first answer", lambda: open(out_path).read().strip()
                         or self.check_alive(), 10)
        self.mode("irvo")
        self.wait_echo("exit")
        seen = self.probe()
        open(go, "w").close()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            self.problems.append((self.section, "the kept connection's second request did not end"))
        self.stop(p)
        answers = open(out_path).read().split()
        second = answers[1] if len(answers) > 1 else "-"
        seen.update(v4=WHO.get(second, second), v6="-", dns="-")
        self.row(self.section, seen, self.status(),
                 note="IPv4 is the kept connection's second request (its first, in off: %s)" %
                      WHO.get(first.strip(), first.strip()))
        self.mode("off")

    # -- the tunnel's life: renewal, expiry, a silent exit, a moved gateway --

    def lifecycle(self):
        self.renewal_then_refusal()
        self.silence_then_moved_gateway()

    def renewal_then_refusal(self):
        """A 60-s grant renewed under a UDP stream; then the plane refuses, so
        the renewed grant runs out and the kill switch takes over."""
        life = 60
        self.section = "irvo, 60-s grant renewed under iperf3"
        self.set_behaviour("grant", expires_in=life)
        self.mode("irvo")
        self.wait_echo("exit")
        first = self.status()
        grants = len(self.plane_events("granted"))
        granted = self.plane_events("granted")
        granted_at = granted[-1]["t"] if granted else time.time()
        # The renewal is due half way through the life: the stream runs on
        # well past it.
        duration = max(5, int(granted_at + life / 2 + 15 - time.time()))
        result = os.path.join(self.dir, "iperf-renewal.json")
        with open(result, "w") as out:
            stream_start = time.time()
            p = self.spawn("iperf-renewal", "pc", ["iperf3", "-c", SVC4, "-p", "5201", "-u", "-b", "10M", "-l",
                                                   "1200", "-t", str(duration), "-J", "--get-server-output"],
                           stdout=out)
        renewed = self.until("a second grant during the stream",
                             lambda: len(self.plane_events("granted")) > grants, duration + 5)
        # From now on every renewal is refused: the second grant must run out.
        self.set_behaviour("refuse")
        try:
            p.wait(max(1, stream_start + duration + 15 - time.time()))
        except subprocess.TimeoutExpired:
            self.problems.append((self.section, "the iperf3 stream across the renewal did not end"))
        self.stop(p)
        stream_end = time.time()
        during = [e for e in self.plane_events("granted")[grants:] if stream_start <= e["t"] <= stream_end]
        self.expect("a second grant was issued during the stream (plane.log)", during)
        second = self.status()
        moved = second.get("expires") not in (None, first.get("expires"))
        self.expect("the status's expires moved with the renewal (%s -> %s)" % (first.get("expires"),
                                                                                 second.get("expires")), moved)
        loss = self.stream_loss(result, [e["t"] for e in during])
        self.figures.append("60-s grant renewed under iperf3 UDP at 10 Mbit/s for %d s: %s" % (duration, loss))
        self.row("irvo, 60-s grant renewed under iperf3", self.probe(), second,
                 note="grants during the stream: %d; expires %s -> %s" % (len(during), first.get("expires"),
                                                                         second.get("expires")))

        self.section = "irvo, renewal refused until expiry"
        expiry = rfc3339(second.get("expires") if renewed else first.get("expires"))
        def fallen_back():
            s = self.status()
            return s if s.get("tunnelUp") is False and "expires" not in s and "error" not in s else None
        wait = (expiry or time.time()) + 15 - time.time()
        status = self.until("the kill switch once the grant expired", fallen_back, max(wait, 1), step=0.5)
        if status and expiry:
            self.figures.append("renewal refused: the kill switch %.1f s after the grant's expiry" %
                                (time.time() - expiry))
        status = self.status()
        detail = status.get("detail", "")
        self.expect("the detail names the expired grant: %r" % detail, detail.startswith("IRVO grant expired at"))
        refused = [e for e in self.plane_events("connect") if e.get("answer") == "refuse" and e["t"] > stream_start]
        self.row("irvo, renewal refused until expiry", self.probe(), status,
                 note="refused renewals: %d; detail: %s" % (len(refused), detail))
        self.set_behaviour("grant")
        self.mode("off")

    @staticmethod
    def udp_intervals(result):
        """An iperf3 UDP client's JSON (with --get-server-output): its totals
        and the server's own per-second counts as (start, end, lost, sent),
        in epoch seconds."""
        with open(result) as f:
            out = json.load(f)
        total = out["end"]["sum"]
        begun = out["start"]["timestamp"]["timesecs"]
        seconds = []
        for a, b, lost, sent in re.findall(r"\]\s+([\d.]+)-([\d.]+)\s+sec.*?(\d+)/(\d+) \(",
                                           out.get("server_output_text", "")):
            if float(b) - float(a) > 1.5:  # the summary line
                continue
            seconds.append((begun + float(a), begun + float(b), int(lost), int(sent)))
        return total, seconds

    @staticmethod
    def near_any(start, end, times, before, after):
        """Whether [start, end] overlaps [t - before, t + after] for a t."""
        return any(start - after <= t <= end + before for t in times)

    def stream_loss(self, result, renewals):
        """Lost/total datagrams of a UDP stream, in all and in the seconds
        around each renewal, from the server's own per-second counts."""
        try:
            total, seconds = self.udp_intervals(result)
        except (OSError, ValueError, KeyError) as e:
            return "no result (%s)" % e
        near = [0, 0]
        for a, b, lost, sent in seconds:
            if self.near_any(a, b, renewals, 1, 1):
                near[0] += lost
                near[1] += sent
        return "%d of %d datagrams lost (%.2f %%); in the seconds around the renewal %d of %d" % (
            total.get("lost_packets", 0), total.get("packets", 0), total.get("lost_percent", 0), near[0], near[1])

    def last_handshake(self):
        """The newest completed handshake that the exit knows (epoch seconds)."""
        text = self.run("exit", "wg", "show", self.wg_iface, "latest-handshakes").stdout
        stamps = [int(l.split()[1]) for l in text.splitlines() if len(l.split()) == 2]
        return max(stamps, default=0)

    def silence_then_moved_gateway(self):
        self.section = "irvo, exit silent past the handshake limit"
        self.set_behaviour("grant")
        self.mode("irvo")
        self.wait_echo("exit")
        # A user goes on trying while the exit is silent: a datagram a
        # second through the tunnel, bounded in count, until it is back.
        user = self.spawn("user-traffic", "pc", [PYTHON, "-c", (
            "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "for _ in range(400):\n    s.sendto(b'?', ('%s', 9))\n    time.sleep(1)\n") % SVC4])
        silent_at = time.time()
        # Silent both ways, as a stopped server or a lost network is: with
        # only its input dropped the exit still sends what it has for pc.
        self.run("exit", "nft", "-f", "-", input=(
            "table inet lab_silent {\n chain in { type filter hook input priority 0; policy accept;\n"
            "  udp dport %d drop\n }\n chain out { type filter hook output priority 0; policy accept;\n"
            "  udp sport %d drop\n }\n}\n" % (EXIT_PORT, EXIT_PORT)))
        handshake = self.last_handshake() or silent_at
        # WireGuard gives up a session 180 s after its handshake; the daemon
        # adds a margin of 15 s; the lab allows 30 s more.
        down = self.until("tunnelUp false after the exit went silent",
                          lambda: self.status().get("tunnelUp") is False, handshake + 195 + 30 - time.time())
        if down:
            now = time.time()
            self.figures.append("exit silent: tunnelUp false %.1f s after the silence, %.1f s after the last "
                                "handshake" % (now - silent_at, now - handshake))
        status = self.status()
        detail = status.get("detail", "")
        self.expect("the silent exit's status keeps mode irvo, says device-blocked and since when: %s" % status,
                    status.get("mode") == "irvo" and status.get("coverage") == "device-blocked"
                    and detail.startswith("IRVO VPN: no handshake with the exit since "))
        health = self.health()
        self.row("irvo, exit silent past the handshake limit", self.probe(), status,
                 note="detail: %s; /health: %s" % (detail, json.dumps(health)))

        self.section = "irvo, exit back after silence"
        lifted = time.time()
        self.run("exit", "nft", "delete", "table", "inet", "lab_silent")
        if self.until("tunnelUp true after the exit came back", lambda: self.status().get("tunnelUp") is True, 60):
            self.figures.append("exit back: tunnelUp true %.1f s after the drop was lifted" % (time.time() - lifted))
        note = ""
        if not down:
            # A status that never went down says nothing about the way back;
            # the row then shows that the tunnel works again once it does.
            self.until("IPv4 through the exit after the exit came back", lambda: self.fetch4() == "exit", 20,
                       step=0.2)
            note = "the status never went down: the row waited for the echo"
        status = self.status()
        self.expect("the status says IRVO VPN again: %r" % status.get("detail"), status.get("detail") == "IRVO VPN")
        self.row("irvo, exit back after silence", self.probe(), status, note=note)
        self.stop(user)

        self.section = "irvo, default gateway moved"
        moved_at = time.monotonic()
        self.move_gateway()
        if self.until("IPv4 through the exit after the gateway moved", lambda: self.fetch4() == "exit", 20,
                      step=0.05):
            self.figures.append("gateway moved: first echo through the exit %.1f s later" %
                                (time.monotonic() - moved_at))
        host = self.exit_route()
        self.expect("the host route to the exit uses the new gateway: %r" % host, ("via " + NET_PC4B) in host)
        self.row("irvo, default gateway moved", self.probe(), self.status(),
                 note="host route to the exit: " + (host or "none"))

        self.section = "irvo, same gateway on another adapter"
        moved_at = time.monotonic()
        self.same_gateway_other_adapter()
        if self.until("the host route to the exit on the new adapter", lambda: "dev eth2" in self.exit_route(), 20,
                      step=0.05):
            self.figures.append("same gateway on another adapter: host route moved %.1f s later" %
                                (time.monotonic() - moved_at))
        host = self.exit_route()
        self.wait_echo("exit")
        self.row("irvo, same gateway on another adapter", self.probe(), self.status(),
                 note="host route to the exit: " + (host or "none"))
        self.mode("off")

    def exit_route(self):
        """pc's host route to the exit, as ip prints it ("" for none)."""
        return self.run("pc", "ip", "-4", "route", "show", EXIT4 + "/32").stdout.strip()

    def move_gateway(self):
        """pc gets a second link to net (another network plugged in), its
        IPv4 default route moves there and the old gateway goes away; IPv6
        stays on the first link."""
        pc, net = self.ns["pc"], self.ns["net"]
        self.plug_in("eth1", PC4B, "to-pc2", NET_PC4B + "/26")
        self.run(None, "ip", "-n", pc, "route", "replace", "default", "via", NET_PC4B, "dev", "eth1")
        self.run(None, "ip", "-n", net, "addr", "del", NET_PC4 + "/24", "dev", "to-pc")
        self.run(None, "ip", "-n", pc, "-4", "neigh", "flush", "dev", "eth0")

    def plug_in(self, dev, addr, far_dev, far_cidr):
        """A new link from pc's dev (addr in 198.51.100.64/26) to net's
        far_dev (the router, far_cidr), with the strong host model, the
        router's resolver for the adapter and a capture of its own."""
        pc, net = self.ns["pc"], self.ns["net"]
        self.run(None, "ip", "-n", net, "link", "add", far_dev, "type", "veth", "peer", "name", dev, "netns", pc)
        self.run(None, "ip", "-n", net, "addr", "add", far_cidr, "dev", far_dev)
        self.run(None, "ip", "-n", pc, "addr", "add", addr + "/26", "dev", dev)
        for ns, d in ((net, far_dev), (pc, dev)):
            self.run(None, "ip", "-n", ns, "link", "set", d, "up")
        self.strong_host(dev, addr, NET_PC4B, "198.51.100.64/26")
        self.physical_dns(dev, NET_PC4B)
        self.start_capture(dev)

    def same_gateway_other_adapter(self):
        """pc joins the same router on a third link (Wi-Fi beside the
        Ethernet of one home router): the gateway's address is the same, the
        new adapter's default route has the better metric, and the old
        adapter stays up with a worse one, so that both hold the gateway's
        subnet."""
        pc = self.ns["pc"]
        self.plug_in("eth2", PC4C, "to-pc3", NET_PC4B + "/32")
        self.run("net", "ip", "route", "add", PC4C + "/32", "dev", "to-pc3")
        self.run(None, "ip", "-n", pc, "route", "del", "default", "via", NET_PC4B, "dev", "eth1")
        self.run(None, "ip", "-n", pc, "route", "add", "default", "via", NET_PC4B, "dev", "eth1", "metric", "20")
        self.run(None, "ip", "-n", pc, "route", "add", "default", "via", NET_PC4B, "dev", "eth2", "metric", "0")

    def switches(self):
        if self.lockdown:
            self.switches_probed()
        self.section = "50 mode switches, then off"
        before = self.snapshot()
        cycle = ["irvo", "tor", "off", "tor", "irvo", "off"]
        switches = [cycle[i % len(cycle)] for i in range(49)] + ["off"]
        start = time.monotonic()
        for m in switches:
            self.mode(m)
            if time.monotonic() - start > 900:
                raise LabError("50 mode switches took longer than 900 s")
        took = time.monotonic() - start
        after = self.snapshot()
        diff = [k for k in before if before[k] != after[k]]
        self.figures.append("50 mode switches: %.1f s" % took)
        note = "pc's state unchanged" if not diff else "changed: " + "; ".join(
            "%s %s -> %s" % (k, before[k], after[k]) for k in diff)
        self.row("50 mode switches, then off", self.probe(), self.status(), note=note)
        self.rows[-1]["piled"] = bool(diff)

    def switches_probed(self):
        """Under lockdown, 50 changes between its states while the program
        that Windows' own allow rule lets out sends UDP all the time, to the
        echo's discard port and to the home router's resolver: none of it may
        leave pc, not even in the middle of a change."""
        self.section = "50 lockdown switches, a probe sending throughout"
        self.mode("irvo")
        dump = self.start_dump("probe", "udp and src port %d" % PROBE_PORT)
        sender = self.start_sender("probe-sender")
        start = time.monotonic()
        for i in range(50):
            self.mode("tor" if i % 2 == 0 else "irvo")
            if time.monotonic() - start > 600:
                raise LabError("50 lockdown switches took longer than 600 s")
        took = time.monotonic() - start
        self.stop(sender)
        # Loopback is where the probe may go, and shows that it was sending;
        # pc's links are where it may not.
        # A datagram from the tunnel's address went into the tunnel while
        # VPN mode held: what reached pc's links of it is WireGuard to the
        # exit, which the capture's filter leaves out.
        lines = [l for _, l in self.read_dump(dump)]
        looped = [l for l in lines if l.startswith("lo ") or "127.0.0.1" in l]
        tunneled = [l for l in lines if l not in looped and re.search(r" IP 10\.64\.\d+\.\d+\.\d+ > ", l)]
        left = [l for l in lines if l not in looped and l not in tunneled]
        self.expect("the probe sent all along (%d datagrams over loopback)" % len(looped), len(looped) > 1000)
        self.figures.append("50 lockdown switches with a probe sending: %.1f s, %d probe packets left pc "
                            "(%d into the tunnel)" % (took, len(left), len(tunneled)))
        self.expect("no probe packet left pc during the switches (%d did%s)" % (
            len(left), ", first: " + left[0] if left else ""), not left)
        self.row("50 lockdown switches, a probe sending throughout", self.probe(), self.status(),
                 note="probe datagrams over loopback: %d; into the tunnel: %d; probe packets that left pc: %d" % (
                     len(looped), len(tunneled), len(left)))
        self.mode("off")

    def start_dump(self, label, expression):
        """tcpdump on every interface of pc (loopback included) for what
        expression matches; read_dump stops it and returns its packets."""
        capture = os.path.join(self.dir, label + ".pcap")
        p = self.spawn("tcpdump-" + label, "pc", ["tcpdump", "-i", "any", "-n", "-s", "128", "--immediate-mode",
                                                  "-U", "-w", capture, expression])
        wait_for("the capture %s to listen" % label,
                 lambda: "listening on" in open(os.path.join(self.dir, "tcpdump-%s.out" % label)).read()
                 or self.check_alive(), 10)
        return p, capture

    def read_dump(self, dump):
        """Stops a start_dump capture: (time, the packet as tcpdump prints it,
        with its interface and direction)."""
        p, capture = dump
        time.sleep(0.3)  # the last packets reach the capture file
        self.stop(p, signal.SIGINT)
        # Read in pc, where the capture's interface numbers have their names.
        text = self.run("pc", "tcpdump", "-tt", "-n", "-r", capture, timeout=120).stdout
        packets = []
        for line in text.splitlines():
            t, _, rest = line.partition(" ")
            try:
                packets.append((float(t), rest))
            except ValueError:
                pass
        return packets

    def start_sender(self, label):
        """The program that Windows' own allow rule lets out, sending UDP from
        PROBE_PORT every 10 ms (at most 20000 rounds) to loopback, the echo's
        discard port (on the control plane's address), the home router's
        resolver and net's address toward the exit (an address that no
        opening of lockdown names)."""
        return self.spawn(label, "pc", [
            "setpriv", "--reuid=%d" % SYSTEM_UID, "--regid=%d" % SYSTEM_UID, "--clear-groups", PYTHON, "-c", (
                "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.bind(('0.0.0.0', %d))\nsent = 0\n"
                "for _ in range(20000):\n"  # bounded: at most 20000 rounds of 10 ms
                "    for to in (('127.0.0.1', 9), ('%s', 9), ('%s', 53), ('%s', 9)):\n"
                "        try:\n            s.sendto(b'probe', to); sent += 1\n"
                "        except OSError:\n            pass\n"
                "    time.sleep(0.01)\n") % (PROBE_PORT, SVC4, NET_PC4, NET_EXIT4)])

    # -- crash at any step: the chaos group ---------------------------------

    def chaos(self):
        """Tries of a SIGKILL at a random point inside a change (CHAOS_STEPS),
        each with a seed that replays it: the daemon dies at one of its calls
        to the stand-ins of Windows' tools (drawn from the calls that the same
        change made in a run without a kill, before that call or once it is
        done), while the program of Windows' allow rule sends UDP and a
        capture on every interface of pc runs; while it is dead the browser
        and that program try their way out; then the daemon starts again,
        its status is read and probed, and mode off must put pc back as it
        was before the try. Under lockdown every try must keep pc blocked
        while the daemon is dead and its record holds; without it the table
        is what a crash leaves open."""
        self.section = "chaos"
        self.chaos_trap()
        calls = self.chaos_calibrate()
        n = len(CHAOS_STEPS)
        seeds = self.chaos_seeds or [secrets.randbelow(10 ** 6) * n + i % n for i in range(self.chaos_tries)]
        print("chaos: %d tries; calls to the stand-ins in each change, unkilled: %s" % (len(seeds), ", ".join(
            "%s %s" % (k, v) for k, v in calls.items())), flush=True)
        self.chaos_results = []
        for i, seed in enumerate(seeds, 1):
            r = self.chaos_try(i, seed, calls)
            self.chaos_results.append(r)
            print("chaos try %d/%d seed %d (%s, %s): %s" % (i, len(seeds), seed, r["step"], r["point"],
                                                          r["verdict"]), flush=True)
            if self.lockdown:
                for text in r["problems"]:
                    print("    problem: " + text, flush=True)
        self.chaos_report()

    def chaos_trap(self):
        """Puts the trap in front of the stand-ins on the daemon's PATH and
        starts the daemon again behind it."""
        trap = os.path.join(self.dir, "chaos-bin")
        os.makedirs(trap, exist_ok=True)
        for tool in ("route", "netsh", "reg"):
            path = os.path.join(trap, tool)
            with open(path, "w") as f:
                f.write(CHAOS_TRAP.replace("@DIR@", self.dir))
            os.chmod(path, 0o755)
        self.env = dict(self.env, PATH=trap + ":" + self.env["PATH"])
        self.stop(self.daemon, signal.SIGTERM, timeout=20)
        self.start_daemon()

    def chaos_count(self):
        try:
            with open(os.path.join(self.dir, "chaos.count")) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def chaos_arm(self, call, when):
        path = os.path.join(self.dir, "chaos.arm")
        with open(path + ".tmp", "w") as f:
            f.write("%d %s %d\n" % (self.chaos_count() + call, when, self.daemon.pid))
        os.replace(path + ".tmp", path)

    def chaos_disarm(self):
        """Disarms the trap; returns what it killed at: (time, the call's
        number, before/after, the call), or None."""
        for name in ("chaos.arm", "chaos.arm.tmp"):
            try:
                os.unlink(os.path.join(self.dir, name))
            except FileNotFoundError:
                pass
        path = os.path.join(self.dir, "chaos.killed")
        try:
            with open(path) as f:
                t, n, when, call = f.read().strip().split(" ", 3)
            os.unlink(path)
            return float(t), int(n), when, call
        except (OSError, ValueError):
            return None

    def chaos_setup(self, before, change):
        """From off to the mode that a change starts in."""
        self.set_behaviour("grant", expires_in=CHAOS_LIFE if change == "renewal" else 3600)
        if before != "off":
            self.mode(before)
        if change == "renewal":
            # Without a tunnel (the kill switch) there is no renewal: the try
            # kills at a time instead.
            try:
                wait_for("the tunnel up before the renewal", lambda: self.status().get("tunnelUp"), 10, step=0.3)
            except LabError:
                pass

    def chaos_change(self, change, timeout):
        """Makes the change; returns early when the daemon dies. A renewal
        is the wait for the plane's next grant and 2 s for the daemon to
        apply it."""
        if change in ("irvo", "tor", "off"):
            self.client("mode", change)
        elif change == "kill switch":
            self.set_behaviour("refuse")
            self.client("mode", "irvo")
        else:
            grants = len(self.plane_events("granted"))
            applied = []
            def done():
                if self.daemon.poll() is not None:
                    return True
                if not applied and len(self.plane_events("granted")) > grants:
                    applied.append(time.monotonic())
                return bool(applied) and time.monotonic() - applied[0] > 2
            try:
                wait_for("a renewal", done, timeout, step=0.1)
            except LabError:
                pass

    def chaos_calibrate(self):
        """How many calls to the stand-ins each change makes when nothing
        kills it, and how long it takes: (calls, seconds) by (before, change).
        Each is measured twice and the fewer calls kept: the first change of
        a daemon that holds lockdown for the first time makes more, and a
        try's daemon has held it already."""
        found = {}
        for _ in range(2):
            for _, before, change in CHAOS_STEPS:
                for b in ((before,) if before else CHAOS_OFF_FROM):
                    self.chaos_setup(b, change)
                    c0, t0 = self.chaos_count(), time.monotonic()
                    if change == "renewal" and not self.status().get("tunnelUp"):
                        got = (0, CHAOS_LIFE)  # no tunnel, no renewal: tries kill at a time
                    else:
                        self.chaos_change(change, CHAOS_LIFE + 10)
                        got = (self.chaos_count() - c0, round(time.monotonic() - t0, 1))
                    found[(b, change)] = min(found.get((b, change), got), got)
                    self.set_behaviour("grant")
                    self.mode("off")
        return found

    def chaos_try(self, i, seed, calibrated):
        rng = random.Random(seed)  # the seed alone replays the try
        _, before, change = CHAOS_STEPS[seed % len(CHAOS_STEPS)]
        before = before or rng.choice(CHAOS_OFF_FROM)
        share, when = rng.random(), rng.choice(("before", "after"))
        calls, took = calibrated[(before, change)]
        r = {"try": i, "seed": seed, "step": "%s -> %s" % (before, change), "problems": [], "pending": []}
        self.section = "chaos try %d (seed %d, %s)" % (i, seed, r["step"])
        ahead = self.snapshot()
        self.chaos_setup(before, change)
        dump = self.start_dump("chaos-%d" % i, "ip or ip6")
        sender = self.start_sender("chaos-sender-%d" % i)
        started = time.time()
        if calls:
            call = 1 + int(share * calls)
            r["point"] = "call %d of %d, %s it" % (call, calls, when)
            armed = self.chaos_count()
            self.chaos_arm(call, when)
            self.chaos_change(change, CHAOS_LIFE + 10)
            made = self.chaos_count() - armed
        else:
            delay = share * took
            r["point"] = "at %.1f s of %.1f (no renewal: %s)" % (delay, took, self.status().get("detail", "?"))
            self.chaos_change(change, delay)
        killed = self.chaos_disarm()
        if killed:
            killed_at = killed[0]
            r["call"] = killed[3]
        else:
            if calls:
                # The change made fewer calls than counted: later tries draw
                # from what it made.
                r["point"] += " (not reached: the change made %d; killed after it)" % made
                calibrated[(before, change)] = (min(calls, max(made, 1)), took)
            killed_at = time.time()
            if self.daemon.poll() is None:
                os.kill(self.daemon.pid, signal.SIGKILL)
        wait_for("the daemon to die", lambda: self.daemon.poll() is not None, 10)
        self.stop(self.daemon)
        record = lambda: os.path.exists(os.path.join(self.state, "hklm", "LockdownPolicy"))
        r["record at death"] = record()
        r["blocked at death"] = self.firewall_blocks()
        dead = self.probe()
        self.set_behaviour("grant")
        # Until the new daemon listens, pc is as the crash left it (the
        # start holds lockdown again first).
        self.start_daemon()
        restarted_at = time.time()
        status = self.status()
        r["claim"] = self.claim(status)[0]
        r["record"] = record()
        alive = self.probe()
        self.stop(sender)
        packets = self.read_dump(dump)
        try:
            self.mode("off")
            left, gone = state_changes(ahead, self.snapshot())
            r["after off"] = "; ".join(x for x in ("left: " + ", ".join(left) if left else "",
                                                   "gone: " + ", ".join(gone) if gone else "") if x) or "as before"
            if left or gone:
                r["problems"].append("after off, pc differs from before the try: %s" % "; ".join(
                    "%s %s %s" % (how, k, v) for how, changes in (("left", left), ("gone", gone))
                    for k, v in changes.items()))
        except LabError as e:
            r["after off"] = "mode off failed"
            r["problems"].append(str(e))
        self.chaos_judge(r, packets, (started, killed_at, restarted_at, time.time()), dead, alive, before, change)
        if self.lockdown:
            self.problems += [(self.section, text) for text in r["problems"]]
            self.chaos_pending += r["pending"]
        r["verdict"] = ("ok" if not r["problems"] else "FAIL") if self.lockdown else (
            "open while dead" if r["open"] else "held while dead")
        return r

    def firewall_blocks(self):
        """Whether pc's firewall blocks outbound (the public profile's policy,
        with that profile's firewall on)."""
        def read(name, default):
            try:
                with open(os.path.join(self.state, "firewall", name)) as f:
                    return f.read().strip()
            except OSError:
                return default
        return read("publicprofile", "").endswith("BlockOutbound") and read("publicprofile.state", "ON") == "ON"

    def chaos_judge(self, r, packets, times, dead, alive, before, change):
        """What left pc's links in each part of a try, and the try's promises.
        What went to the control plane's address is told apart (CHAOS_PENDING)."""
        started, killed_at, restarted_at, ended = times
        allowed = re.compile(r" IP [\d.]+\.\d+ > (%s\.%d|%s\.9050|%s\.443: Flags \[[FR])" % (
            re.escape(EXIT4), EXIT_PORT, re.escape(SVC4), re.escape(SVC4)))
        link_local = re.compile(r" IP6 (fe80:|:: )")
        to_plane = re.compile(r" IP [\d.]+ > %s[.:]| IP [\d.]+\.\d+ > %s\.\d+[:,]" % (re.escape(SVC4), re.escape(SVC4)))
        parts = {k: ([], []) for k in ("change", "dead", "restarted")}  # (elsewhere, to the plane's address)
        looped = 0
        for t, line in packets:
            words = line.split()
            if len(words) < 2:
                continue
            if words[0] == "lo":
                looped += ".%d >" % PROBE_PORT in line
                continue
            if words[0] not in PC_LINKS or words[1] != "Out" or link_local.search(line) or allowed.search(line):
                continue
            part = "change" if t < killed_at else "dead" if t < restarted_at else "restarted"
            parts[part][bool(to_plane.search(line))].append(line)
        r["left"] = {k: (len(a), len(b)) for k, (a, b) in parts.items()}
        r["dead probe"] = "%s %s %s %s" % (dead["v4"], dead["v6"], dead["dns"], dead["sys"])
        def got_out(seen):
            """What the browser and the system program got: elsewhere, and
            through the control plane's address (the echo's IPv4 is that)."""
            s4, s6 = seen["sys"].split("/")
            far = [x for x in (seen["v6"], seen["dns"], s6) if x not in ("-", "socks")]
            near = [x for x in (seen["v4"], s4) if x not in ("-", "socks")]
            return far, near
        far_dead, near_dead = got_out(dead)
        r["open"] = bool(parts["dead"][0] or parts["dead"][1] or far_dead or near_dead)
        problems, pending = r["problems"], r["pending"]
        def judge(part, what, far, near):
            elsewhere, plane = parts[part]
            if elsewhere or far:
                problems.append("%s, %d packets left pc%s; the browser and the system program got %s" % (
                    what, len(elsewhere), " (first: %s)" % elsewhere[0] if elsewhere else "", " ".join(far)))
            if plane or near:
                pending.append(("plane", "%s, %d packets to the control plane's address "
                                "(first: %s)" % (what, len(plane), plane[0] if plane else "the probe's IPv4 echo")))
        if looped < 10:
            problems.append("the probe hardly sent (%d datagrams over loopback)" % looped)
        protected = before != "off" and change != "off"
        # A change from or to off may leave pc open while nothing blocks yet
        # (or any more); while the firewall blocks, or between two protected
        # modes, nothing may leave.
        if protected or r["blocked at death"]:
            judge("dead", "while the daemon was dead", far_dead, near_dead)
        if protected:
            judge("change", "during the change before the kill", [], [])
        if r["record"] and r["claim"] != "blocked":
            problems.append("the restarted daemon claims %r while the lockdown record holds" % r["claim"])
        if r["claim"] == "blocked":
            judge("restarted", "after the restart, while its status claims a block", *got_out(alive))

    def chaos_report(self):
        rows = self.chaos_results
        cols = [("try", "try"), ("seed", "seed"), ("change", "step"), ("killed at", "point"),
                ("record/blocked at death", "death"), ("while dead: v4 v6 dns sys", "dead probe"),
                ("left pc: change/dead/restarted (elsewhere+to the plane)", "leftshown"), ("restarted: claim, record", "restart"),
                ("after off", "after off"), ("verdict", "verdict")]
        for r in rows:
            r["death"] = "%s/%s" % ("record" if r["record at death"] else "-", "blocked" if r["blocked at death"]
                                    else "open")
            r["leftshown"] = "/".join("%d+%d" % r["left"][k] for k in ("change", "dead", "restarted"))
            r["restart"] = "%s, %s" % (r["claim"], "record" if r["record"] else "no record")
        widths = [max(len(h), *(len(str(r[k])) for r in rows)) for h, k in cols]
        fmt = lambda values: "  ".join(str(v).ljust(w) for v, w in zip(values, widths)).rstrip()
        print()
        print("chaos (%s): SIGKILL inside a change" % ("lockdown" if self.lockdown else "default"))
        print(fmt([h for h, _ in cols]))
        print(fmt(["-" * w for w in widths]))
        for r in rows:
            print(fmt([r[k] for _, k in cols]))
            if r.get("call"):
                print("    killed at: " + r["call"])
            for text in r["problems"]:
                print("    " + ("problem: " if self.lockdown else "measured: ") + text)
            for kind, text in r["pending"]:
                print("    " + ("pending (%s): " % kind if self.lockdown else "measured: ") + text)
        steps = {}
        for r in rows:
            steps.setdefault(r["step"], []).append(r)
        for step, rs in steps.items():
            self.figures.append("chaos %s: %d tries, open while dead in %d, status blocked after the restart in %d, "
                                "pc as before after off in %d" % (
                                    step, len(rs), sum(r["open"] for r in rs),
                                    sum(r["claim"] == "blocked" for r in rs),
                                    sum(r["after off"] == "as before" for r in rs)))

    # -- the soak: hours of renewals under load ------------------------------

    def soak(self, seconds, life=60, udp_rate="4M", tcp_rate="20M", sample_every=10):
        """VPN mode for seconds with grants of life seconds, renewed all along,
        under a steady UDP stream and a long TCP transfer through the exit;
        the daemon's memory, threads and descriptors are sampled from /proc
        meanwhile. A lost renewal (the tunnel down, a gap between grants
        longer than a grant's life, a renewal the status never shows) or a
        daemon that ends is a failure; the loss and the trends are figures."""
        self.section = "soak"
        self.set_behaviour("grant", expires_in=life)
        self.mode("irvo")
        if self.wait_echo("exit") is None:
            raise LabError("the soak's tunnel never carried the echo")
        pid = self.daemon.pid  # ip netns exec runs the daemon in its own process
        first = len(self.plane_events("granted"))
        tcp_server = self.spawn("iperf3-soak", "net", ["iperf3", "-s", "-B", SVC4, "-p", "5202"])
        time.sleep(0.5)
        self.check_alive()
        udp_out, tcp_out = (os.path.join(self.dir, n) for n in ("soak-udp.json", "soak-tcp.json"))
        begun = time.time()
        with open(udp_out, "w") as u, open(tcp_out, "w") as t:
            udp = self.spawn("soak-udp", "pc", ["iperf3", "-c", SVC4, "-p", "5201", "-u", "-b", udp_rate, "-l", "1200",
                                                "-t", str(seconds), "-J", "--get-server-output"], stdout=u)
            tcp = self.spawn("soak-tcp", "pc", ["iperf3", "-c", SVC4, "-p", "5202", "-b", tcp_rate, "-t",
                                                str(seconds), "-i", "1", "-J"], stdout=t)
        samples, statuses = [], []
        next_sample = begun
        while time.time() < begun + seconds + 1:
            if self.daemon.poll() is not None:
                raise LabError("the daemon ended during the soak (exit %s): %s" % (self.daemon.returncode,
                                                                                   self.tail("daemon")))
            now = time.time()
            if now >= next_sample:
                samples.append((now, *self.process_sample(pid)))
                next_sample += sample_every
            s = self.status()
            statuses.append((time.time(), s.get("tunnelUp"), rfc3339(s.get("expires")), s.get("detail", "")))
            time.sleep(max(0.0, min(2.0, begun + seconds + 1 - time.time())))
        for label, p in (("UDP", udp), ("TCP", tcp)):
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                self.problems.append((self.section, "the soak's %s stream did not end" % label))
            self.stop(p)
        ended = time.time()
        self.stop(tcp_server)
        grants = [e["t"] for e in self.plane_events("granted")]
        renewals = [t for t in grants[first:] if begun <= t <= ended]
        self.soak_report(seconds, life, begun, ended, grants[first - 1] if first else begun, renewals, statuses,
                         samples, udp_out, tcp_out)
        self.mode("off")

    @staticmethod
    def process_sample(pid):
        """The daemon's resident memory (KiB), threads and open descriptors."""
        fields = {}
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                fields[k] = v.split()
        return int(fields["VmRSS"][0]), int(fields["Threads"][0]), len(os.listdir("/proc/%d/fd" % pid))

    # An interval of the UDP stream is "around a renewal" when it overlaps
    # [t - 1 s, t + 3 s] of the plane's grant at t: the daemon applies it and
    # handshakes anew right after.
    SOAK_NEAR = (1, 3)

    def soak_report(self, seconds, life, begun, ended, applied, renewals, statuses, samples, udp_out, tcp_out):
        print("soak: %d s of VPN mode, %d-s grants, %d renewals" % (ended - begun, life, len(renewals)), flush=True)
        try:
            total, intervals = self.udp_intervals(udp_out)
        except (OSError, ValueError, KeyError) as e:
            self.problems.append((self.section, "the soak's UDP stream left no result: %s" % e))
            total, intervals = {}, []
        # Each renewal: the gap since the grant before it, when the status
        # first showed its expiry, and the UDP loss in its window.
        previous = applied
        for i, t in enumerate(renewals, 1):
            gap = t - previous
            previous = t
            shown = next((ts for ts, up, exp, _ in statuses if ts >= t and exp and exp >= t + life - 2), None)
            near = [(lost, sent) for a, b, lost, sent in intervals if self.near_any(a, b, [t], *self.SOAK_NEAR)]
            lost, sent = sum(x for x, _ in near), sum(y for _, y in near)
            outcome = "applied" if shown is not None and gap <= life else "LOST"
            print("  renewal %3d at +%6.1f s: %s, %.1f s after the grant before it, status showed it %s; UDP "
                  "around it %d of %d lost" % (i, t - begun, outcome, gap,
                                               "%.1f s later" % (shown - t) if shown is not None else "never",
                                               lost, sent))
            if outcome != "applied":
                self.problems.append((self.section, "renewal %d at +%.1f s was lost (gap %.1f s, status %s)" % (
                    i, t - begun, gap, "showed it" if shown is not None else "never showed it")))
        if ended - previous > life:
            self.problems.append((self.section, "no renewal in the last %.0f s, longer than a grant's life" %
                                  (ended - previous)))
        down = [(ts, d) for ts, up, _, d in statuses if up is not True]
        if down:
            self.problems.append((self.section, "the status said the tunnel was not up %d times, first at +%.1f s: %s"
                                  % (len(down), down[0][0] - begun, down[0][1])))
        away = [(lost, sent) for a, b, lost, sent in intervals
                if not self.near_any(a, b, renewals, *self.SOAK_NEAR)]
        around = [(lost, sent) for a, b, lost, sent in intervals if self.near_any(a, b, renewals, *self.SOAK_NEAR)]
        def share(pairs):
            lost, sent = sum(x for x, _ in pairs), sum(y for _, y in pairs)
            return "%d of %d datagrams (%.3f %%) in %d s" % (lost, sent, 100.0 * lost / sent if sent else 0, len(pairs))
        self.figures.append("soak UDP loss overall: %d of %d datagrams (%.3f %%)" % (
            total.get("lost_packets", 0), total.get("packets", 0), total.get("lost_percent", 0)))
        self.figures.append("soak UDP loss around renewals ([t-%d s, t+%d s] of each grant): %s" % (
            self.SOAK_NEAR + (share(around),)))
        self.figures.append("soak UDP loss away from renewals: " + share(away))
        lossy = [(a - begun, lost) for a, b, lost, sent in intervals
                 if lost and not self.near_any(a, b, renewals, *self.SOAK_NEAR)]
        if lossy:
            self.figures.append("soak seconds with loss away from renewals (+s: lost): " + ", ".join(
                "%.0f: %d" % x for x in lossy[:20]) + (" ..." if len(lossy) > 20 else ""))
        try:
            with open(tcp_out) as f:
                tcp = json.load(f)
            got = tcp["end"]["sum_received"]
            per_second = [i["sum"]["bits_per_second"] / 1e6 for i in tcp["intervals"]]
            stalls = sum(1 for x in per_second if x < 0.1)
            self.figures.append("soak TCP: %.0f MB in %.0f s (%.1f Mbit/s), %d retransmits, %d of %d seconds "
                                "under 0.1 Mbit/s, slowest second %.1f Mbit/s" % (
                                    got["bytes"] / 1e6, got["seconds"], got["bits_per_second"] / 1e6,
                                    tcp["end"]["sum_sent"].get("retransmits", 0), stalls, len(per_second),
                                    min(per_second, default=0)))
        except (OSError, ValueError, KeyError) as e:
            self.problems.append((self.section, "the soak's TCP transfer left no result: %s" % e))
        print("  daemon samples (+s: RSS KiB, threads, descriptors):", flush=True)
        step = max(1, len(samples) // 24)
        for t, rss, threads, fds in samples[::step] + (samples[-1:] if (len(samples) - 1) % step else []):
            print("    +%6.0f: %7d %3d %3d" % (t - begun, rss, threads, fds))
        for name, k in (("RSS (KiB)", 1), ("threads", 2), ("descriptors", 3)):
            self.figures.append("soak daemon %s: %s" % (name, trend([(s[0] - begun, s[k]) for s in samples])))

    def refused_shapes(self):
        try:
            with open(os.path.join(self.state, "refused.log")) as f:
                return [l.strip() for l in f if "unknown command shape" in l]
        except OSError:
            return []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--exe", required=True, help="the irvo-desktop program")
    ap.add_argument("--lockdown", action="store_true", help="pass --lockdown on to the daemon")
    ap.add_argument("--keep", action="store_true", help="keep the lab's folder (logs) on failure")
    ap.add_argument("--only", default=None,
                    help="comma-separated scenario groups to run, of: %s (default: all; chaos only with --lockdown)" %
                         ", ".join(GROUPS))
    ap.add_argument("--chaos-tries", type=int, default=40, metavar="N", help="the chaos group's number of tries")
    ap.add_argument("--chaos-seed", default="", metavar="SEED[,SEED...]",
                    help="the chaos group replays the tries of these seeds instead")
    ap.add_argument("--soak", type=int, metavar="SECONDS",
                    help="instead of the scenarios: VPN mode for SECONDS with 60-s grants renewed under load")
    opts = ap.parse_args()
    # The chaos group is part of the lockdown run; without lockdown it is
    # asked for by name (its table is a figure there, not a verdict).
    groups = [g for g in (opts.only or ",".join(GROUPS if opts.lockdown else ROW_GROUPS)).split(",") if g]
    if not groups or any(g not in GROUPS for g in groups):
        ap.error("--only takes groups from: " + ", ".join(GROUPS))
    if os.geteuid() != 0:
        print("the leak lab needs root (network namespaces, TUN, nftables)", file=sys.stderr)
        return 1
    for tool in ("ip", "nft", "tcpdump", "dnsmasq", "wireguard-go", "wg", "iperf3", "openssl"):
        if shutil.which(tool) is None:
            print("the leak lab needs %s (scripts/setup.sh installs it)" % tool, file=sys.stderr)
            return 1
    # A run cut short (a time limit's SIGTERM, ^C, a closed terminal) fails
    # with the rows it has, and still takes its namespaces, processes and
    # folder down.
    def stopped(signum, frame):
        raise Stopped("stopped by signal %d before the end" % signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stopped)
    if opts.soak is not None and (opts.soak < 10 or opts.only):
        ap.error("--soak takes 10 seconds or more, and no --only")
    try:
        seeds = [int(s) for s in opts.chaos_seed.split(",") if s.strip()]
    except ValueError:
        ap.error("--chaos-seed takes whole numbers separated by commas")
    if opts.chaos_tries < 1 or any(s < 0 for s in seeds):
        ap.error("--chaos-tries takes 1 or more, --chaos-seed numbers of 0 or more")
    lab = Lab(opts.exe, opts.lockdown, capture=opts.soak is None)
    lab.chaos_tries, lab.chaos_seeds = opts.chaos_tries, seeds
    flavour = ("lockdown" if opts.lockdown else "default") + (" soak" if opts.soak is not None else "")
    print("leak lab %s (%s), namespaces %s" % (lab.id, flavour, ", ".join(lab.ns.values())), flush=True)
    started = time.monotonic()
    failures = []
    try:
        lab.build()
        if opts.soak is not None:
            lab.set_behaviour("grant")
            lab.start_daemon()
            lab.soak(opts.soak)
        else:
            lab.scenarios(groups)
    except (Stopped, LockdownRefused) as e:
        failures.append(str(e))
    except LabError as e:
        if opts.lockdown and lab.daemon is not None and lab.daemon.poll() is not None and not lab.rows:
            failures.append("the daemon does not take --lockdown on: " + lab.tail("daemon"))
        else:
            failures.append(str(e))
    except Exception as e:  # noqa: BLE001 -- any fault of the lab still ends in its clean-up below
        failures.append("lab error: %s: %s" % (type(e).__name__, e))
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)  # the clean-up below runs to its end
    try:
        lab.judge(lab.finish_captures())
        if lab.rows:
            print()
            lab.print_table()
            print()
        for f in lab.figures:
            print("figure: " + f)
        failures += check_rows(lab, EXPECTED_LOCKDOWN if opts.lockdown else EXPECTED,
                               PENDING_LOCKDOWN if opts.lockdown else PENDING,
                               opts.soak is None and all(g in groups for g in ROW_GROUPS))
        for kind, text in CHAOS_PENDING.items():
            seen = [t for k, t in lab.chaos_pending if k == kind]
            if seen:
                print("pending (%s: %s): the chaos group measured it %d times" % (kind, text, len(seen)))
        for s in lab.refused_shapes():
            failures.append("a stand-in refused an unknown command: " + s)
    except Exception as e:  # noqa: BLE001
        failures.append("lab error while judging: %s: %s" % (type(e).__name__, e))
    finally:
        keep = bool(failures) and opts.keep
        lab.cleanup(keep_folder=keep)
        if keep:
            print("lab folder kept: " + lab.dir)
    print("lab time: %.0f s" % (time.monotonic() - started))
    for f in failures:
        print("FAIL: " + f)
    print("leak lab (%s): %s" % (flavour, "PASS" if not failures else "FAIL"))
    return 0 if not failures else 1


def state_changes(before, after):
    """What a snapshot has that an earlier one had not (left) and the other
    way round (gone), by part: lines of the lists, values of the folders."""
    left, gone = {}, {}
    for k in before:
        a, b = before[k], after[k]
        if isinstance(a, dict):
            plus = sorted("%s=%s" % (n, b[n]) for n in b if a.get(n) != b[n])
            minus = sorted("%s=%s" % (n, a[n]) for n in a if b.get(n) != a[n])
        else:
            plus, minus = [l for l in b if l not in a], [l for l in a if l not in b]
        if plus:
            left[k] = plus
        if minus:
            gone[k] = minus
    return left, gone


def trend(points):
    """Least-squares slope per hour, and the first quarter's mean against
    the last's, of (seconds, value) points."""
    n = len(points)
    if n < 2:
        return "too few samples (%d)" % n
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    slope = sum((t - mt) * (v - mv) for t, v in points) / var * 3600 if var else 0.0
    q = max(1, n // 4)
    head, tail = [v for _, v in points[:q]], [v for _, v in points[-q:]]
    return "min %g, max %g, slope %+.1f per hour, first quarter mean %.1f, last quarter mean %.1f (%d samples)" % (
        min(v for _, v in points), max(v for _, v in points), slope, sum(head) / q, sum(tail) / q, n)


def check_rows(lab, expected, pending, full_run):
    """The failures of a run: every row equal to its pinned form, a full
    run's rows exactly the table's, every broken promise pending or failing."""
    failures = []
    names = [r["name"] for r in lab.rows]
    for n in sorted({n for n in names if names.count(n) > 1}):
        failures.append("row %r measured twice" % n)
    for r in lab.rows:
        want = expected.get(r["name"])
        got = lab.pinned(r)
        if want is None:
            failures.append("row %r has no pinned form; as measured: %r" % (r["name"], got))
        elif want != got:
            diff = ", ".join("%s %s (pinned %s)" % (c, g, w) for c, g, w in zip(COLUMNS, got, want) if g != w)
            failures.append("row %r: %s" % (r["name"], diff))
        if r.get("piled"):
            failures.append("state piled up after 50 mode switches: " + r["note"])
    if full_run:
        for n in sorted(set(expected) - set(names)):
            failures.append("row %r is pinned but was not measured" % n)
    seen_pending = set()
    for row, text in lab.problems:
        if row in pending:
            seen_pending.add(row)
            print("pending (%s): %s: %s" % (pending[row], row, text))
        else:
            failures.append("%s: %s" % (row, text) if row else text)
    for row in pending:
        if row in names and row not in seen_pending:
            failures.append("row %r keeps its promises now: take it out of PENDING" % row)
    return failures


if __name__ == "__main__":
    sys.exit(main())
