#!/usr/bin/env python3
"""Runs the Windows build's WinHTTP TLS cases under Wine against testserver.py.

usage: tls_wine_run.py TESTSERVER EMULATOR TEST_EXE RESULT_XML

Starts the TLS test server in a scratch folder, hands its ports to the test
program through the environment, and exits with the program's own exit
code. The server and the folder go on every way out.

Wine trusts only the authorities in the host's bundle, which it reads from
/etc/ssl/certs/ca-certificates.crt when a program starts; the registry's
root store does not count. So the program runs in a mount namespace of its
own in which the test authority's file is bound over that bundle: nothing
outside the namespace sees the change. That needs root; without it the
test is skipped (exit 77).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def main():
    testserver, emulator, exe, result = sys.argv[1:5]
    folder = tempfile.mkdtemp(prefix="irvo-tls-wine-")
    server = subprocess.Popen([sys.executable, testserver, "--dir", folder, "--tls"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(folder, "port")):
            if server.poll() is not None or time.monotonic() > deadline:
                print("the TLS test server did not start", file=sys.stderr)
                return 1
            time.sleep(0.05)
        with open(os.path.join(folder, "ports.json")) as f:
            ports = json.load(f)
        env = dict(os.environ)
        env["IRVO_TLS_PORTS"] = ",".join("%s=%d" % kv for kv in sorted(ports.items()))
        env["WINEDEBUG"] = "-all"
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            print("[  SKIPPED ] needs root for a mount namespace in which Wine trusts the test authority")
            return 77
        trust = "mount --bind \"$1\" %s && shift && exec \"$@\"" % BUNDLE
        return subprocess.run(["unshare", "-m", "sh", "-c", trust, "sh", os.path.join(folder, "ca.pem"),
                               emulator, exe, "--gtest_filter=WinHTTPTLS.*", "--gtest_output=xml:Z:" + result],
                              env=env, timeout=240).returncode
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
