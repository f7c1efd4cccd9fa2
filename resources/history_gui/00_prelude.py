#!/usr/bin/env python3
# QuillFern GUI suite: the clipboard history window, the quick menu,
# preferences, mesh status, pairing and the small mesh dialogs.
#
# This file is written into the configuration directory by the quillfern
# executable and run with python3, one process per window. It never links
# against the program: it runs the program's command line (mostly with
# --json) and reads and writes the state files of the configuration
# directory. GTK 3 through PyGObject is used when it loads, Tk otherwise;
# exit status 99 tells the launcher that neither toolkit is available.
#
# Assembled at build time from resources/history_gui/*.py (in file-name
# order); edit those parts, not the assembled file.

import argparse
import base64
import errno
import fcntl
import html
import json
import math
import os
import re
import secrets
import selectors
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import warnings

# Deprecation notices of the toolkit bindings mean nothing to a user.
warnings.filterwarnings("ignore", category=DeprecationWarning)

APP_VERSION = "0.13.0"
APPLICATION_ID = "io.quillfern.HistoryWindow"
IS_MACOS = sys.platform == "darwin"
IS_WINDOWS = sys.platform.startswith("win")
IS_LINUX = sys.platform.startswith("linux")


def _import_gtk():
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkPixbuf", "2.0")
    gi.require_version("Pango", "1.0")
    from gi.repository import Gtk, Gdk, GdkPixbuf, Pango, GLib, Gio, GObject
    return Gtk, Gdk, GdkPixbuf, Pango, GLib, Gio, GObject


def _load_gtk():
    try:
        return _import_gtk()
    except Exception:
        pass
    if not IS_LINUX:
        return None
    # A python3 that is not the distribution's may still find the
    # distribution's GObject bindings there.
    added = False
    for extra in ("/usr/lib/python3/dist-packages", "/usr/lib64/python3/site-packages",
                  "/usr/lib/python3/site-packages"):
        if os.path.isdir(extra) and extra not in sys.path:
            sys.path.append(extra)
            added = True
    if not added:
        return None
    try:
        return _import_gtk()
    except Exception:
        return None


_GTK_MODULES = _load_gtk()
HAS_GTK = _GTK_MODULES is not None
if HAS_GTK:
    Gtk, Gdk, GdkPixbuf, Pango, GLib, Gio, GObject = _GTK_MODULES
else:
    Gtk = Gdk = GdkPixbuf = Pango = GLib = Gio = GObject = None

    class _GtkPlaceholder:
        """Lets the GTK window classes below load without GTK."""

        def __init__(self, *args, **kwargs):
            raise RuntimeError("GTK is not available")

    class _GtkNamespace:
        Window = Dialog = ApplicationWindow = Application = _GtkPlaceholder

    Gtk = _GtkNamespace()
