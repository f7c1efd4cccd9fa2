"""What a user of the checkout runs by hand: `scripts/run.sh` on a tree that
is already built prints nothing but the command's own output, its package
check asks dpkg once, README's user-unit steps install the binary that
`scripts/run.sh` builds, and README's map of modules to pages is whole."""
import glob
import os
import re
import subprocess
import sys
import tempfile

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


STUB_DPKG_QUERY = r"""#!/bin/sh
# Answers for every package asked about, except those in $QF_STUB_MISSING.
printf '%s\n' "dpkg-query $*" >> "$QF_STUB_LOG"
shift 2
for p in "$@"; do
  case " $QF_STUB_MISSING " in *" $p "*) echo "dpkg-query: no packages found matching $p" >&2 ;;
  *) echo "$p install ok installed" ;; esac
done
"""


def package_check_asks_dpkg_once():
    """A warm start asked dpkg-query once per package (about 70 runs, 8 s)."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "log")
        for name, text in (("dpkg-query", STUB_DPKG_QUERY),
                           ("apt-get", '#!/bin/sh\necho "apt-get $*" >> "$QF_STUB_LOG"\n')):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(tmp, name), 0o755)
        for missing, installs in (("", None), ("xclip zenity", "apt-get install -y -qq xclip zenity")):
            if os.path.exists(log):
                os.remove(log)
            env = dict(os.environ, PATH=tmp + os.pathsep + os.environ["PATH"], QF_STUB_LOG=log,
                       QF_STUB_MISSING=missing)
            r = subprocess.run(["bash", "-c", f"source '{SRC}/scripts/setup.sh'; qf_install_packages"], env=env,
                               capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            assert r.returncode == 0, r.stderr
            with open(log) as f:
                runs = f.read().splitlines()
            queries = [l for l in runs if l.startswith("dpkg-query ")]
            assert len(queries) == 1, runs
            assert "xclip" in queries[0].split() and "zenity" in queries[0].split(), queries
            assert [l for l in runs if l.startswith("apt-get install")] == ([installs] if installs else []), runs


def readme_maps_every_module_to_its_page():
    """README names the page of every module folder (34 had no page of their
    own name); every page it names exists."""
    with open(os.path.join(SRC, "README.md")) as f:
        readme = f.read()
    start = readme.index("## Where each module is described")
    section = readme[start:readme.index("\n## ", start + 1)]
    folders = set()
    for layer in ("core", "desktop", "daemon", "cli"):
        for path in glob.glob(os.path.join(SRC, layer, "*", "CMakeLists.txt")):
            with open(path) as f:
                if re.search(r"^qf_module\(", f.read(), re.M):
                    folders.add(os.path.relpath(os.path.dirname(path), SRC))
    assert len(folders) > 50, folders
    mapped = set(re.findall(r"`((?:core|desktop|daemon|cli)/\w+)`", section))
    assert folders - mapped == set(), sorted(folders - mapped)
    pages = set(re.findall(r"docs/([\w-]+\.md)", section))
    missing = [p for p in pages if not os.path.exists(os.path.join(SRC, "docs", p))]
    assert pages and not missing, missing
    assert "docs/<module>.md" not in readme
    # Private configurations: what they turn off, and two nodes on one machine.
    assert re.search(r"QUILLFERN_CONFIG_DIR.*QUILLFERN_IPC_SOCKET[^.]*autostart", readme, re.S)
    assert "own `QUILLFERN_IPC_SOCKET`" in readme


def main():
    readme_installs_what_run_sh_builds()
    package_check_asks_dpkg_once()
    readme_maps_every_module_to_its_page()
    run_sh_is_quiet_when_nothing_is_built()
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
