

# ---------------------------------------------------------------------------
# Configuration directory, state files and the preferences merge-write
# ---------------------------------------------------------------------------

STATE_FILE_CAP = 16 << 20      # the program reads its state files up to this size
COMMAND_OUTPUT_CAP = 64 << 20  # a command that prints more is treated as failed
LOCK_WAIT_SECS = 10.0
# Commands the windows wait for without a deadline of their own (mesh and
# clear dialogs, Tk pin and delete) still get one, so a wedged program never
# freezes a window for good.
LONG_COMMAND_SECS = 120.0


def get_quillfern_config_dir():
    env = os.environ.get("QUILLFERN_CONFIG_DIR")
    if env is not None and env.strip():
        return env
    xdg = (os.environ.get("XDG_CONFIG_HOME") or "").strip()
    base = xdg if xdg else os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "quillfern")


def config_file_path():
    return os.path.join(get_quillfern_config_dir(), "config.json")


class StateFileError(Exception):
    pass


def read_state_bytes(path, cap=STATE_FILE_CAP):
    """The bytes of one of the program's files, or None when it is missing.

    Links are not followed and only a regular file is read, up to `cap`
    bytes; anything else raises StateFileError."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise StateFileError(f"cannot open {path}: {e.strerror}") from e
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise StateFileError(f"{path} is not a regular file")
        chunks = []
        total = 0
        while True:
            chunk = os.read(fd, min(1 << 20, cap + 1 - total))
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
            if total > cap:
                raise StateFileError(f"{path} is larger than {cap} bytes")
        return b"".join(chunks)
    finally:
        os.close(fd)


def read_json_file(path, default=None):
    """Parsed JSON of a state file; `default` when missing or unreadable."""
    try:
        raw = read_state_bytes(path)
        if raw is None:
            return default
        return json.loads(raw.decode("utf-8"))
    except Exception:
        return default


def load_app_preferences():
    data = read_json_file(config_file_path(), {})
    return data if isinstance(data, dict) else {}


_PREFS_MUTEX = threading.Lock()


class _StateFileLock:
    """The program's lock on a state file: flock on `<file>.lock`."""

    def __init__(self, target):
        self.path = target + ".lock"
        self.fd = -1

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        deadline = time.monotonic() + LOCK_WAIT_SECS
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except OSError as e:
                if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EINTR):
                    self._close()
                    raise
            if time.monotonic() >= deadline:
                self._close()
                raise TimeoutError(f"cannot take the lock {self.path}")
            time.sleep(0.005)

    def _close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __exit__(self, *exc):
        self._close()
        return False


