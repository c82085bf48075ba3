#!/usr/bin/env python3
"""Counts one CTest stage for scripts/test.sh from CTest's JUnit file.

Each CTest entry counts once: passed, failed (time-outs included) or
skipped. An entry of the Windows build runs a whole test executable under
Wine; when it left a GoogleTest XML file, its cases count one by one
instead, so a case skipped under Wine is seen as a skip. An entry that
failed although none of its cases did (a crash, a hang, a bad exit) adds
one failure of its own.

With --ci, a skip for a missing real peer that the setup script installs
(wireguard-go, tor, iperf3) or for missing root counts as a failure.

Appends "stage: name (reason)" lines to the --skips and --fails files and
prints "PASSED FAILED SKIPPED".
"""
import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

MISSING_PEER = re.compile(r"\broot\b|/dev/net/tun|wireguard-go|iperf3|\btor\b.*(not installed|missing)",
                          re.IGNORECASE)


def skip_reason(text, fallback):
    for line in (text or "").splitlines():
        m = re.search(r"\[  SKIPPED \]\s*(.*)|^SKIP:?\s*(.*)", line)
        if m and (m.group(1) or m.group(2)):
            return (m.group(1) or m.group(2)).strip()
    return fallback


def gtest_cases(path):
    """(name, outcome, reason) for every case in a GoogleTest XML file."""
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        name = "%s.%s" % (case.get("classname", ""), case.get("name", ""))
        failure = case.find("failure")
        if failure is not None:
            yield name, "fail", ""
        elif case.get("result") == "skipped" or case.get("status") == "notrun":
            s = case.find("skipped")
            # GoogleTest writes "file:line" and the message on lines of their own.
            message = (s.get("message") if s is not None else "") or "skipped"
            yield name, "skip", " ".join(message.split())
        else:
            yield name, "pass", ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--junit", required=True)
    p.add_argument("--stage", required=True)
    p.add_argument("--gtest-xml", help="folder of GoogleTest XML files named after the entries")
    p.add_argument("--ci", action="store_true")
    p.add_argument("--skips", required=True)
    p.add_argument("--fails", required=True)
    a = p.parse_args()

    passed = failed = skipped = 0
    skips, fails = [], []

    def skip(name, reason):
        nonlocal skipped, failed
        if a.ci and MISSING_PEER.search(reason):
            failed += 1
            fails.append("%s: %s (skipped, but CI installs what it needs and runs as root: %s)"
                         % (a.stage, name, reason))
        else:
            skipped += 1
            skips.append("%s: %s (%s)" % (a.stage, name, reason))

    try:
        entries = ET.parse(a.junit).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print("0 1 0")
        with open(a.fails, "a") as f:
            f.write("%s: no test results (%s)\n" % (a.stage, e))
        return

    for entry in entries:
        name = entry.get("name", "")
        status = entry.get("status", "")
        out = entry.findtext("system-out") or ""
        xml = os.path.join(a.gtest_xml, name + ".xml") if a.gtest_xml else None
        if xml and os.path.exists(xml):
            any_failed = False
            for case, outcome, reason in gtest_cases(xml):
                full = "%s/%s" % (name, case)
                if outcome == "pass":
                    passed += 1
                elif outcome == "skip":
                    skip(full, reason)
                else:
                    any_failed = True
                    failed += 1
                    fails.append("%s: %s" % (a.stage, full))
            if status == "fail" and not any_failed:
                failed += 1
                fails.append("%s: %s (the program failed outside its cases: crash, time-out or exit code)"
                             % (a.stage, name))
            continue
        if status == "run":
            passed += 1
        elif status == "fail":
            failed += 1
            fails.append("%s: %s" % (a.stage, name))
        else:
            s = entry.find("skipped")
            skip(name, skip_reason(out, s.get("message") if s is not None else "not run"))

    with open(a.skips, "a") as f:
        f.writelines(line + "\n" for line in skips)
    with open(a.fails, "a") as f:
        f.writelines(line + "\n" for line in fails)
    print(passed, failed, skipped)


if __name__ == "__main__":
    sys.exit(main())
