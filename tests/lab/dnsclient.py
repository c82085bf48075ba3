#!/usr/bin/python3
"""Windows' DNS client on the lab's "pc": a resolver on 127.0.0.53 that the
daemon's own name lookups reach through pc's resolv.conf. Each query goes
to the DNS servers of every adapter that exists, all at once, and the first
answer goes back, as the DNS client of a PC with several adapters does
(WINDOWS.md). Which adapter is the product's plays no part.

Usage: dnsclient.py STATE_DIR LISTEN_ADDR
Prints "ready" once it listens; runs until SIGTERM.
"""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import ask_all, resolvers  # noqa: E402


def servfail(q):
    """A server failure answer to query q (its question kept)."""
    return q[:2] + bytes([0x81, 0x82]) + q[4:6] + bytes(6) + q[12:]


def main():
    state, listen = sys.argv[1:3]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((listen, 53))
    print("ready", flush=True)

    def answer(q, peer):
        got = ask_all(resolvers(state), q)
        try:
            s.sendto(got[0] if got else servfail(q), peer)
        except OSError:
            pass

    while True:
        q, peer = s.recvfrom(4096)
        if len(q) >= 12:
            threading.Thread(target=answer, args=(q, peer), daemon=True).start()


if __name__ == "__main__":
    main()
