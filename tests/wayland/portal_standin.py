#!/usr/bin/python3
"""A stand-in xdg-desktop-portal for tests: owns org.freedesktop.portal.Desktop on the session bus
it is started on and implements the documented GlobalShortcuts calls (CreateSession,
ListShortcuts, BindShortcuts; Request::Response; Activated/Deactivated; Session::Closed) and,
with --remote-desktop, the RemoteDesktop keyboard calls (CreateSession, SelectDevices, Start,
NotifyKeyboardKeysym, NotifyKeyboardKeycode; the AvailableDeviceTypes property).

portal_standin.py READY_FILE [--refuse | --error] [--notifications] [--remote-desktop]
                  [--refuse-keyboard] [--no-shortcuts]
    --refuse  BindShortcuts answers 1 (the user cancelled)
    --error   every GlobalShortcuts and RemoteDesktop call fails with
              org.freedesktop.DBus.Error.Failed
    --notifications  also owns org.freedesktop.Notifications and records each Notify as
              "Notify SUMMARY|BODY" among the calls
    --remote-desktop  offers RemoteDesktop; Start grants the keyboard and returns a new
              restore token each time ("token-1", "token-2", ...). Each call is recorded:
              "RD SelectDevices types=T persist=P restore=TOKEN" (TOKEN "-" when none was
              given), "RD Start", "RD Key SYM STATE" (SYM in hex), "RD Keycode CODE STATE".
              When a Ctrl+V chord has been released, the clipboard is read as the target of a
              paste would and recorded as "RD Pasted TEXT": from the session's clipboard when it
              owns it (SelectionTransfer, then SelectionWrite and SelectionWriteDone), else
              through wl-paste. The Clipboard calls are implemented too (RequestClipboard,
              SetSelection recorded as "RD SetSelection MIME,...", SelectionRead); the other
              programs' clipboard holds --clipboard TEXT until a session takes it.
    --refuse-keyboard  Start answers 1 (the user cancelled)
    --no-shortcuts  GlobalShortcuts calls fail with UnknownMethod, as on a desktop without them
    --clipboard TEXT  what the other programs' clipboard holds at first
Bindings are kept per process, as a desktop keeps them per application, so a second session
finds the shortcut bound. The test drives it through org.ombrel.Test at /org/ombrel/test:
Press(id), Release(id), CloseSessions(), Calls() -> as, Quit(); Paste() pastes the session's
clipboard as the chord does, Copy(text) has another program take the clipboard. READY_FILE is written once the
name is owned.
"""
import os
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
PROPERTIES = "org.freedesktop.DBus.Properties"
CLIPBOARD = "org.freedesktop.portal.Clipboard"

ready_file = sys.argv[1]
refuse = "--refuse" in sys.argv
fail = "--error" in sys.argv
notifications = "--notifications" in sys.argv
remote_desktop = "--remote-desktop" in sys.argv
refuse_keyboard = "--refuse-keyboard" in sys.argv
no_shortcuts = "--no-shortcuts" in sys.argv
other_clipboard = sys.argv[sys.argv.index("--clipboard") + 1] if "--clipboard" in sys.argv else ""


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


class RemoteDesktopSessions(dbus.service.Object):
    """RemoteDesktop's CreateSession: dbus-python finds a method of another interface under the
    same name in a base class."""

    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        return self._create_session(options, sender, REMOTE)


