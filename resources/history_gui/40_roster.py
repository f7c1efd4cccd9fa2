

# ---------------------------------------------------------------------------
# Peer roster of a mesh and clip origins
# ---------------------------------------------------------------------------

IDENTITY_NOUNS = frozenset((
    "falcon", "swift", "nexus", "orbit", "beacon", "comet", "pulse", "shield", "vortex", "zenith",
    "aurora", "cipher", "ember", "forge", "haven", "spark", "prism", "shadow", "titan", "vector",
    "atlas", "blaze", "cobalt", "cosmos", "crest", "delta", "echo", "flare", "glacier", "halo",
    "horizon", "ivory", "jade", "kestrel", "lunar", "matrix", "nova", "onyx", "phoenix", "quartz",
    "lynx", "raven", "solaris", "summit", "tempest", "valkyrie", "warden", "zephyr"))


def _ascii_alnum_lower(text):
    return "".join(c for c in text.lower() if c.isascii() and c.isalnum())


def _canonicalize_peer_id_py(peer_id):
    text = str(peer_id or "").strip()
    low = text.lower()
    if (not text or low in ("localhost", "mobile-localhost")
            or low.startswith(("mobile-localhost", "localhost-", "node-", "peer-"))):
        return text
    parts = text.split("-")
    if len(parts) < 4 or parts[-1].lower() not in IDENTITY_NOUNS:
        return text
    if any(p.lower() == "android" for p in parts[1:-2]):
        return text
    host = "".join(_ascii_alnum_lower(p) for p in parts[:-2])
    user = _ascii_alnum_lower(parts[-2])
    if not host or not user:
        return text
    return f"{host}-{user}-{parts[-1].lower()}"


def _peer_trusted(entry):
    for key in ("is_trusted", "trusted"):
        if key in entry:
            return entry[key] is not False
    return True


def _collect_peers(entries, into):
    """Adds the trusted peers of one `peers` value (a list, or an object
    keyed by id) to `into`, keyed by canonical id; a later entry wins."""
    if isinstance(entries, dict):
        pairs = list(entries.items())
    elif isinstance(entries, list):
        pairs = [(None, e) for e in entries]
    else:
        return
    for key, entry in pairs:
        if not isinstance(entry, dict):
            continue
        raw_id = entry.get("peer_id")
        if not isinstance(raw_id, str) or not raw_id.strip():
            raw_id = key if isinstance(key, str) else ""
        pid = _canonicalize_peer_id_py(raw_id)
        if not pid or not _peer_trusted(entry):
            continue
        item = dict(entry)
        item["peer_id"] = pid
        into[pid] = item


def _local_peer_id(prefs=None):
    prefs = load_app_preferences() if prefs is None else prefs
    value = prefs.get("local_peer_id")
    return _canonicalize_peer_id_py(value if isinstance(value, str) else "") or "local"


def _load_mesh_peer_registry_py(mesh_name="default", binary_path=None):
    """(local id, {canonical id: peer item} in sorted order, revoked ids in
    lower case). With an executable the program's `peers --json` replaces
    the peers read from the files."""
    local = _local_peer_id()
    mesh = (mesh_name or "").strip() or "default"
    revoked = set()
    peers = {}
    for path in peers_files_for_mesh(mesh):
        data = read_json_file(path, None)
        if not isinstance(data, dict):
            continue
        rv = data.get("revoked")
        if isinstance(rv, list):
            for r in rv:
                if isinstance(r, str) and r.strip():
                    revoked.add(_canonicalize_peer_id_py(r).lower())
        _collect_peers(data.get("peers"), peers)
    if binary_path:
        listed = run_json_list(binary_path, mesh, ["peers", "--json"], 2)
        if listed is not None:
            peers = {}
            _collect_peers([e for e in listed if isinstance(e, dict) and e.get("peer_id")], peers)
    active = {}
    for pid in sorted(peers, key=lambda p: (p.lower(), p)):
        if pid.lower() in revoked or pid.lower() == local.lower():
            continue
        active[pid] = peers[pid]
    return local, active, revoked


def origin_is_local(item, prefs=None):
    """Whether a clip was made on this device: its recorded origin is the
    configured local peer id. Only such clips may name files of this machine
    that a preview reads."""
    prefs = load_app_preferences() if prefs is None else prefs
    local = prefs.get("local_peer_id")
    if not isinstance(local, str) or not local.strip():
        return False
    origin = ""
    for key in ("origin_peer_id", "origin_node_id"):
        if isinstance(item.get(key), str) and item[key].strip():
            origin = item[key].strip()
            break
    return bool(origin) and _canonicalize_peer_id_py(origin) == _canonicalize_peer_id_py(local.strip())


def get_active_mesh_peer_ids(binary_path=None, mesh_name="default"):
    local, active, _ = _load_mesh_peer_registry_py(mesh_name, binary_path)
    return [local] + sorted(active.keys(), key=lambda p: (p.lower(), p))


