#!/usr/bin/env python3
"""What a screen reader sees of one process over AT-SPI, asked line by line on stdin.

Usage: atspi_probe.py PID. Each request line is answered by one JSON line ({"error": ...} when
it cannot be):
  focus       the focused object of the process {"role", "name", "description", "value"} (value:
              its text)
  text        the focused object's text as a reader reviews it {"name", "text", "selections":
              [[start, end, text], ...], "chars": [[x, y, width, height], ...] each character's
              extents on the screen, "offsets": the offset at each character's centre, "extents":
              the object's own [x, y, width, height]}
  tablist     the page tab list {"name", "description"}
  unnamed     {"objects": [...]}: the shown focusable objects without a name, "role path" each
  listen      registers its listeners anew {"listening": true}
  sync MARK [SECONDS]
              waits (60 s unless told) until the process names an object MARK, then {"states":
              enabled/sensitive changes, "changed": what each changed, "inserted": [[role, name,
              text, offset], ...] texts inserted, "edits": [["insert" or "delete", role, name,
              text, offset], ...] every text change in its order} since the last sync that was
              answered so
"quit" ends the probe. Without pyatspi it prints {"absent": ...} and exits 0."""
import json
import os
import sys
import time

from gi.repository import Atspi, GLib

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


def focused_all(app):
    found = []
    walk(app, lambda obj, states, path: found.append(obj) if states.contains(pyatspi.STATE_FOCUSED) else None)
    return found


def focused(app):
    found = focused_all(app)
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


def walk(obj, visit, path="", depth=0):
    if obj is None or depth > 40:
        return
    try:
        states = obj.getState()
        count = obj.childCount
    except Exception:
        return
    if not states.contains(pyatspi.STATE_SHOWING) and depth > 1:
        return
    visit(obj, states, path)
    for i in range(min(count, 500)):
        try:
            walk(obj.getChildAtIndex(i), visit, path + "/" + str(i), depth + 1)
        except Exception:
            pass


