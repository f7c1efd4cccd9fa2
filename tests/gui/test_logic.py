"""The script's toolkit-free logic, by import: previews, geometry, roster,
texts, the preferences merge-write, the command runner and the self-test."""
import base64
import json
import os
import struct
import subprocess
import threading
import time

import pytest

from conftest import PYTHON, SCRIPT

# The first 33 bytes of a PNG: signature, IHDR chunk declaring 1107 by 1383, its CRC.
PNG_HEAD = (b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\x0dIHDR" + struct.pack(">II", 1107, 1383)
            + b"\x08\x06\x00\x00\x00" + b"\x00" * 4)


def bundle(entries, declared=None):
    body = b"".join(struct.pack("<I", len(n)) + n + struct.pack("<Q", len(d)) + d for n, d in entries)
    return b"QFFILES1" + struct.pack("<I", len(entries) if declared is None else declared) + body


# -- preview model ----------------------------------------------------------

def test_mime_markers_and_image_model(hg):
    mimes = ["image/png", "x-qf-dims:1107x1383", "x-qf-file:Poster.png", "x-qf-source:app"]
    tags = hg.extract_mime_metadata_tags(mimes)
    assert (tags["clean_mimes"], tags["dims"], tags["filename"]) == (["image/png"], "1107×1383", "Poster.png")
    model = hg.build_mime_preview_model(PNG_HEAD, mimes, "", 0)
    assert (model["kind"], model["dims"], model["filename"], model["is_image"]) == \
        ("image", "1107×1383", "Poster.png", True)
    # The marker wins over the parsed size.
    marked = hg.build_mime_preview_model(PNG_HEAD, ["image/png", "x-qf-dims:10x20"], "", 0)
    assert marked["dims"] == "10×20"
    assert hg.extract_mime_metadata_tags([])["clean_mimes"] == ["text/plain"]


@pytest.mark.parametrize("payload,mimes,kind,badge_part,text_part", [
    (PNG_HEAD, ["text/plain"], "image", "PNG Image", "Size: 33 B"),  # sniffing wins over text/plain
    (b"QFREMOT1", ["image/png"], "remote_stub", "Remote Clip", "pulled on paste or sync"),
    (b"QFMETA1\n2048\n2048\tdocs/readme.md\t/tmp/docs/readme.md\n", ["application/x-quillfern-files"], "files",
     "File Bundle (1 item)", "docs/readme.md"),
    (b"<html><body><h1>Hello</h1><p>QuillFern <b>World</b>!</p></body></html>", ["text/html"], "rich_text",
     "HTML Rich Text", "Hello\nQuillFern World!"),
    (b'{"mesh":"default","peers":4}', ["application/json"], "code", "JSON Document", '"mesh": "default",\n  "peers": 4'),
    (b"copy\nfile:///home/u/a%20b.txt\n", ["x-special/gnome-copied-files"], "files", "File / URI List (1)",
     "1. 📄 /home/u/a b.txt"),
    (b"%PDF-1.7 xx", ["application/octet-stream"], "binary", "PDF Document", "0000: 25 50 44 46"),
    (b"https://example.org/x", ["text/plain"], "text", "Web URL", "https://example.org/x"),
    (b"#!/bin/sh\necho hi\n", ["text/plain"], "code", "Code / Structured (text/plain)", "echo hi"),
    (b"line one\nline two", ["text/plain"], "text", "Plain Text (2 lines)", "line two"),
])
def test_preview_models(hg, payload, mimes, kind, badge_part, text_part):
    model = hg.build_mime_preview_model(payload, mimes, "fallback", len(payload))
    assert model["kind"] == kind
    assert badge_part in model["badge"]
    assert text_part in model["text_preview"]


def test_rich_text_readable_forms(hg):
    html = (b"<head><title>t</title></head><script>x()</script><p>A&amp;B &lt;tag&gt;</p>"
            b"<div>line<br/>break</div><li>item</li>")
    assert hg.strip_html_or_rtf_py("text/html", html) == "A&B <tag>\nline\nbreak\nitem"
    rtf = rb"{\rtf1\ansi{\fonttbl{\f0 Arial;}}{\colortbl;\red0\green0\blue0;}\f0 Hello\par World\tab X\'e9}"
    assert hg.strip_html_or_rtf_py("text/rtf", rtf) == "Hello\nWorld\tX"
    plain = base64.b64encode("plain wins".encode()).decode()
    assert hg.strip_html_or_rtf_py("text/html", b"<b>x</b>", plain) == "plain wins"