def resolve_canonical_origin_peer_id_py(raw_origin, mesh_name="default", local_peer_id=None,
                                        active_remote_ids=None, revoked_lower=None):
    if local_peer_id is None or active_remote_ids is None or revoked_lower is None:
        local, active, revoked = _load_mesh_peer_registry_py(mesh_name)
        local_peer_id = local if local_peer_id is None else local_peer_id
        active_remote_ids = list(active.keys()) if active_remote_ids is None else active_remote_ids
        revoked_lower = revoked if revoked_lower is None else revoked_lower
    origin = _canonicalize_peer_id_py(str(raw_origin or "").strip())
    low = origin.lower()
    local_low = (local_peer_id or "").lower()
    if not origin or low in ("local", "node-local", "node-localhost") or low == local_low:
        return local_peer_id
    if "-" in local_peer_id and low == "node-" + local_low.split("-")[0]:
        return local_peer_id
    for rid in active_remote_ids:
        if rid.lower() == low:
            return rid
    parts = origin.split("-")
    if len(parts) >= 2 and low not in revoked_lower:
        prefix = f"{parts[0]}-{parts[1]}-".lower()
        if local_low.startswith(prefix):
            return local_peer_id
        hits = [rid for rid in active_remote_ids if rid.lower().startswith(prefix)]
        if len(hits) == 1:
            return hits[0]
    return origin


def _infer_peer_platform_and_icon(peer_id, pinfo):
    pinfo = pinfo if isinstance(pinfo, dict) else {}
    platform = str(pinfo.get("platform") or "").strip()
    version = str(pinfo.get("version") or "").strip()
    tokens = str(peer_id or "").lower().split("-")
    inferred = ""
    for tok in tokens[1:]:
        if tok == "android":
            inferred = "android"
        elif tok in ("iphone", "ipad") or (tok == "ios" and not tokens[0].startswith("ios")):
            inferred = "ios"
        elif tok in ("win", "windows"):
            inferred = "win-x64"
        elif tok in ("mac", "macos", "darwin"):
            inferred = "darwin-arm64"
        elif tok in ("linux", "ubuntu", "debian", "fedora", "arch"):
            inferred = "linux-x64"
        if inferred:
            break
    if inferred in ("android", "ios") or (inferred and not platform):
        platform = inferred
    low = platform.lower()
    if low.startswith("linux"):
        icon = "🐧"
    elif low.startswith("win"):
        icon = "⊞"
    elif low.startswith(("darwin", "mac")):
        icon = "🍎"
    elif low.startswith("android"):
        icon = "🤖"
    elif low.startswith("ios"):
        icon = "📱"
    else:
        icon = str(pinfo.get("platform_icon") or "").strip() or "💻"
        if icon == "🪟":
            icon = "⊞"
    # Peers advertise "0.14.0" or "v0.14.0": one "v" either way.
    shown_version = version.lstrip("vV").strip()
    if platform and shown_version:
        label = f"{platform} v{shown_version}"
    elif platform:
        label = platform
    elif shown_version:
        label = f"v{shown_version}"
    else:
        label = "-"
    return icon, platform, version, label


_WINDOWS_IMAGES = {}
_WINDOWS_SVG = ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">'
                '<rect x="1" y="1" width="6.2" height="6.2" rx="0.8" fill="#00a4ef"/>'
                '<rect x="8.8" y="1" width="6.2" height="6.2" rx="0.8" fill="#00a4ef"/>'
                '<rect x="1" y="8.8" width="6.2" height="6.2" rx="0.8" fill="#00a4ef"/>'
                '<rect x="8.8" y="8.8" width="6.2" height="6.2" rx="0.8" fill="#00a4ef"/></svg>')


def get_windows_4squares_pixbuf(size=16):
    if not HAS_GTK:
        return None
    if size in _WINDOWS_IMAGES:
        return _WINDOWS_IMAGES[size]
    pixbuf = None
    try:
        loader = GdkPixbuf.PixbufLoader.new_with_type("svg")
        loader.set_size(size, size)
        loader.write(_WINDOWS_SVG.encode())
        loader.close()
        pixbuf = loader.get_pixbuf()
    except Exception:
        pixbuf = None
    if pixbuf is None:
        half = size // 2
        data = bytearray(size * size * 4)
        lit = set(range(1, half - 1)) | set(range(half + 1, size - 1))
        for yy in range(size):
            for xx in range(size):
                if yy in lit and xx in lit:
                    o = (yy * size + xx) * 4
                    data[o:o + 4] = b"\x00\xa4\xef\xff"
        pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(data)), GdkPixbuf.Colorspace.RGB, True, 8,
                                                 size, size, size * 4)
    _WINDOWS_IMAGES[size] = pixbuf
    return pixbuf
