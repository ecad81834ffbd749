#!/usr/bin/python3
"""A stand-in desktop notification service for tests: owns org.freedesktop.Notifications on the
session bus it is started on and implements Notify, GetCapabilities and GetServerInformation of
the Desktop Notifications Specification.

notification_standin.py READY_FILE CALLS_FILE
    Each Notify call is appended to CALLS_FILE as one JSON object per line: app_name,
    replaces_id, app_icon, summary, body, hints (values as text) and expire_timeout. Notify
    answers replaces_id when it is not 0, otherwise a new id (1, 2, ...). READY_FILE is written
    once the name is owned.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
ready_file, calls_file = sys.argv[1], sys.argv[2]


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last_id = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if replaces_id == 0:
            self.last_id += 1
            answer = self.last_id
        else:
            answer = int(replaces_id)
        record = {"app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                  "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                  "hints": {str(k): (str(v) if isinstance(v, dbus.String) else int(v)) for k, v in hints.items()},
                  "hint_types": {str(k): type(v).__name__ for k, v in hints.items()},
                  "expire_timeout": int(expire_timeout), "id": answer}
        with open(calls_file, "a") as f:
            f.write(json.dumps(record) + "\n")
        return dbus.UInt32(answer)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "ombrel-tests", "1", "1.2")


DBusGMainLoop(set_as_default=True)
session = dbus.SessionBus()
service = Notifications(session)
name = dbus.service.BusName(IFACE, session)
with open(ready_file, "w") as f:
    f.write("ready\n")
GLib.MainLoop().run()