def test_hex_dump_and_bundle_limits(hg):
    dump = hg.format_hex_inspector_py(bytes(range(256)) * 2 + b"A").split("\n")
    assert len(dump) == 33 and dump[-1] == "... (+1 more bytes)"
    assert dump[1] == "0010: 10 11 12 13 14 15 16 17  18 19 1a 1b 1c 1d 1e 1f |................|"
    assert hg.format_hex_inspector_py(b"AB") == "0000: 41 42" + " " * 43 + " |AB|"
    assert hg.format_hex_inspector_py(b"x" * 2000).endswith("... (+1,488 more bytes)")
    assert hg.format_hex_inspector_py(b"") == "(empty payload)"

    many = bundle([(b"f%d.txt" % i, b"x") for i in range(600)], declared=100000)
    desc = hg.unpack_qffiles_or_manifest_py(many)
    assert desc["type"] == "bundle" and len(desc["entries"]) == 500
    # Content that runs past the end is cut, but its declared size counts.
    cut = bundle([(b"a.bin", b"abcdef")])[:-3]
    desc = hg.unpack_qffiles_or_manifest_py(cut)
    assert desc["entries"][0]["data"] == b"abc" and desc["total_bytes"] == 6


def test_image_dimensions(hg):
    gif = b"GIF89a" + struct.pack("<HH", 320, 200) + b"\x00" * 4
    bmp = b"BM" + b"\x00" * 16 + struct.pack("<ii", 640, -480)
    jpeg = (b"\xff\xd8" + b"\xff\xe0" + struct.pack(">H", 16) + b"\x00" * 14
            + b"\xff\xff\xc0" + struct.pack(">HBHH", 17, 8, 600, 800) + b"\x00" * 10)
    vp8x = b"RIFF" + b"\x00" * 4 + b"WEBPVP8X" + b"\x00" * 8 + (99).to_bytes(3, "little") + (49).to_bytes(3, "little")
    cases = [(PNG_HEAD, "1107×1383"), (gif, "320×200"), (bmp, "640×480"), (jpeg, "800×600"), (vp8x, "100×50"),
             (b"\xff\xd8\xff\xc0" + b"\x00" * 10, ""), (b"short", "")]
    assert [hg.parse_image_dimensions_py(p) for p, _ in cases] == [want for _, want in cases]


def test_local_files_are_read_only_for_local_clips(hg, tmp_path):
    image = tmp_path / "shot.png"
    image.write_bytes(PNG_HEAD)
    manifest = f"QFMETA1\n33\n33\tshot.png\t{image}\n".encode()
    uri_list = f"file://{image}\n".encode()
    for payload, mime in ((manifest, "application/x-quillfern-files"), (uri_list, "text/uri-list")):
        remote = hg.build_mime_preview_model(payload, [mime], "", 0, local_files_ok=False)
        local = hg.build_mime_preview_model(payload, [mime], "", 0, local_files_ok=True)
        assert (remote["kind"], remote["is_image"]) == ("files", False)
        assert (local["kind"], local["is_image"], local["dims"]) == ("image", True, "1107×1383")


def test_only_clips_made_here_are_local(hg, env):
    env.write_json("config.json", {"local_peer_id": "vm-user-echo"})
    cases = [({"origin_peer_id": "vm-user-echo"}, True), ({"origin_node_id": "vm-user-echo"}, True),
             ({"origin_peer_id": "vm-user-nova"}, False),  # same host and user, another device
             ({"origin_peer_id": "node-vm"}, False), ({}, False)]
    assert [hg.origin_is_local(item) for item, _ in cases] == [want for _, want in cases]


def test_row_icons(hg):
    cases = {None: "text-x-generic", "text/uri-list": "folder", "IMAGE/PNG": "image-x-generic",
             "application/pdf": "application-pdf", "application/x-7z-compressed": "package-x-generic",
             "text/html": "text-x-generic", "application/octet-stream": "application-x-generic"}
    assert {m: hg.get_icon_name_for_mime(m) for m in cases} == cases