def write_file_atomic(path, data, mode=0o600):
    """Whole-file replace through a unique temporary named as the program
    names its own (".<name>.<16 hex>.tmp"), so the program's sweep removes
    what a crashed writer leaves."""
    directory = os.path.dirname(path) or "."
    tmp = os.path.join(directory, f".{os.path.basename(path)}.{secrets.token_hex(8)}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    try:
        try:
            os.fchmod(fd, mode)
            view = memoryview(data)
            while view:
                n = os.write(fd, view)
                view = view[n:]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    try:
        dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
    except OSError:
        pass


def _preserve_corrupt_file(path, raw):
    write_file_atomic(f"{path}.corrupt-{int(time.time() * 1000)}", raw)


def save_app_preferences(prefs, merge=None):
    """Merge-writes `prefs` into config.json: every other key of the file as
    it is now stays. `merge`, when given, gets the file's current object under
    the lock and returns more keys to overlay. Returns whether the file was
    written."""
    try:
        directory = get_quillfern_config_dir()
        os.makedirs(directory, mode=0o700, exist_ok=True)
        path = os.path.join(directory, "config.json")
        with _PREFS_MUTEX, _StateFileLock(path):
            # A file that cannot be read (a link, a device, too large) is not
            # replaced by a file holding only our keys.
            raw = read_state_bytes(path)
            current = {}
            if raw is not None:
                try:
                    parsed = json.loads(raw.decode("utf-8"))
                except Exception:
                    parsed = None
                if isinstance(parsed, dict):
                    current = parsed
                elif raw.strip():
                    _preserve_corrupt_file(path, raw)
            if "quiet_default" not in current:
                current["quiet_default"] = True
            updates = dict(prefs)
            if merge is not None:
                updates.update(merge(current))
            for key, value in updates.items():
                current[key] = value
            text = json.dumps(current, indent=2, ensure_ascii=True)
            write_file_atomic(path, text.encode("utf-8"))
        return True
    except Exception:
        return False


def pref_int(prefs, key, default, lo=None, hi=None):
    """An integer preference; a missing or non-numeric value gives `default`."""
    value = prefs.get(key, default)
    if isinstance(value, bool):
        value = default
    try:
        value = int(value)
    except (TypeError, ValueError):
        value = default
    if lo is not None:
        value = max(lo, value)
    if hi is not None:
        value = min(hi, value)
    return value


def pref_bool(prefs, key, default):
    value = prefs.get(key, default)
    return value if isinstance(value, bool) else default


def status_timeout_from_prefs(prefs=None):
    prefs = load_app_preferences() if prefs is None else prefs
    return pref_int(prefs, "status_timeout_secs", 5, lo=1)


def mru_page_size(prefs=None):
    prefs = load_app_preferences() if prefs is None else prefs
    return pref_int(prefs, "mru_limit", 10, lo=1, hi=100)


# ---------------------------------------------------------------------------
# Meshes, peers files and the vault index
# ---------------------------------------------------------------------------

def is_safe_mesh_name(name):
    """Mesh names become parts of file names: refuse anything that could
    leave the configuration directory."""
    if not isinstance(name, str) or not name or name in (".", ".."):
        return False
    if len(name) > 255:
        return False
    return not any(c in "/\\" or ord(c) < 32 or ord(c) == 127 for c in name)


def read_meshes_file():
    data = read_json_file(os.path.join(get_quillfern_config_dir(), "meshes.json"), {})
    return data if isinstance(data, dict) else {}


def read_active_mesh():
    value = read_meshes_file().get("active_mesh")
    if isinstance(value, str) and value.strip():
        return value.strip()
    return "default"


def mesh_names_from_meshes_file(data=None):
    data = read_meshes_file() if data is None else data
    meshes = data.get("meshes")
    names = []
    if isinstance(meshes, list):
        for m in meshes:
            if isinstance(m, dict) and isinstance(m.get("name"), str):
                names.append(m["name"])
            elif isinstance(m, str):
                names.append(m)
    elif isinstance(meshes, dict):
        names.extend(k for k in meshes.keys() if isinstance(k, str))
    return [n for n in names if n.strip()]


def vault_index_path(mesh):
    vault = os.path.join(get_quillfern_config_dir(), "vault")
    mesh = (mesh or "default").strip() or "default"
    if mesh == "default":
        current = os.path.join(vault, "index-default.json")
        legacy = os.path.join(vault, "index.json")
        if not os.path.exists(current) and os.path.exists(legacy):
            return legacy
        return current
    if not is_safe_mesh_name(mesh):
        return None
    return os.path.join(vault, f"index-{mesh}.json")


def vault_index_mtime(mesh):
    """Changes whenever the index or the journal of new clips beside it
    ("index-<mesh>\\journal.json", used by large vaults) does."""
    path = vault_index_path(mesh)
    if not path:
        return 0
    name = os.path.basename(path)
    stem = "default" if name == "index.json" else name[len("index-"):-len(".json")]
    total = 0
    for p in (path, os.path.join(os.path.dirname(path), f"index-{stem}\\journal.json")):
        try:
            total += os.stat(p).st_mtime_ns
        except OSError:
            pass
    return total


def peers_files_for_mesh(mesh):
    directory = get_quillfern_config_dir()
    mesh = (mesh or "").strip() or "default"
    if mesh == "default":
        return [os.path.join(directory, "peers-default.json"), os.path.join(directory, "peers.json")]
    if not is_safe_mesh_name(mesh):
        return []
    return [os.path.join(directory, f"peers-{mesh}.json")]


# ---------------------------------------------------------------------------
# Texts shared by every list
# ---------------------------------------------------------------------------

def format_age(timestamp_ms, now_ms=None):
    if isinstance(timestamp_ms, bool):
        return "unknown"
    try:
        ts = int(timestamp_ms or 0)
    except (TypeError, ValueError):
        return "unknown"
    if ts == 0:
        return "unknown"
    now = int(time.time() * 1000) if now_ms is None else int(now_ms)
    secs = max(0, (now - ts) // 1000)
    if secs < 60:
        return f"{secs}s ago"
    mins = secs // 60
    if mins < 60:
        return f"{mins}m ago"
    hours = mins // 60
    if hours < 24:
        return f"{hours}h ago"
    return f"{hours // 24}d ago"


def format_size(bytes_len):
    try:
        n = int(bytes_len or 0)
    except (TypeError, ValueError):
        n = 0
    if n < 1024:
        return f"{n} B"
    if n < 1048576:
        return f"{n / 1024:.1f} KB"
    return f"{n / 1048576:.1f} MB"


def plural_s(n):
    return "" if n == 1 else "s"


def markup_escape(text):
    """Escapes a data value for GTK markup."""
    text = "" if text is None else str(text)
    if HAS_GTK:
        return GLib.markup_escape_text(text, -1)
    return html.escape(text, quote=True)


def parse_json_list(text):
    """A JSON array from a command's output or an argument; None otherwise."""
    if isinstance(text, list):
        return text
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("utf-8")
        except UnicodeDecodeError:
            return None
    if not isinstance(text, str):
        return None
    try:
        value = json.loads(text)
    except Exception:
        return None
    return value if isinstance(value, list) else None


def parse_json_object(data):
    try:
        if isinstance(data, (bytes, bytearray)):
            data = bytes(data).decode("utf-8")
        value = json.loads(data)
    except Exception:
        return None
    return value if isinstance(value, dict) else None


# ---------------------------------------------------------------------------
# Running the program
# ---------------------------------------------------------------------------

class CommandResult:
    __slots__ = ("returncode", "stdout", "stderr", "error")

    def __init__(self, returncode=None, stdout=b"", stderr=b"", error=None):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.error = error

    @property
    def ok(self):
        return self.error is None and self.returncode == 0

    def stderr_text(self):
        return self.stderr.decode("utf-8", "replace").strip()

    def stdout_text(self):
        return self.stdout.decode("utf-8", "replace").strip()


def _command_env(env_extra):
    env = dict(os.environ)
    if env_extra:
        env.update(env_extra)
    return env


def run_command(argv, timeout, env_extra=None, input_bytes=None):
    """Runs `argv` (never through a shell) and captures its output.

    A run that outlives `timeout` seconds is killed; output beyond
    COMMAND_OUTPUT_CAP ends it too. Both, and a failure to start, come back
    as `error`, and the caller then treats the run as failed."""
    timeout = LONG_COMMAND_SECS if timeout is None else timeout
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE if input_bytes is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, close_fds=True,
                                env=_command_env(env_extra))
    except (OSError, ValueError) as e:
        return CommandResult(error=str(e))
    if input_bytes is not None:
        try:
            proc.stdin.write(input_bytes)
        except OSError:
            pass
        try:
            proc.stdin.close()
        except OSError:
            pass
    deadline = time.monotonic() + timeout
    out, err = [], []
    total = 0
    error = None
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ, out)
    sel.register(proc.stderr, selectors.EVENT_READ, err)
    exited_at = None
    try:
        while sel.get_map():
            now = time.monotonic()
            if now >= deadline:
                error = f"Command timed out after {timeout:g} seconds"
                break
            if exited_at is None and proc.poll() is not None:
                exited_at = now
            # A helper the command left running may hold the pipes open: what
            # it has not written shortly after the command ended is not waited for.
            if exited_at is not None and now - exited_at > 0.5:
                break
            wait = min(deadline - now, 0.1)
            for key, _ in sel.select(wait):
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    sel.unregister(key.fileobj)
                    continue
                key.data.append(chunk)
                total += len(chunk)
                if total > COMMAND_OUTPUT_CAP:
                    error = "Command output exceeds the size limit"
                    break
            if error:
                break
        if error is None:
            remaining = max(0.0, deadline - time.monotonic())
            try:
                proc.wait(timeout=remaining)
            except subprocess.TimeoutExpired:
                error = f"Command timed out after {timeout:g} seconds"
    finally:
        sel.close()
        if proc.poll() is None:
            proc.kill()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        proc.stdout.close()
        proc.stderr.close()
    return CommandResult(proc.returncode, b"".join(out), b"".join(err), error)


