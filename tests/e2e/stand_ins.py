"""Commands whose subsystem is not in this build (the commands without an
arm) all refuse the same way: status 1, nothing on standard output, and one
line "Error: command '<form>' is not available in this build"."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import Node  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


# (arguments, the form the message names)
CASES = [
    (["update"], "update"),
    (["watch"], "watch"),
    (["hook", "list"], "hook list"),
]


def main():
    node = Node("stand-ins")
    try:
        for args, form in CASES:
            r = node.run(*args)
            want = f"Error: command '{form}' is not available in this build\n".encode()
            check(r.returncode == 1 and r.stdout == b"" and r.stderr == want,
                  f"{' '.join(args)}: {r.returncode} {r.stderr!r}")
    finally:
        node.cleanup()
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)


if __name__ == "__main__":
    main()