# -- geometry ---------------------------------------------------------------

def test_two_monitor_geometry(hg):
    edp = hg._monitor_record(0, "eDP-1", "Built-in Display", "LG", True, 0, 28, 1920, 1052)
    dp2 = hg._monitor_record(1, "DP-2", "U2723QE", "DELL", False, 1920, 0, 2560, 1400)
    assert (edp["id"], dp2["id"]) == ("eDP-1|LG|Built-in-Display", "DP-2|DELL|U2723QE")
    entry = hg.compute_saved_window_entry(2120, 150, 740, 620, False, [edp, dp2])
    assert entry == {"monitor": "DP-2|DELL|U2723QE", "x": 200, "y": 150, "width": 740, "height": 620,
                     "maximized": False, "monitor_width": 2560, "monitor_height": 1400}
    restore = hg.compute_restored_window_rect
    assert restore(entry, [edp, dict(dp2, x=-2560)], 700, 600, 580, 480) == (-2360, 150, 740, 620, False, True)
    assert restore(entry, [edp, dict(dp2, width=1920, height=1040)], 700, 600, 580, 480)[:2] == (2070, 111)
    assert restore(entry, [edp], 700, 600, 580, 480) == (590, 244, 740, 620, False, False)
    # The cable moved to another port: the hardware tokens still match.
    assert restore(entry, [edp, dict(dp2, id="HDMI-1|DELL|U2723QE", connector="HDMI-1")], 700, 600, 580, 480)[5]
    # No saved entry: centred on the active monitor, shrunk to it less 32 by 48.
    small = hg._monitor_record(0, "VGA-1", "", "", True, 0, 0, 800, 600)
    assert restore(None, [small], 860, 540, 780, 440) == (0 + (800 - 780) // 2, (600 - 540) // 2, 780, 540, False,
                                                          False)
    assert hg.format_monitor_descriptor(3, "", "", "", True) == "display-3|primary"


def test_maximised_window_keeps_its_size(hg):
    mon = [hg._monitor_record(0, "DP-1", "M", "X", True, 0, 0, 1920, 1080)]
    before = hg.compute_saved_window_entry(100, 80, 900, 600, False, mon)
    after = hg.compute_saved_window_entry(0, 0, 1920, 1080, True, mon, before)
    assert (after["x"], after["y"], after["width"], after["height"], after["maximized"]) == (100, 80, 900, 600, True)


# -- roster and origins -----------------------------------------------------

def test_canonical_peer_ids(hg):
    cases = {"Work-PC-2-user-falcon": "workpc2-user-falcon", "node-abc": "node-abc", "peer-1-2-nova": "peer-1-2-nova",
             "pixel-android-user-nova": "pixel-android-user-nova", "a-b-c-d": "a-b-c-d", " x-y-z-NOVA ": "xy-z-nova",
             "localhost": "localhost"}
    assert {k: hg._canonicalize_peer_id_py(k) for k in cases} == cases


def test_roster_from_files_and_command(hg, env, stub):
    env.write_json("config.json", {"local_peer_id": "workpc2-user-falcon"})
    env.write_json("peers-default.json", {"peers": {
        "laptop-user-atlas": {"host": "10.0.0.5", "platform": "old"},
        "gone-user-onyx": {"is_trusted": False},
        "revoked-user-jade": {}}, "revoked": ["Revoked-User-Jade"]})
    env.write_json("peers.json", {"peers": [{"peer_id": "laptop-user-atlas", "host": "10.0.0.6"},
                                            {"peer_id": "Desk-Top-user-nova"}], "revoked": []})
    local, active, revoked = hg._load_mesh_peer_registry_py("default")
    assert local == "workpc2-user-falcon"
    assert list(active) == ["desktop-user-nova", "laptop-user-atlas"]
    assert active["laptop-user-atlas"]["host"] == "10.0.0.6"
    # `peers --json` replaces the file peers, but a revoked id stays out.
    stub.answer("peers", [{"peer_id": "revoked-user-jade"}, {"peer_id": "phone-user-echo", "trusted": True}])
    _, active, _ = hg._load_mesh_peer_registry_py("default", stub.path)
    assert list(active) == ["phone-user-echo"]
    assert stub.runs() == [["--mesh", "default", "peers", "--json"]]