class Portal(RemoteDesktopSessions):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.calls = []
        self.sessions = {}
        self.bound = {}  # id -> trigger description
        self.issued = 0  # restore tokens handed out
        self.keys_down = []
        self.clipboard_sessions = set()  # sessions that asked for the clipboard
        self.owner = None  # the session that owns the clipboard; None for another program
        self.other_text = other_clipboard
        self.serial = 0
        self.transfers = {}  # serial -> the read end of the pipe handed out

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

    def _check(self, interface=SHORTCUTS):
        if fail:
            raise dbus.exceptions.DBusException("stand-in failure", name="org.freedesktop.DBus.Error.Failed")
        if interface == SHORTCUTS and no_shortcuts:
            raise dbus.exceptions.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownMethod")
        if interface == REMOTE and not remote_desktop:
            raise dbus.exceptions.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownMethod")

    def _listed(self):
        return dbus.Array(
            [dbus.Struct((i, dbus.Dictionary({"description": "d", "trigger_description": t}, signature="sv")))
             for i, t in self.bound.items()], signature="(sa{sv})")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        return self._create_session(options, sender, SHORTCUTS)

    def _create_session(self, options, sender, interface):
        self._check(interface)
        self.calls.append("CreateSession" if interface == SHORTCUTS else "RD CreateSession")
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

    # ---- RemoteDesktop ----
    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        self._check(interface)
        if interface == REMOTE and remote_desktop and prop == "AvailableDeviceTypes":
            return dbus.UInt32(7, variant_level=1)
        if interface == REMOTE and remote_desktop and prop == "version":
            return dbus.UInt32(2, variant_level=1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender):
        self._check(REMOTE)
        restore = str(options.get("restore_token", "-"))
        self.calls.append(f"RD SelectDevices types={int(options.get('types', 0))} "
                          f"persist={int(options.get('persist_mode', 0))} restore={restore}")
        return self._answer(sender, options, 0, {})

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender):
        self._check(REMOTE)
        self.calls.append("RD Start")
        if refuse_keyboard:
            return self._answer(sender, options, 1, {})
        self.issued += 1
        self.keys_down = []
        return self._answer(sender, options, 0, {"devices": dbus.UInt32(1),
                                                 "clipboard_enabled": str(session) in self.clipboard_sessions,
                                                 "restore_token": f"token-{self.issued}"})

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        self._check(REMOTE)
        if str(session) not in self.sessions:
            raise dbus.exceptions.DBusException("no such session", name="org.freedesktop.DBus.Error.AccessDenied")
        self.calls.append(f"RD Key {int(keysym):#x} {int(state)}")
        if state == 1:
            self.keys_down.append(int(keysym))
        elif self.keys_down[-2:] == [0xffe3, 0x76] and int(keysym) == 0x76:
            # The chord Ctrl+V: read the clipboard as the focused window would.
            if self.owner is not None:
                GLib.idle_add(self._transfer)
            else:
                pasted = subprocess.run(["wl-paste", "--no-newline"], capture_output=True, text=True, timeout=5)
                self.calls.append(f"RD Pasted {pasted.stdout}")
        if state == 0 and int(keysym) in self.keys_down:
            self.keys_down.remove(int(keysym))

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session, options, keycode, state):
        self._check(REMOTE)
        self.calls.append(f"RD Keycode {int(keycode)} {int(state)}")

    # ---- Clipboard ----
    def _transfer(self):
        self.serial += 1
        self.SelectionTransfer(self.owner, "text/plain;charset=utf-8", dbus.UInt32(self.serial))
        return False

    @dbus.service.method(CLIPBOARD, in_signature="oa{sv}", out_signature="")
    def RequestClipboard(self, session, options):
        self._check(REMOTE)
        self.calls.append("RD RequestClipboard")
        self.clipboard_sessions.add(str(session))

    @dbus.service.method(CLIPBOARD, in_signature="oa{sv}", out_signature="")
    def SetSelection(self, session, options):
        self._check(REMOTE)
        self.calls.append("RD SetSelection " + ",".join(str(m) for m in options.get("mime_types", [])))
        self.owner = dbus.ObjectPath(session)
        self.SelectionOwnerChanged(self.owner, dbus.Dictionary({"session_is_owner": True}, signature="sv"))

    @dbus.service.method(CLIPBOARD, in_signature="ou", out_signature="h")
    def SelectionWrite(self, session, serial):
        read_end, write_end = os.pipe()
        self.transfers[int(serial)] = read_end
        fd = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return fd

    @dbus.service.method(CLIPBOARD, in_signature="oub", out_signature="")
    def SelectionWriteDone(self, session, serial, success):
        read_end = self.transfers.pop(int(serial))
        data = b""
        while chunk := os.read(read_end, 65536):
            data += chunk
        os.close(read_end)
        self.calls.append(f"RD Pasted {data.decode()}" if success else "RD Paste failed")

    @dbus.service.method(CLIPBOARD, in_signature="os", out_signature="h")
    def SelectionRead(self, session, mime_type):
        if self.owner is not None:
            raise dbus.exceptions.DBusException("owned by a session", name="org.freedesktop.DBus.Error.Failed")
        read_end, write_end = os.pipe()
        os.write(write_end, self.other_text.encode())
        os.close(write_end)
        fd = dbus.types.UnixFd(read_end)
        os.close(read_end)
        return fd

    @dbus.service.signal(CLIPBOARD, signature="oa{sv}")
    def SelectionOwnerChanged(self, session, options):
        pass

    @dbus.service.signal(CLIPBOARD, signature="osu")
    def SelectionTransfer(self, session, mime_type, serial):
        pass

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

    @dbus.service.method("org.ombrel.Test", in_signature="", out_signature="")
    def Paste(self):
        if self.portal.owner is not None:
            self.portal._transfer()

    @dbus.service.method("org.ombrel.Test", in_signature="s", out_signature="")
    def Copy(self, text):
        self.portal.other_text = str(text)
        if self.portal.owner is not None:
            old, self.portal.owner = self.portal.owner, None
            self.portal.SelectionOwnerChanged(old, dbus.Dictionary({"session_is_owner": False}, signature="sv"))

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
