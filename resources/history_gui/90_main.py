

# ---------------------------------------------------------------------------
# Command line, self-test and mode dispatch
# ---------------------------------------------------------------------------

NO_TOOLKIT_MESSAGE = "Error: Neither PyGObject (GTK 3.0) nor Tkinter is available."
NO_TOOLKIT_STATUS = 99


def build_parser():
    parser = argparse.ArgumentParser(description="QuillFern GUI Suite", allow_abbrev=False)
    parser.add_argument("--mesh", default="default", help="Target mesh")
    parser.add_argument("--quillfern-bin", default="quillfern", help="Path to quillfern binary")
    for flag, text in (("--quick-menu", "Launch Quick Clipboard Menu"), ("--preferences", "Launch Preferences dialog"),
                       ("--clear-dialog", "Launch Clear History dialog"), ("--about", "Launch About dialog"),
                       ("--status", "Launch Status dialog"), ("--pair", "Launch Pair Device dialog"),
                       ("--join-mesh-dialog", "Launch Join Mesh dialog"),
                       ("--create-mesh-dialog", "Launch Create Mesh dialog"),
                       ("--rename-mesh-dialog", "Launch Rename Mesh dialog"),
                       ("--delete-mesh-dialog", "Launch Delete Mesh dialog"),
                       ("--macos-tray", "Launch macOS menu bar tray helper"),
                       ("--self-test", "Run non-interactive self-test of GUI preferences & detail side-panel"),
                       ("--tray-click", "Invoked from system tray icon left-click")):
        parser.add_argument(flag, action="store_true", help=text)
    parser.add_argument("--x", type=int, default=0, help="X screen coordinate")
    parser.add_argument("--y", type=int, default=0, help="Y screen coordinate")
    parser.add_argument("--mru-limit", type=int, default=None, help="MRU item limit for Quick Menu")
    parser.add_argument("--status-timeout", type=int, default=None, help="Status message timeout")
    parser.add_argument("--target-window", default=None, help="Target window ID for paste injection")
    parser.add_argument("--initial-clips", default=None, help="Preloaded JSON clips for instant rendering")
    parser.add_argument("--join-uri", default=None, help="Pairing URI or page URL to fill the Join Mesh dialog")
    return parser


SELF_TEST_PNG_HEAD = (PNG_SIGNATURE + b"\x00\x00\x00\x0dIHDR" + (1107).to_bytes(4, "big") + (1383).to_bytes(4, "big")
                      + b"\x08\x06\x00\x00\x00")


def _self_test_checks():
    prefs = load_app_preferences()
    if "show_history_details_pane" in prefs:
        assert isinstance(prefs["show_history_details_pane"], bool), "show_history_details_pane is not a boolean"

    first = {"show_history_details_pane": True, "max_inline_clip_mb": 32, "strip_rich_text_in_terminals": False,
             "enable_desktop_notifications": False}
    assert save_app_preferences(first), "preferences could not be written"
    back = load_app_preferences()
    for key, value in first.items():
        assert back.get(key) == value, f"{key} reads back as {back.get(key)!r}"
    second = {"show_history_details_pane": False, "max_inline_clip_mb": 16, "strip_rich_text_in_terminals": True,
              "enable_desktop_notifications": True}
    assert save_app_preferences(second), "preferences could not be written"
    back = load_app_preferences()
    assert back.get("show_history_details_pane") is False and back.get("max_inline_clip_mb") == 16

    tags = extract_mime_metadata_tags(["image/png", "x-qf-dims:1107x1383", "x-qf-file:Poster.png"])
    assert tags["clean_mimes"] == ["image/png"] and tags["dims"] == "1107×1383" and tags["filename"] == "Poster.png"
    image = build_mime_preview_model(SELF_TEST_PNG_HEAD, ["image/png", "x-qf-dims:1107x1383", "x-qf-file:Poster.png"])
    assert image["kind"] == "image" and image["dims"] == "1107×1383" and image["filename"] == "Poster.png"
    files = build_mime_preview_model(b"QFMETA1\n2048\n2048\tdocs/readme.md\t/tmp/docs/readme.md\n",
                                     ["application/x-quillfern-files"])
    assert files["kind"] == "files" and "docs/readme.md" in files["text_preview"]
    rich = build_mime_preview_model(b"<html><body><h1>Hello</h1><p>QuillFern <b>World</b>!</p></body></html>",
                                    ["text/html"])
    assert rich["kind"] == "rich_text" and "Readable Plain Text" in rich["text_preview"]
    assert "<h1>Hello</h1>" in rich["text_preview"]
    doc = build_mime_preview_model(b'{"mesh":"default","peers":4}', ["application/json"])
    assert doc["kind"] == "code" and '"mesh": "default"' in doc["text_preview"]

    monitors = [
        _monitor_record(0, "eDP-1", "Built-in Display", "LG", True, 0, 28, 1920, 1052),
        _monitor_record(1, "DP-2", "U2723QE", "DELL", False, 1920, 0, 2560, 1400),
    ]
    assert monitors[0]["id"] == "eDP-1|LG|Built-in-Display" and monitors[1]["id"] == "DP-2|DELL|U2723QE"
    entry = compute_saved_window_entry(2120, 150, 740, 620, False, monitors)
    assert (entry["monitor"], entry["x"], entry["y"], entry["width"], entry["height"]) == \
        ("DP-2|DELL|U2723QE", 200, 150, 740, 620)
    moved = [monitors[0], dict(monitors[1], x=-2560)]
    assert compute_restored_window_rect(entry, moved, 700, 600, 580, 480)[:6] == (-2360, 150, 740, 620, False, True)
    smaller = [monitors[0], dict(monitors[1], width=1920, height=1040)]
    assert compute_restored_window_rect(entry, smaller, 700, 600, 580, 480)[:2] == (2070, 111)
    gone = compute_restored_window_rect(entry, monitors[:1], 700, 600, 580, 480)
    assert gone == (590, 244, 740, 620, False, False)