@pytest.mark.parametrize("origin,want", [
    ("", "workpc2-user-falcon"), ("node-local", "workpc2-user-falcon"), ("node-workpc2", "workpc2-user-falcon"),
    ("Laptop-User-Atlas", "laptop-user-atlas"),
    ("laptop-user-nova", "laptop-user-atlas"),  # the same device with another noun
    ("workpc2-user-echo", "workpc2-user-falcon"), ("stranger-x-nova", "stranger-x-nova"),
])
def test_origin_resolution(hg, origin, want):
    assert hg.resolve_canonical_origin_peer_id_py(origin, local_peer_id="workpc2-user-falcon",
                                                  active_remote_ids=["laptop-user-atlas"], revoked_lower=set()) == want


def test_platform_inference(hg):
    assert hg._infer_peer_platform_and_icon("office-windows-pc", {})[:2] == ("⊞", "win-x64")
    assert hg._infer_peer_platform_and_icon("pixel-android-user-nova", {"platform": "linux-x64"})[:2] == \
        ("🤖", "android")
    assert hg._infer_peer_platform_and_icon("box-user-nova", {"platform": "linux-x64", "version": "0.13.0"}) == \
        ("🐧", "linux-x64", "0.13.0", "linux-x64 v0.13.0")
    assert hg._infer_peer_platform_and_icon("box-user-nova", {"platform_icon": "🪟"})[0] == "⊞"
    # A peer that advertises its version with a "v" gets one "v", not two.
    for version in ("v0.14.0", "V0.14.0", "0.14.0"):
        assert hg._infer_peer_platform_and_icon("box-user-nova", {"platform": "linux-x64", "version": version})[3] == \
            "linux-x64 v0.14.0"
        assert hg._infer_peer_platform_and_icon("box-user-nova", {"version": version})[3] == "v0.14.0"


# -- texts ------------------------------------------------------------------

def test_ages_and_sizes(hg):
    now = 10_000_000
    ages = {0: "unknown", None: "unknown", now - 59_999: "59s ago", now - 3_600_000: "1h ago", now + 5000: "0s ago",
            now - 86_400_000 * 3: "3d ago", now - 61_000: "1m ago"}
    assert {k: hg.format_age(k, now) for k in ages} == ages
    sizes = {1023: "1023 B", 1024: "1.0 KB", 1048576: "1.0 MB", 5 << 30: "5120.0 MB"}
    assert {k: hg.format_size(k) for k in sizes} == sizes


def test_endpoint_sort(hg):
    endpoints = ["10.0.0.2:5288", "host.lan:5288", "9.1.1.1:5288", "9.1.1.1:80", "alpha"]
    assert sorted(endpoints, key=hg.endpoint_sort_key) == \
        ["9.1.1.1:80", "9.1.1.1:5288", "10.0.0.2:5288", "alpha", "host.lan:5288"]


@pytest.mark.parametrize("text,want", [
    ("123456", ("123456", "", "")),
    ("http://10.1.2.3:5288/ui?mesh=work&pin=654321", ("654321", "10.1.2.3", "work")),
    ("10.1.2.3:5288/ui?pin=111222", ("111222", "10.1.2.3", "")),
    ("quillfern://pair?mesh=lab&peer=a-b-nova&pin=123456&addr=http://10.77.0.3:5288", ("123456", "10.77.0.3", "lab")),
    # Scheme and names in any case, as a browser may hand a link over.
    ("QuillFern://Pair?Mesh=lab&PIN=123456&ADDR=http://10.77.0.3:5288", ("123456", "10.77.0.3", "lab")),
    ("http://10.1.2.3:5288/ui?Pin=654321", ("654321", "10.1.2.3", "")),
    ("quillfern://join?mesh=spin=1", ("quillfern://join?mesh=spin=1", "", "")),
])
def test_pin_field(hg, text, want):
    assert hg.parse_pin_field(text) == want


