"""Drives python3-dbusmock's bluez5 template on the private system bus named
by DBUS_SYSTEM_BUS_ADDRESS, for the beacon and scan tests.

  wait                         until org.bluez is on the bus (at most 30 s)
  adapter NAME [le]            AddAdapter; with "le" also LEAdvertisingManager1
  power NAME on|off            the adapter's Powered
  device ADAPTER ADDRESS CONNECTED [KEY=HEX|KEY=av:HEX ...] [address=TEXT]
                               AddDevice, then Connected, ServiceData (a{sv};
                               "av:" wraps each byte in a variant) and Address
  calls NAME                   the adapter's LE calls so far, one per line:
                               "<method> <object path>"
  release                      calls Release on our advertisement
  service-data                 our advertisement's ServiceData read by busctl:
                               "<key> <hex>" per entry
"""
import json
import os
import subprocess
import sys
import time

import dbus

LE = "org.bluez.LEAdvertisingManager1"
BEACON = "/net/quillfern/beacon"
bus = dbus.SystemBus()


def obj(path):
    return bus.get_object("org.bluez", path, introspect=False)


def set_prop(path, iface, name, value):
    dbus.Interface(obj(path), "org.freedesktop.DBus.Properties").Set(iface, name, value)


def our_name():
    for name in bus.list_names():
        if not name.startswith(":"):
            continue
        try:
            props = dbus.Interface(bus.get_object(name, BEACON, introspect=False), "org.freedesktop.DBus.Properties")
            if props.Get("org.bluez.LEAdvertisement1", "Type", timeout=2) == "peripheral":
                return name
        except dbus.exceptions.DBusException:
            continue
    sys.exit("no advertisement on the bus")


def main(cmd, *args):
    if cmd == "wait":
        deadline = time.monotonic() + 30
        while not bus.name_has_owner("org.bluez"):
            if time.monotonic() > deadline:
                sys.exit("org.bluez never appeared")
            time.sleep(0.05)
    elif cmd == "adapter":
        path = dbus.Interface(obj("/org/bluez"), "org.bluez.Mock").AddAdapter(args[0], "qf-test")
        if "le" in args[1:]:
            mock = dbus.Interface(obj(path), "org.freedesktop.DBus.Mock")
            mock.AddMethods(LE, [("RegisterAdvertisement", "oa{sv}", "", ""),
                                 ("UnregisterAdvertisement", "o", "", "")])
            # A property makes the interface show in GetManagedObjects.
            mock.AddProperties(LE, {"ActiveInstances": dbus.Byte(0)})
    elif cmd == "power":
        set_prop("/org/bluez/" + args[0], "org.bluez.Adapter1", "Powered", dbus.Boolean(args[1] == "on"))
    elif cmd == "device":
        adapter, address, connected = args[:3]
        path = dbus.Interface(obj("/org/bluez"), "org.bluez.Mock").AddDevice(adapter, address, "phone")
        set_prop(path, "org.bluez.Device1", "Connected", dbus.Boolean(connected == "yes"))
        data = {}
        for item in args[3:]:
            key, value = item.split("=", 1)
            if key == "address":
                set_prop(path, "org.bluez.Device1", "Address", dbus.String(value))
            elif value.startswith("av:"):
                data[key] = dbus.Array([dbus.Byte(b, variant_level=1) for b in bytes.fromhex(value[3:])],
                                       signature="v")
            else:
                data[key] = dbus.Array([dbus.Byte(b) for b in bytes.fromhex(value)], signature="y")
        if data:
            set_prop(path, "org.bluez.Device1", "ServiceData", dbus.Dictionary(data, signature="sv"))
    elif cmd == "calls":
        mock = dbus.Interface(obj("/org/bluez/" + args[0]), "org.freedesktop.DBus.Mock")
        # In call order (the time stamps are whole seconds).
        for _, method, call_args in mock.GetCalls():
            if method.endswith("Advertisement"):
                print(method, call_args[0])
    elif cmd == "release":
        dbus.Interface(bus.get_object(our_name(), BEACON, introspect=False),
                       "org.bluez.LEAdvertisement1").Release(timeout=5)
    elif cmd == "service-data":
        out = subprocess.run(["busctl", "--address=" + os.environ["DBUS_SYSTEM_BUS_ADDRESS"], "--json=short",
                              "get-property", our_name(), BEACON, "org.bluez.LEAdvertisement1", "ServiceData"],
                             check=True, capture_output=True, text=True, timeout=10).stdout
        for key, value in json.loads(out)["data"].items():
            print(key, bytes(value["data"]).hex())
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(*sys.argv[1:])