class Probe:
    def __init__(self, pid):
        self.pid = pid
        self.app = None
        self.states = 0
        self.changed = []
        self.edits = []
        self.marks = set()
        self.waiting = None  # (mark, deadline) of a pending sync
        self.names_heard = 0
        self.listen()

    def listen(self):
        # The state listener first: once a mark is heard, the process knows of both.
        pyatspi.Registry.registerEventListener(self.on_state, "object:state-changed:enabled",
                                               "object:state-changed:sensitive")
        pyatspi.Registry.registerEventListener(self.on_text, "object:text-changed:insert",
                                               "object:text-changed:delete")
        pyatspi.Registry.registerEventListener(self.on_name, "object:property-change:accessible-name")

    def listen_again(self):
        # A process learns of listeners when the registry announces one; one that missed the
        # announcement (a query of it given up on a loaded machine) sends no events: announce anew.
        pyatspi.Registry.deregisterEventListener(self.on_name,
                                                 "object:property-change:accessible-name")
        pyatspi.Registry.deregisterEventListener(self.on_text, "object:text-changed:insert",
                                                 "object:text-changed:delete")
        pyatspi.Registry.deregisterEventListener(self.on_state, "object:state-changed:enabled",
                                                 "object:state-changed:sensitive")
        self.listen()

    def ours(self, event):
        try:
            return event.source.get_process_id() == self.pid
        except Exception:
            return False

    def on_state(self, event):
        if self.ours(event):
            self.states += 1
            try:
                self.changed.append("%s %s %s=%d" % (event.source.getRoleName(), event.source.name or "",
                                                     event.type.minor, event.detail1))
            except Exception:
                pass

    def on_text(self, event):
        if self.ours(event):
            try:
                self.edits.append([event.type.split(":")[-1], event.source.getRoleName(), event.source.name or "",
                                   str(event.any_data), event.detail1])
            except Exception:
                pass

    def on_name(self, event):
        if not self.ours(event):
            return
        self.names_heard += 1
        for n in (event.any_data, getattr(event.source, "name", None)):
            if isinstance(n, str) and n.startswith("mark "):
                self.marks.add(n)

    def answer(self, obj):
        print(json.dumps(obj), flush=True)

    def the_app(self):
        if self.app is None:
            self.app = find_app(self.pid, 60)
            # Read live: the cache would follow the process only as its events are dispatched.
            if self.app is not None:
                self.app.set_cache_mask(Atspi.Cache.NONE)
        if self.app is not None:
            self.app.clear_cache()
        return self.app

    def focus(self, app):
        found = None
        end = time.monotonic() + 30
        while found is None and time.monotonic() < end:
            found = focused(app)
            if found is None:
                time.sleep(0.1)
        all_found = focused_all(app)
        answer = describe(found) if found is not None else {"error": "nothing has the focus"}
        answer["all"] = [o.getRoleName() + ":" + (o.name or "") for o in all_found]
        return answer

    def text(self, app):
        obj = focused(app)
        if obj is None:
            return {"error": "nothing has the focus"}
        try:
            text = obj.queryText()
        except NotImplementedError:
            return {"error": "%s %s has no text" % (obj.getRoleName(), obj.name or "")}
        count = text.characterCount
        selections = []
        for i in range(text.getNSelections()):
            start, end = text.getSelection(i)
            selections.append([start, end, text.getText(start, end)])
        chars = [list(text.getCharacterExtents(i, pyatspi.DESKTOP_COORDS)) for i in range(count)]
        offsets = [text.getOffsetAtPoint(x + w // 2, y + h // 2, pyatspi.DESKTOP_COORDS) for x, y, w, h in chars]
        box = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return {"name": obj.name or "", "text": text.getText(0, -1), "selections": selections, "chars": chars,
                "offsets": offsets, "extents": [box.x, box.y, box.width, box.height]}

    def tablist(self, app):
        lists = []
        walk(app, lambda o, st, p: lists.append(o) if o.getRoleName() == "page tab list" else None)
        if not lists:
            return {"error": "no page tab list"}
        return {"name": lists[0].name or "", "description": lists[0].description or ""}

    def unnamed(self, app):
        found = []

        def visit(o, st, path):
            if st.contains(pyatspi.STATE_FOCUSABLE) and not (o.name or "").strip():
                found.append(o.getRoleName() + " " + path)
        walk(app, visit)
        return {"objects": found}

    def check_sync(self):
        if self.waiting is None:
            return False
        mark, deadline = self.waiting
        if mark in self.marks:
            inserted = [e[1:] for e in self.edits if e[0] == "insert"]
            self.answer({"states": self.states, "changed": self.changed, "inserted": inserted, "edits": self.edits})
            self.states, self.changed, self.edits = 0, [], []
        elif time.monotonic() > deadline:
            heard = "(%d names heard in all)" % self.names_heard
            self.answer({"error": "the mark %s was not heard %s" % (mark, heard)})
        else:
            return True
        self.waiting = None
        return False

    def request(self, line):
        cmd = line.strip()
        if cmd == "quit":
            pyatspi.Registry.stop()
            return False
        if cmd.startswith("sync "):
            words = cmd[5:].split(" ")
            seconds = 60
            if len(words) > 2 and words[-1].isdigit():
                seconds = int(words.pop())
            self.waiting = (" ".join(words), time.monotonic() + seconds)
            GLib.timeout_add(50, self.check_sync)
            return True
        if cmd == "listen":
            self.listen_again()
            self.answer({"listening": True})
            return True
        app = self.the_app()
        if app is None:
            self.answer({"error": "the process is not on the accessibility bus"})
        elif cmd == "focus":
            self.answer(self.focus(app))
        elif cmd == "text":
            try:
                self.answer(self.text(app))
            except Exception as e:  # the object went while it was read
                self.answer({"error": "reading the text: %s" % e})
        elif cmd == "tablist":
            self.answer(self.tablist(app))
        elif cmd == "unnamed":
            self.answer(self.unnamed(app))
        else:
            self.answer({"error": "unknown request " + cmd})
        return True


def main():
    # A loaded machine answers late: a call given up after the library's short default would leave
    # its part of the tree unread (a control or the tab list not found).
    Atspi.set_timeout(60000, 60000)
    probe = Probe(int(sys.argv[1]))

    pending = [b""]

    # Every whole line that came is served (a buffered reader would hold back all but the first).
    def readable(fd, condition):
        data = os.read(fd, 4096)
        if not data:
            return probe.request("quit")
        pending[0] += data
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            if line.strip() and not probe.request(line.decode()):
                return False
        return True
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, readable)
    pyatspi.Registry.start()


main()