@pytest.mark.parametrize("text,want", [
    ("quillfern://join?mesh=office", "office"),
    (" QUILLFERN://Join?MESH=office&x=1 ", "office"),
    ("quillfern://join", "joined"),
    ("quillfern://join?mesh=office&Pin=123456", None),
    ("quillfern://pair?mesh=lab", None),
    ("http://10.1.2.3:5288/ui?mesh=work", None),
    ("123456", None),
])
def test_mesh_link(hg, text, want):
    assert hg.join_link_mesh(text) == want


def test_quick_menu_texts_and_limits(hg):
    assert hg.quick_menu_label(1, "a" * 49) == "_1. " + "a" * 45 + "..."
    assert hg.quick_menu_label(10, "snake_case\nline") == "1_0. snake__case line"
    assert hg.quick_menu_label(11, "x") == "11. x"
    limit = hg.quick_menu_limit
    assert [limit(3, {}), limit(None, {"mru_limit": 0}), limit(0, {"mru_limit": 7}), limit(None, {"mru_limit": "x"}),
            limit(500, {}), limit(0, {"mru_limit": 7}, tk=True)] == [3, 10, 7, 10, 100, 1]


def test_menu_position(hg):
    pos = hg.compute_menu_position
    monitor, work = (0, 0, 1920, 1080), (0, 0, 1920, 1040)
    assert pos(True, 1850, 1060, 1040, 300, 400, monitor, work) == (1570, 638)
    assert pos(False, 1800, 1000, 0, 300, 400, monitor, work) == (1500, 600)
    assert pos(True, 100, 5, 0, 300, 400, monitor, (0, 32, 1920, 1048)) == (90, 34)  # top panel
    assert pos(True, 500, 700, 0, 300, 400, None, None) == (220, 298)
    assert pos(False, 10, 20, 0, 300, 400, None, None) == (10, 20)


# -- preferences merge-write ------------------------------------------------

def test_merge_write_keeps_other_keys(hg, env):
    env.write_json("config.json", {"mru_limit": 7, "x_future_key": {"a": 1}, "quiet_default": False})
    assert hg.save_app_preferences({"theme": "dark"})
    assert env.read_json("config.json") == {"mru_limit": 7, "x_future_key": {"a": 1}, "quiet_default": False,
                                            "theme": "dark"}
    assert oct(os.stat(env.path("config.json")).st_mode & 0o777) == "0o600"
    assert [n for n in os.listdir(env.config) if n.endswith(".tmp")] == []


@pytest.mark.parametrize("content", [b"[1, 2, 3]", b"{not json", b'"text"'])
def test_merge_write_over_a_file_that_is_no_object(hg, env, content):
    with open(env.path("config.json"), "wb") as f:
        f.write(content)
    assert hg.load_app_preferences() == {}
    assert hg.save_app_preferences({"mru_limit": 5})
    assert env.read_json("config.json") == {"quiet_default": True, "mru_limit": 5}
    kept = [n for n in os.listdir(env.config) if n.startswith("config.json.corrupt-")]
    assert len(kept) == 1 and open(env.path(kept[0]), "rb").read() == content


def test_merge_write_refuses_a_link(hg, env, tmp_path):
    target = tmp_path / "dotfiles-config.json"
    target.write_text('{"mru_limit": 3}')
    os.symlink(target, env.path("config.json"))
    assert not hg.save_app_preferences({"mru_limit": 5})
    assert os.path.islink(env.path("config.json")) and target.read_text() == '{"mru_limit": 3}'


def test_merge_write_races_the_program(hg, env):
    """50 geometry saves of the script against 50 `quillfern config` runs:
    both take the lock on config.json.lock, so neither loses an update."""
    env.qf("config", "--mru-limit", "1")
    errors = []

    def program():
        try:
            for n in range(1, 51):
                env.qf("config", "--mru-limit", str(n))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    t = threading.Thread(target=program)
    t.start()
    for i in range(50):
        assert hg.store_window_geometry(f"w{i}", {"monitor": "m", "x": i, "y": 0, "width": 400, "height": 300,
                                                  "maximized": False, "monitor_width": 1920,
                                                  "monitor_height": 1080})
    t.join()
    assert not errors
    prefs = env.read_json("config.json")
    assert prefs["mru_limit"] == 50
    assert sorted(prefs["window_geometry"]) == sorted(f"w{i}" for i in range(50))
    assert [n for n in os.listdir(env.config) if "corrupt" in n] == []


