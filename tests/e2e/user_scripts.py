"""What a user of the checkout runs by hand: `scripts/run.sh` on a tree that
is already built prints nothing but the command's own output, and README's
user-unit steps install the binary that `scripts/run.sh` builds."""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BUILD = os.environ.get("QF_BUILD_DIR", os.path.join(SRC, "build"))


def readme_installs_what_run_sh_builds():
    with open(os.path.join(SRC, "scripts", "run.sh")) as f:
        built = re.search(r'QF_BUILD=\$\{QF_BUILD:-.*/([\w.-]+)\}', f.read())
    assert built, "run.sh names no build directory"
    with open(os.path.join(SRC, "README.md")) as f:
        installed = re.findall(r"^install -Dm755 (\S+) ~/\.local/bin/quillfern$", f.read(), re.M)
    assert installed == [f"{built.group(1)}/quillfern"], (installed, built.group(1))


def run_sh_is_quiet_when_nothing_is_built():
    # The tree the tests run from is built: a second build has nothing to do.
    env = dict(os.environ, QF_BUILD=BUILD, QF_JOBS="1")
    r = subprocess.run([os.path.join(SRC, "scripts", "run.sh"), "--version"], env=env, capture_output=True,
                       timeout=600, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b"", r.stderr
    assert r.stdout == b"quillfern 0.13.0\n", r.stdout


def main():
    readme_installs_what_run_sh_builds()
    run_sh_is_quiet_when_nothing_is_built()
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