def spawn_detached(argv, env_extra=None):
    """Starts `argv` without waiting; its result is ignored. Returns whether
    it started."""
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, close_fds=True, start_new_session=True,
                                env=_command_env(env_extra))
    except (OSError, ValueError):
        return False
    # Reaped in the background so a long-lived window collects no zombies.
    threading.Thread(target=proc.wait, daemon=True).start()
    return True


NO_INJECT = {"QUILLFERN_NO_INJECT": "1"}
NO_KEYSTROKE = {"QUILLFERN_NO_KEYSTROKE": "1"}
NO_INJECT_NO_KEYSTROKE = {"QUILLFERN_NO_INJECT": "1", "QUILLFERN_NO_KEYSTROKE": "1"}


def mesh_argv(binary, mesh, *args):
    return [binary, "--mesh", mesh or "default", *[str(a) for a in args]]


def run_mesh_command(binary, mesh, args, timeout, env_extra=None):
    return run_command(mesh_argv(binary, mesh, *args), timeout, env_extra)


def run_json_list(binary, mesh, args, timeout):
    """A command printing a JSON array; None on any failure."""
    argv = mesh_argv(binary, mesh, *args) if mesh is not None else [binary, *args]
    res = run_command(argv, timeout)
    if not res.ok:
        return None
    return parse_json_list(res.stdout)


