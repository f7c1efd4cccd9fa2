#!/usr/bin/env python3
# Stands in for the history window script until its windows are built: it
# answers every mode as a machine without a GUI toolkit would, so each
# launcher takes its zenity fallback.
import sys

print("Error: Neither PyGObject (GTK 3.0) nor Tkinter is available.", file=sys.stderr)
sys.exit(99)