# -- commands -----------------------------------------------------------------

def test_command_runner_limits(hg, stub):
    stub.answer("sync", sleep=5)
    start = time.monotonic()
    res = hg.run_mesh_command(stub.path, "default", ["sync", "--json"], 0.5)
    assert res.error and "timed out" in res.error and not res.ok
    assert time.monotonic() - start < 4
    stub.answer("history", stdout="x" * ((64 << 20) + 10))
    items, error = hg.fetch_history_page(stub.path, "default", limit=10, timeout=20)
    assert items is None and "size limit" in error
    stub.answer("history", rc=3)
    assert hg.fetch_history_page(stub.path, "default", limit=10) == ([], None)


def test_payload_fetch_contract(hg, stub):
    stub.answer("paste", stdout="payload")
    assert hg.fetch_clip_raw_bytes(stub.path, "work", "abc", 4) == b"payload"
    entry = stub.entries()[-1]
    assert entry["argv"] == ["--mesh", "work", "paste", "--raw", "abc"]
    assert entry["env"]["QUILLFERN_NO_INJECT"] == "1" and entry["env"]["QUILLFERN_NO_KEYSTROKE"] == "1"
    stub.answer("paste", stdout="")
    assert hg.fetch_clip_raw_bytes(stub.path, "work", 3) == b""
    assert hg.fetch_clip_raw_bytes(stub.path, "work", "") == b""


# -- the script as a program --------------------------------------------------

def run_script(*args, env=None, pythonpath=None, timeout=60):
    e = dict(os.environ, **(env or {}))
    if pythonpath:
        e["PYTHONPATH"] = pythonpath
    return subprocess.run([PYTHON, SCRIPT, *args], env=e, capture_output=True, text=True, timeout=timeout)


def test_self_test_leaves_the_users_file_alone(env):
    original = b'{\n  "mru_limit": 12,\n  "show_history_details_pane": true,\n  "x": [1]\n}\n'
    with open(env.path("config.json"), "wb") as f:
        f.write(original)
    os.utime(env.path("config.json"), ns=(1_600_000_000_000_000_000, 1_600_000_000_000_000_000))
    before = set(os.listdir(env.config))
    res = run_script("--self-test", "--some-unknown-flag")
    assert (res.returncode, res.stdout, res.stderr) == (0, "history_gui.py self-test OK\n", "")
    assert open(env.path("config.json"), "rb").read() == original
    assert os.stat(env.path("config.json")).st_mtime_ns == 1_600_000_000_000_000_000
    assert set(os.listdir(env.config)) == before


def test_self_test_fails_on_a_bad_preference(env):
    env.write_json("config.json", {"show_history_details_pane": "yes"})
    res = run_script("--self-test")
    assert res.returncode == 1 and "AssertionError" in res.stderr and "self-test OK" not in res.stdout


def test_no_toolkit_exits_99(tmp_path):
    for name in ("gi", "tkinter"):
        os.makedirs(tmp_path / name)
        (tmp_path / name / "__init__.py").write_text(f"raise ImportError('no {name} here')\n")
    res = run_script("--quick-menu", pythonpath=str(tmp_path))
    assert res.returncode == 99
    assert res.stderr == "Error: Neither PyGObject (GTK 3.0) nor Tkinter is available.\n"


def test_the_program_reads_what_the_script_writes(hg, env):
    """Every key the windows write parses for the program's strict reader."""
    prefs_window = {"theme": "light", "pin_icon": "heart", "mru_limit": 20, "status_timeout_secs": 9,
                    "pairing_timeout_mins": 30, "enable_multiselect": False, "max_inline_clip_mb": 64,
                    "strip_rich_text_in_terminals": True, "show_history_details_pane": True,
                    "enable_desktop_notifications": False, "history_details_splitter_pos": 600,
                    "hotkey_copy": "Ctrl+Alt+Shift+Enter"}
    assert hg.save_app_preferences(prefs_window)
    assert hg.store_window_geometry("history", hg.compute_saved_window_entry(5, 5, 900, 600, False, []))
    shown = json.loads(env.qf("config", "--json").stdout)
    assert {k: shown[k] for k in prefs_window} == prefs_window
    assert [n for n in os.listdir(env.config) if "corrupt" in n] == []
