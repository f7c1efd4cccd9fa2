"""Runs an e2e script again in network, pid and mount namespaces of its own
with a private tmpfs on /tmp: the real default-path behaviour, with nothing
outside to see or signal.

The binary's folder and the source tree are bound below a private /mnt
before /tmp is covered, in case either lies below /tmp (a checkout there);
QF_BINARY and QF_SOURCE_DIR then name the bound places. Import
this before qfenv, and call `enter(marker)` first thing.
"""
import os
import sys


def enter(marker, script_file):
    if os.environ.get(marker) == "1":
        return
    here = os.path.dirname(os.path.abspath(script_file))
    source = os.path.dirname(os.path.dirname(here))
    binary = os.path.abspath(os.environ.get("QF_BINARY", "quillfern"))
    script = ('mount -t tmpfs none /mnt && mkdir /mnt/bin /mnt/src && '
              'mount --bind "$(dirname "$QF_BINARY")" /mnt/bin && mount --bind "$QF_SOURCE_DIR" /mnt/src && '
              'mount -t tmpfs none /tmp && '
              'export QF_BINARY=/mnt/bin/$(basename "$QF_BINARY") QF_SOURCE_DIR=/mnt/src && exec "$0" "$@"')
    env = dict(os.environ, QF_E2E_NETNS="1", QF_BINARY=binary, QF_SOURCE_DIR=source)
    env[marker] = "1"
    os.execvpe("unshare", ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--mount", "--", "sh", "-c",
                           script, sys.executable, "/mnt/src/tests/e2e/" + os.path.basename(script_file), *sys.argv[1:]], env)
