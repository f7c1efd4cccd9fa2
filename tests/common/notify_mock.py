"""Drives python3-dbusmock's notification_daemon template on the session bus
named by DBUS_SESSION_BUS_ADDRESS, for the notification tests.

  calls                    the calls so far, one JSON array per line:
                           [method, arg, ...] (hints as an object of strings)
  clear                    forgets the calls
  stall SECONDS            Notify and GetCapabilities sleep that long first
  emit MEMBER SIG JSON     the server emits one of its signals; JSON is the
                           argument list, e.g. [7, "copy"]
"""
import json
import sys

import dbus

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
bus = dbus.SessionBus()
mock = dbus.Interface(bus.get_object(NAME, PATH, introspect=False), "org.freedesktop.DBus.Mock")


def plain(v):
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(v)
    return v


def main(cmd, *args):
    if cmd == "calls":
        for _, method, call_args in mock.GetCalls():
            print(json.dumps([str(method)] + [plain(a) for a in call_args]))
    elif cmd == "clear":
        mock.ClearCalls()
    elif cmd == "stall":
        secs = float(args[0])
        mock.AddMethod(NAME, "Notify", "susssasa{sv}i", "u", f"time.sleep({secs}); ret = 1")
        mock.AddMethod(NAME, "GetCapabilities", "", "as", f"time.sleep({secs}); ret = ['body']")
    elif cmd == "emit":
        member, sig, values = args[0], args[1], json.loads(args[2])
        typed = []
        for t, v in zip(sig, values):
            typed.append(dbus.UInt32(v) if t == "u" else dbus.String(v))
        mock.EmitSignal(NAME, member, sig, dbus.Array(typed, signature="v"))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(*sys.argv[1:])