def run_json_object(binary, mesh, args, timeout):
    argv = mesh_argv(binary, mesh, *args) if mesh is not None else [binary, *args]
    res = run_command(argv, timeout)
    if not res.ok:
        return None
    return parse_json_object(res.stdout)


def fetch_history_page(binary, mesh, limit=None, offset=None, timeout=5):
    """One page of `history --json`: (items or None, error text or None).

    A command that exits non-zero gives an empty list; a time-out or output
    that does not parse gives an error."""
    args = ["history"]
    if limit is not None:
        args += ["--limit", str(limit)]
    if offset is not None:
        args += ["--offset", str(offset)]
    args += ["--no-sync", "--json"]
    res = run_mesh_command(binary, mesh, args, timeout)
    if res.error is not None:
        return None, res.error
    if res.returncode != 0:
        return [], None
    items = parse_json_list(res.stdout)
    if items is None:
        return None, "unreadable history output"
    return [i for i in items if isinstance(i, dict)], None


def resolve_quillfern_binary(name):
    """The executable to run: the given one when it can be found, else the
    usual install places."""
    name = name or "quillfern"
    if shutil.which(name) or os.path.exists(name):
        return name
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [
        os.path.normpath(os.path.join(here, "../../../../dist/bundle/quillfern")),
        os.path.join(os.path.expanduser("~"), ".local/bin/quillfern"),
        "/usr/local/bin/quillfern",
        "/usr/bin/quillfern",
    ]
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    return name


def history_item_origin(item):
    for key in ("origin_peer_id", "origin_node_id"):
        value = item.get(key)
        if isinstance(value, str) and value.strip():
            return value
    return "local"


def item_index(item, fallback=1):
    value = item.get("index", fallback)
    if isinstance(value, bool):
        return fallback
    try:
        return int(value)
    except (TypeError, ValueError):
        return fallback


def item_int(item, key):
    value = item.get(key, 0)
    if isinstance(value, bool):
        return int(value)
    try:
        return int(value or 0)
    except (TypeError, ValueError):
        return 0


def item_mimes(item):
    mimes = item.get("mime_types")
    if not isinstance(mimes, list):
        return []
    return [str(m) for m in mimes]
