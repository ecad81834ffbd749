#!/usr/bin/python3
"""A stand-in xdg-desktop-portal for tests: owns org.freedesktop.portal.Desktop on the session bus
it is started on and implements the documented GlobalShortcuts calls (CreateSession,
ListShortcuts, BindShortcuts; Request::Response; Activated/Deactivated; Session::Closed).

portal_standin.py READY_FILE [--refuse | --error] [--notifications]
    --refuse  BindShortcuts answers 1 (the user cancelled)
    --error   every GlobalShortcuts call fails with org.freedesktop.DBus.Error.Failed
    --notifications  also owns org.freedesktop.Notifications and records each Notify as
              "Notify SUMMARY|BODY" among the calls
Bindings are kept per process, as a desktop keeps them per application, so a second session
finds the shortcut bound. The test drives it through org.ombrel.Test at /org/ombrel/test:
Press(id), Release(id), CloseSessions(), Calls() -> as, Quit(). READY_FILE is written once the
name is owned.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"

ready_file = sys.argv[1]
refuse = "--refuse" in sys.argv
fail = "--error" in sys.argv
notifications = "--notifications" in sys.argv


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.portal = portal
        self.path = path

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        self.portal.calls.append("Close")
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal("org.freedesktop.portal.Session", signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.calls = []
        self.sessions = {}
        self.bound = {}  # id -> trigger description

    def _answer(self, sender, options, code, results):
        token = str(options.get("handle_token", "t"))
        path = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        request = Request(self.bus, path)

        def respond():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.timeout_add(20, respond)
        return dbus.ObjectPath(path)

    def _check(self):
        if fail:
            raise dbus.exceptions.DBusException("stand-in failure", name="org.freedesktop.DBus.Error.Failed")

    def _listed(self):
        return dbus.Array(
            [dbus.Struct((i, dbus.Dictionary({"description": "d", "trigger_description": t}, signature="sv")))
             for i, t in self.bound.items()], signature="(sa{sv})")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        self._check()
        self.calls.append("CreateSession")
        path = f"{PATH}/session/{sender[1:].replace('.', '_')}/{options.get('session_handle_token', 's')}"
        self.sessions[path] = Session(self.bus, path, self)
        return self._answer(sender, options, 0, {"session_handle": path})

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session, options, sender):
        self._check()
        self.calls.append("ListShortcuts")
        return self._answer(sender, options, 0, {"shortcuts": self._listed()})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender):
        self._check()
        for sid, info in shortcuts:
            self.calls.append(f"BindShortcuts {sid} {info.get('preferred_trigger', '')} {info.get('description', '')}")
        if refuse:
            return self._answer(sender, options, 1, {})
        for sid, info in shortcuts:
            self.bound[str(sid)] = "Right Alt" if info.get("preferred_trigger") == "Alt_R" else "Custom"
        return self._answer(sender, options, 0, {"shortcuts": self._listed()})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut, timestamp, options):
        pass


class Notifications(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.portal = portal
        self.next_id = 0

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.portal.calls.append(f"Notify {summary}|{body}")
        self.next_id += 1
        return dbus.UInt32(self.next_id)

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "ombrel", "1", "1.2")


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, "/org/ombrel/test")
        self.portal = portal

    @dbus.service.method("org.ombrel.Test", in_signature="s", out_signature="")
    def Press(self, shortcut):
        for path in self.portal.sessions:
            self.portal.Activated(dbus.ObjectPath(path), shortcut, dbus.UInt64(1), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method("org.ombrel.Test", in_signature="s", out_signature="")
    def Release(self, shortcut):
        for path in self.portal.sessions:
            self.portal.Deactivated(dbus.ObjectPath(path), shortcut, dbus.UInt64(2),
                                    dbus.Dictionary({}, signature="sv"))

    @dbus.service.method("org.ombrel.Test", in_signature="", out_signature="")
    def CloseSessions(self):
        for session in list(self.portal.sessions.values()):
            session.Closed(dbus.Dictionary({}, signature="sv"))
            session.remove_from_connection()
        self.portal.sessions.clear()

    @dbus.service.method("org.ombrel.Test", in_signature="", out_signature="as")
    def Calls(self):
        return self.portal.calls

    @dbus.service.method("org.ombrel.Test", in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(loop.quit)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
control = Control(bus, portal)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
if notifications:
    notifier = Notifications(bus, portal)
    notifier_name = dbus.service.BusName("org.freedesktop.Notifications", bus)
with open(ready_file, "w") as f:
    f.write("ready\n")
loop = GLib.MainLoop()
loop.run()
