"""A stand-in for the desktop portal's RemoteDesktop interface on the session
bus named by DBUS_SESSION_BUS_ADDRESS (dbusmock has no portal template).

  fake_portal.py LOG [--start-code N] [--stall-keys]

CreateSession, SelectDevices and Start answer with a request handle under
/org/freedesktop/portal/desktop/request/<sender part>/ and then, at once, send
the caller a unicast Response on that handle: code 0, or N for Start. Each
NotifyKeyboardKeysym is answered (or, with --stall-keys, never). Every call is
appended to LOG as a JSON line: [method, arg, ...].
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.RemoteDesktop"


def plain(v):
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, (dbus.Int32, dbus.UInt32)):
        return int(v)
    return v


class Portal(dbus.service.Object):
    def __init__(self, bus, log, start_code, stall_keys):
        super().__init__(bus, PATH)
        self.bus, self.log, self.start_code, self.stall_keys = bus, log, start_code, stall_keys
        self.requests = 0
        self.stalled = []

    def record(self, *call):
        with open(self.log, "a") as f:
            f.write(json.dumps([plain(c) for c in call]) + "\n")

    def request(self, sender, options, code):
        self.requests += 1
        token = str(options.get("handle_token", f"t{self.requests}"))
        handle = f"/org/freedesktop/portal/desktop/request/{sender[1:].replace('.', '_')}/{token}"

        def respond():
            msg = dbus.lowlevel.SignalMessage(handle, "org.freedesktop.portal.Request", "Response")
            msg.set_destination(sender)
            msg.append(dbus.UInt32(code), dbus.Dictionary({}, signature="sv"), signature="ua{sv}")
            self.bus.send_message(msg)
            return False

        GLib.idle_add(respond)
        return dbus.ObjectPath(handle)

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.record("CreateSession", options)
        return self.request(sender, options, 0)

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        self.record("SelectDevices", session, options)
        return self.request(sender, options, 0)

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.record("Start", session, parent, options)
        return self.request(sender, options, self.start_code)

    @dbus.service.method(IFACE, in_signature="oa{sv}iu", out_signature="", async_callbacks=("ok", "err"))
    def NotifyKeyboardKeysym(self, session, options, keysym, state, ok, err):
        self.record("NotifyKeyboardKeysym", session, options, keysym, state)
        if self.stall_keys:
            self.stalled.append(ok)
        else:
            ok()


def main():
    log = sys.argv[1]
    start_code = int(sys.argv[sys.argv.index("--start-code") + 1]) if "--start-code" in sys.argv else 0
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, log, start_code, "--stall-keys" in sys.argv)
    name = dbus.service.BusName(NAME, bus)
    GLib.MainLoop().run()
    del portal, name


main()