def run_self_test():
    """Checks the shared logic without a display. The writes go to a copy of
    the preferences in a temporary directory, which is removed afterwards."""
    saved_env = os.environ.get("QUILLFERN_CONFIG_DIR")
    user_file = config_file_path()
    tmp = tempfile.mkdtemp(prefix="quillfern-self-test-")
    try:
        try:
            raw = read_state_bytes(user_file)
        except StateFileError:
            raw = None
        if raw is not None:
            write_file_atomic(os.path.join(tmp, "config.json"), raw)
        os.environ["QUILLFERN_CONFIG_DIR"] = tmp
        _self_test_checks()
    finally:
        if saved_env is None:
            os.environ.pop("QUILLFERN_CONFIG_DIR", None)
        else:
            os.environ["QUILLFERN_CONFIG_DIR"] = saved_env
        shutil.rmtree(tmp, ignore_errors=True)
    print("history_gui.py self-test OK")
    return 0


def run_macos_tray(binary):
    directory = os.path.dirname(binary) if os.sep in binary else os.getcwd()
    companion = os.path.join(directory or ".", "quillfern-desktop")
    if not os.path.exists(companion):
        return 0
    try:
        subprocess.run([companion], close_fds=True)
    except OSError:
        pass
    return 0


def run_gtk_mode(args, binary, argv):
    mesh = args.mesh or "default"
    if args.about:
        run_about_dialog()
    elif args.status:
        run_status_dialog(binary, mesh)
    elif args.pair:
        run_pair_info_dialog(None, binary, mesh)
    elif args.join_mesh_dialog:
        run_join_mesh_dialog(binary, mesh, None, args.join_uri)
    elif args.create_mesh_dialog:
        run_create_mesh_dialog(binary)
    elif args.rename_mesh_dialog:
        run_rename_mesh_dialog(binary, mesh)
    elif args.delete_mesh_dialog:
        run_delete_mesh_dialog(binary, mesh)
    elif args.quick_menu:
        run_quick_menu(binary, mesh, args.x, args.y, args.mru_limit, args.tray_click, args.target_window,
                       args.initial_clips)
    elif args.preferences:
        run_preferences_dialog(binary, mesh)
    elif args.clear_dialog:
        run_clear_dialog(binary, mesh)
    else:
        return run_gtk_history_app(argv)
    return 0


def run_tk_mode(args, binary):
    try:
        import tkinter  # noqa: F401
    except Exception:
        print(NO_TOOLKIT_MESSAGE, file=sys.stderr)
        return NO_TOOLKIT_STATUS
    mesh = args.mesh or "default"
    if args.about:
        run_tk_about_dialog()
    elif args.status:
        run_tk_status_dialog(binary, mesh)
    elif args.pair:
        run_tk_pair_dialog(binary, mesh)
    elif args.join_mesh_dialog:
        run_tk_join_mesh_dialog(binary, mesh, None, args.join_uri)
    elif args.create_mesh_dialog:
        run_tk_create_mesh_dialog(binary)
    elif args.rename_mesh_dialog:
        run_tk_rename_mesh_dialog(binary, mesh)
    elif args.delete_mesh_dialog:
        run_tk_delete_mesh_dialog(binary, mesh)
    elif args.clear_dialog:
        run_tk_clear_dialog(binary, mesh)
    elif args.quick_menu:
        run_tk_quick_menu(binary, mesh, args.x, args.y, args.mru_limit, args.target_window, args.initial_clips)
    elif args.preferences:
        run_tk_preferences_dialog(binary, mesh)
    elif args.macos_tray:
        return run_macos_tray(binary)
    else:
        timeout = args.status_timeout if args.status_timeout is not None else status_timeout_from_prefs()
        run_tk_history_window(binary, mesh, timeout, args.initial_clips, args.target_window)
    return 0


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    args, _unknown = build_parser().parse_known_args(argv)
    if args.self_test:
        return run_self_test()
    binary = resolve_quillfern_binary(args.quillfern_bin)
    if args.macos_tray or IS_MACOS or not HAS_GTK:
        return run_tk_mode(args, binary)
    return run_gtk_mode(args, binary, argv)


if __name__ == "__main__":
    sys.exit(main())
