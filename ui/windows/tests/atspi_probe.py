#!/usr/bin/env python3
"""What a screen reader sees of one process over AT-SPI, asked line by line on stdin.

Usage: atspi_probe.py PID. Each line "focus" is answered by one JSON line: the focused object of
the process {"role", "name", "description", "value"}, or {"error": ...} when none is found within
the time given. "quit" ends the probe. Without pyatspi it prints {"absent": ...} and exits 0."""
import json
import sys
import time

try:
    import pyatspi
except ImportError as e:  # the caller skips
    print(json.dumps({"absent": str(e)}), flush=True)
    sys.exit(0)


def find_app(pid, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            try:
                if a is not None and a.get_process_id() == pid:
                    return a
            except Exception:
                pass
        time.sleep(0.2)
    return None


def focused_all(obj, out, depth=0):
    if obj is None or depth > 40:
        return
    try:
        states = obj.getState()
        count = obj.childCount
    except Exception:
        return
    if not states.contains(pyatspi.STATE_SHOWING) and depth > 1:
        return
    if states.contains(pyatspi.STATE_FOCUSED):
        out.append(obj)
    for i in range(min(count, 500)):
        try:
            focused_all(obj.getChildAtIndex(i), out, depth + 1)
        except Exception:
            pass


def focused(app):
    found = []
    focused_all(app, found)
    # Qt marks the current page tab focused while its tab list is not; the last other object is
    # the one with the keyboard focus.
    others = [o for o in found if o.getRoleName() != "page tab"]
    if others and others[-1].getRoleName() != "page tab list":
        return others[-1]
    return found[-1] if found else None


def describe(obj):
    value = ""
    try:
        text = obj.queryText()
        value = text.getText(0, -1)
    except Exception:
        pass
    return {"role": obj.getRoleName(), "name": obj.name or "", "description": obj.description or "",
            "value": value}


def main():
    pid = int(sys.argv[1])
    app = None
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "quit":
            break
        if cmd != "focus":
            print(json.dumps({"error": "unknown request " + cmd}), flush=True)
            continue
        if app is None:
            app = find_app(pid, 60)
        if app is None:
            print(json.dumps({"error": "the process is not on the accessibility bus"}), flush=True)
            continue
        found = None
        end = time.monotonic() + 10
        while found is None and time.monotonic() < end:
            found = focused(app)
            if found is None:
                time.sleep(0.1)
        all_found = []
        focused_all(app, all_found)
        answer = describe(found) if found is not None else {"error": "nothing has the focus"}
        answer["all"] = [o.getRoleName() + ":" + (o.name or "") for o in all_found]
        print(json.dumps(answer), flush=True)


main()
