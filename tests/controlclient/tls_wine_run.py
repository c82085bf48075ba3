#!/usr/bin/env python3
"""Runs the Windows build's WinHTTP TLS cases under Wine against testserver.py.

usage: tls_wine_run.py TESTSERVER EMULATOR TEST_EXE RESULT_XML

Starts the TLS test server in a scratch folder, hands its authority and its
ports to the test program through the environment, and exits with the
program's own exit code. The server and the folder go on every way out.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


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
        # Wine's drive Z: is the root of this file system.
        env["IRVO_TLS_CA"] = "Z:" + os.path.join(folder, "ca.pem").replace("/", "\\")
        env["IRVO_TLS_PORTS"] = ",".join("%s=%d" % kv for kv in sorted(ports.items()))
        env["WINEDEBUG"] = "-all"
        return subprocess.run([emulator, exe, "--gtest_filter=WinHTTPTLS.*", "--gtest_output=xml:" + result],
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
