

# ---------------------------------------------------------------------------
# Clip preview model: what the details pane shows for a clip
# ---------------------------------------------------------------------------

FILE_LIST_MIMES = ("application/x-quillfern-files", "text/uri-list", "x-special/gnome-copied-files")
IMAGE_EXTENSIONS = (".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".svg", ".tiff", ".ico")
LOCAL_IMAGE_CAP = 24 << 20
PREVIEW_TEXT_CAP = 65536
RAW_MARKUP_CAP = 32768
BUNDLE_ENTRY_CAP = 500
SEPARATOR = "─" * 42
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def extract_mime_metadata_tags(raw_mimes):
    clean, dims, filename, plain_b64 = [], "", "", ""
    for entry in raw_mimes or []:
        text = str(entry).strip()
        if not text:
            continue
        if text.startswith("x-qf-dims:"):
            dims = text[len("x-qf-dims:"):].strip().replace("x", "×")
        elif text.startswith("x-qf-file:"):
            filename = text[len("x-qf-file:"):].strip()
        elif text.startswith("x-qf-plain-b64:"):
            plain_b64 = text[len("x-qf-plain-b64:"):].strip()
        elif text.startswith("x-qf-"):
            continue
        else:
            clean.append(text)
    if not clean:
        clean = ["text/plain"]
    return {"clean_mimes": clean, "primary_mime": clean[0].lower(), "dims": dims,
            "filename": filename, "plain_b64": plain_b64}


def detect_magic_mime_py(raw):
    if not raw or len(raw) < 4:
        return None
    if raw.startswith(PNG_SIGNATURE):
        return "image/png"
    if raw.startswith(b"\xff\xd8\xff"):
        return "image/jpeg"
    if raw.startswith(b"GIF87a") or raw.startswith(b"GIF89a"):
        return "image/gif"
    if len(raw) >= 12 and raw[0:4] == b"RIFF" and raw[8:12] == b"WEBP":
        return "image/webp"
    if raw.startswith(b"BM") and len(raw) >= 26:
        return "image/bmp"
    if raw.startswith(b"\x00\x00\x01\x00") and len(raw) >= 22:
        return "image/x-icon"
    if raw.startswith(b"II*\x00") or raw.startswith(b"MM\x00*"):
        return "image/tiff"
    if len(raw) >= 12 and raw[4:12] in (b"ftypavif", b"ftypavis"):
        return "image/avif"
    if raw.startswith(b"%PDF-"):
        return "application/pdf"
    if raw.startswith(b"PK\x03\x04"):
        return "application/zip"
    head = raw[:512].decode("utf-8", "ignore").lstrip()
    if head.startswith("<svg") or (head.startswith("<?xml") and "<svg" in head[:400]):
        return "image/svg+xml"
    return None


_JPEG_SOF = {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}


def _u16be(b, o):
    return (b[o] << 8) | b[o + 1]


def _u16le(b, o):
    return b[o] | (b[o + 1] << 8)


def _u24le(b, o):
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16)


def _u32le(b, o):
    return int.from_bytes(b[o:o + 4], "little")


def _image_dimensions(raw):
    n = len(raw)
    if n >= 24 and raw.startswith(PNG_SIGNATURE) and raw[12:16] == b"IHDR":
        w, h = int.from_bytes(raw[16:20], "big"), int.from_bytes(raw[20:24], "big")
        if w and h:
            return w, h
    if n >= 10 and (raw.startswith(b"GIF87a") or raw.startswith(b"GIF89a")):
        w, h = _u16le(raw, 6), _u16le(raw, 8)
        if w and h:
            return w, h
    if n >= 26 and raw.startswith(b"BM"):
        w = int.from_bytes(raw[18:22], "little", signed=True)
        h = abs(int.from_bytes(raw[22:26], "little", signed=True))
        if w and h:
            return w, h
    if raw.startswith(b"\xff\xd8"):
        pos = 2
        while n - pos >= 10:
            if raw[pos] != 0xFF:
                pos += 1
                continue
            mpos = pos + 1
            while mpos < n and raw[mpos] == 0xFF:
                mpos += 1
            if mpos >= n:
                break
            marker = raw[mpos]
            # Offsets below count from the last fill byte, the marker's own FF.
            ff = mpos - 1
            if marker in _JPEG_SOF:
                if ff + 9 > n:
                    break
                h, w = _u16be(raw, ff + 5), _u16be(raw, ff + 7)
                if w and h:
                    return w, h
                break
            if marker in (0xD8, 0xD9) or 0xD0 <= marker <= 0xD7:
                pos = ff + 2
                continue
            if n - ff < 4:
                break
            length = _u16be(raw, ff + 2)
            if length < 2:
                break
            pos = ff + 2 + length
    if n >= 30 and raw[0:4] == b"RIFF" and raw[8:12] == b"WEBP":
        chunk = raw[12:16]
        if chunk == b"VP8X":
            w, h = 1 + _u24le(raw, 24), 1 + _u24le(raw, 27)
            if w and h:
                return w, h
        elif chunk == b"VP8L" and n >= 25 and raw[20] == 0x2F:
            bits = _u32le(raw, 21)
            return 1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF)
    return None


def parse_image_dimensions_py(raw):
    if not raw or len(raw) < 10:
        return ""
    try:
        wh = _image_dimensions(bytes(raw))
    except Exception:
        return ""
    return f"{wh[0]}×{wh[1]}" if wh else ""


def _parse_manifest(raw):
    text = raw.decode("utf-8", "replace")
    lines = text.split("\n")
    if len(lines) < 2 or lines[0].strip() != "QFMETA1":
        return None
    try:
        total = int(lines[1].strip() or 0)
        entries = []
        for line in lines[2:]:
            if not line.strip():
                continue
            fields = line.split("\t", 2)
            if len(fields) < 2:
                continue
            entries.append({"rel_path": fields[1].strip(), "size_bytes": int(fields[0].strip() or 0),
                            "abs_path": fields[2].strip() if len(fields) > 2 else "", "data": b""})
            if len(entries) >= BUNDLE_ENTRY_CAP:
                break
    except ValueError:
        return None
    return {"type": "manifest", "total_bytes": total, "entries": entries}


def _parse_bundle(raw):
    n = len(raw)
    count = _u32le(raw, 8)
    pos = 12
    total = 0
    entries = []
    for _ in range(min(count, BUNDLE_ENTRY_CAP)):
        if n - pos < 4:
            break
        name_len = _u32le(raw, pos)
        if n - pos - 4 < name_len + 8:
            break
        name = raw[pos + 4:pos + 4 + name_len].decode("utf-8", "replace")
        pos += 4 + name_len
        size = int.from_bytes(raw[pos:pos + 8], "little")
        pos += 8
        data = raw[pos:pos + size]
        pos += size
        total += size
        entries.append({"rel_path": name, "size_bytes": size, "abs_path": "", "data": data})
    return {"type": "bundle", "total_bytes": total, "entries": entries}


def unpack_qffiles_or_manifest_py(raw):
    if not raw:
        return None
    raw = bytes(raw)
    if raw.startswith(b"QFMETA1\n"):
        manifest = _parse_manifest(raw)
        if manifest is not None:
            return manifest
    if raw.startswith(b"QFFILES1") and len(raw) >= 12:
        return _parse_bundle(raw)
    return None


_HTML_DROP = re.compile(r"<(script|style|head)\b[^>]*>.*?</\1\s*>", re.I | re.S)
_HTML_BR = re.compile(r"<br\s*/?\s*>", re.I)
_HTML_BLOCK_END = re.compile(r"</(?:p|div|h[1-6]|li|tr)\s*>", re.I)
_HTML_TAG = re.compile(r"<[^>]*>")
_RTF_GROUP = re.compile(r"\{\\(?:fonttbl|colortbl|stylesheet|info|\*)(?:[^{}]|\{[^{}]*\})*\}")
_RTF_PAR = re.compile(r"\\(?:par|line)(?![A-Za-z])\s*")
_RTF_TAB = re.compile(r"\\tab(?![A-Za-z]) ?")
_RTF_HEX = re.compile(r"\\'[0-9a-fA-F]{2}")
_RTF_WORD = re.compile(r"\\[A-Za-z]+-?\d* ?")


def strip_html_or_rtf_py(mime, raw, plain_b64=""):
    if plain_b64:
        try:
            return base64.b64decode(plain_b64, validate=False).decode("utf-8", "replace").strip()
        except Exception:
            pass
    text = bytes(raw).decode("utf-8", "replace") if raw else ""
    mime = (mime or "").lower()
    if mime == "text/html":
        text = _HTML_DROP.sub(" ", text)
        text = _HTML_BR.sub("\n", text)
        text = _HTML_BLOCK_END.sub("\n", text)
        text = _HTML_TAG.sub("", text)
        for entity, char in (("&nbsp;", " "), ("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'),
                             ("&#39;", "'"), ("&apos;", "'"), ("&amp;", "&")):
            text = text.replace(entity, char)
        return "\n".join(line.strip() for line in text.split("\n") if line.strip())
    if mime in ("text/rtf", "application/rtf"):
        text = _RTF_GROUP.sub("", text)
        text = _RTF_PAR.sub("\n", text)
        text = _RTF_TAB.sub("\t", text)
        text = _RTF_HEX.sub("", text)
        text = _RTF_WORD.sub("", text)
        return text.replace("{", "").replace("}", "").strip()
    return text.strip()


def format_hex_inspector_py(raw, max_bytes=512):
    if not raw:
        return "(empty payload)"
    raw = bytes(raw)
    shown = raw[:max_bytes]
    lines = []
    for off in range(0, len(shown), 16):
        chunk = shown[off:off + 16]
        if len(chunk) > 8:
            hex_part = (" ".join(f"{b:02x}" for b in chunk[:8]).ljust(23) + "  "
                        + " ".join(f"{b:02x}" for b in chunk[8:]).ljust(23))
        else:
            hex_part = " ".join(f"{b:02x}" for b in chunk).ljust(48)
        text = "".join(chr(b) if 32 <= b <= 126 else "." for b in chunk)
        lines.append(f"{off:04x}: {hex_part} |{text}|")
    if len(raw) > len(shown):
        lines.append(f"... (+{len(raw) - len(shown):,} more bytes)")
    return "\n".join(lines)


def _has_image_extension(path):
    return path.lower().endswith(IMAGE_EXTENSIONS)


def _read_local_image(path):
    """A local image file named by a file list, read whole when it is a
    regular file of at most LOCAL_IMAGE_CAP bytes."""
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_size > LOCAL_IMAGE_CAP:
            return b""
        with open(path, "rb") as f:
            return f.read(LOCAL_IMAGE_CAP + 1)[:LOCAL_IMAGE_CAP]
    except OSError:
        return b""


def _decode_text(raw, fallback):
    if raw:
        return bytes(raw).decode("utf-8", "replace")
    return fallback or ""


def _model(kind, badge, tags, text, monospace, dims=None, filename=None, image=b""):
    return {
        "kind": kind,
        "badge": badge,
        "clean_mimes": list(tags["clean_mimes"]),
        "dims": tags["dims"] if dims is None else dims,
        "filename": tags["filename"] if filename is None else filename,
        "is_image": bool(image),
        "image_bytes": image or b"",
        "text_preview": text,
        "monospace": monospace,
    }


def _files_model(raw, tags, mime, fallback, size_bytes, local_files_ok):
    bundle = unpack_qffiles_or_manifest_py(raw) if raw else None
    if bundle is not None:
        entries = bundle["entries"]
        count = len(entries)
        total = bundle["total_bytes"] or size_bytes or 0
        lines = [f"📦 File Bundle ({count} item{plural_s(count)} • {format_size(total)} total)", SEPARATOR]
        image, image_name = b"", ""
        for i, e in enumerate(entries, 1):
            is_img = _has_image_extension(e["rel_path"])
            lines.append(f"  {i}. {'🖼️' if is_img else '📄'} {e['rel_path']}  ({format_size(e['size_bytes'])})")
            if is_img and not image:
                if bundle["type"] == "bundle":
                    data = e["data"]
                elif local_files_ok and e["abs_path"]:
                    data = _read_local_image(e["abs_path"])
                else:
                    data = b""
                if data:
                    image, image_name = bytes(data), os.path.basename(e["rel_path"])
        single_image = bool(image) and count == 1
        dims = parse_image_dimensions_py(image) if image else ""
        dims = dims or tags["dims"]
        if single_image:
            badge = f"🖼 Image File ({dims or format_size(total)})"
        else:
            badge = f"📦 File Bundle ({count} item{plural_s(count)})"
        return _model("image" if single_image else "files", badge, tags, "\n".join(lines), True,
                      dims=dims, filename=tags["filename"] or image_name,
                      image=image if single_image else b"")
    text = _decode_text(raw, fallback)
    entries = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or line.lower() in ("copy", "cut"):
            continue
        entries.append(line)
    n = len(entries)
    lines = [f"📦 URI / File List ({n} item{plural_s(n)})", SEPARATOR]
    paths = []
    for i, uri in enumerate(entries, 1):
        if uri.startswith("file://"):
            path = urllib.parse.unquote(urllib.parse.urlparse(uri).path)
            paths.append(path)
            lines.append(f"  {i}. 📄 {path}")
        else:
            paths.append(None)
            lines.append(f"  {i}. 🔗 {uri}")
    image = b""
    if n == 1 and local_files_ok:
        path = paths[0] if paths[0] is not None else entries[0]
        if path.startswith("/") and _has_image_extension(path):
            image = _read_local_image(path)
    dims = (parse_image_dimensions_py(image) if image else "") or tags["dims"]
    return _model("image" if image else "files", f"📦 File / URI List ({n})", tags, "\n".join(lines), True,
                  dims=dims, image=image)


def build_mime_preview_model(raw_bytes, raw_mimes, fallback_preview="", size_bytes=0, local_files_ok=False):
    """The preview of one clip. `raw_bytes` is None while the payload has not
    been fetched. Local files named by a file list are read only with
    `local_files_ok` (the clip was made on this device)."""
    tags = extract_mime_metadata_tags(raw_mimes)
    raw = bytes(raw_bytes) if raw_bytes else b""
    fallback = fallback_preview or ""
    try:
        size_bytes = int(size_bytes or 0)
    except (TypeError, ValueError):
        size_bytes = 0
    primary = tags["primary_mime"]
    sniffed = detect_magic_mime_py(raw) if raw else None
    mime = sniffed if (sniffed and primary in ("application/octet-stream", "text/plain")) else primary
    known_size = len(raw) if raw else size_bytes

    if raw.startswith(b"QFREMOT1"):
        text = (f"{fallback}\n\n── Sync Status ─────────────────────────\n"
                "Payload is stored on the origin mesh peer and will be pulled on paste or sync.").strip()
        return _model("remote_stub", "⏳ Remote Clip (On-Demand Sync)", tags, text, False)

    if (raw and unpack_qffiles_or_manifest_py(raw) is not None) or mime in FILE_LIST_MIMES:
        return _files_model(raw, tags, mime, fallback, size_bytes, local_files_ok)

    if mime.startswith("image/"):
        dims = tags["dims"] or parse_image_dimensions_py(raw)
        fmt = mime.split("/", 1)[1].split("+", 1)[0].upper()
        if fmt == "X-ICON":
            fmt = "ICO"
        badge = f"🖼 {fmt} Image" + (f" ({dims})" if dims else "")
        lines = [f"[ {badge} ]"]
        if tags["filename"]:
            lines.append(f"File: {tags['filename']}")
        if raw or size_bytes:
            lines.append(f"Size: {format_size(known_size)}")
        return _model("image", badge, tags, "\n".join(lines), False, dims=dims, image=raw)

    if mime in ("text/html", "text/rtf", "application/rtf"):
        label = "HTML" if mime == "text/html" else "RTF"
        readable = strip_html_or_rtf_py(mime, raw, tags["plain_b64"]) or fallback
        source = _decode_text(raw, fallback)[:RAW_MARKUP_CAP]
        text = (f"── Readable Plain Text ────────────────\n{readable}\n\n"
                f"── Raw {label} Markup ({mime}) ────────\n{source}")
        return _model("rich_text", f"🌐 {label} Rich Text", tags, text, False)

    if mime in ("application/json", "text/json") or mime.endswith("+json"):
        text = _decode_text(raw, fallback)[:PREVIEW_TEXT_CAP]
        try:
            text = json.dumps(json.loads(text), indent=2, ensure_ascii=False)[:PREVIEW_TEXT_CAP]
        except Exception:
            pass
        return _model("code", "📋 JSON Document", tags, text, True)

    if mime in ("application/xml", "text/xml") or mime.endswith("+xml"):
        return _model("code", "📄 XML Document", tags, _decode_text(raw, fallback)[:PREVIEW_TEXT_CAP], True)

    if (mime.startswith("audio/") or mime.startswith("video/") or mime in (
            "application/pdf", "application/zip", "application/gzip", "application/x-tar",
            "application/octet-stream")):
        sub = mime.split("/", 1)[1].upper() if "/" in mime else mime.upper()
        if mime.startswith("audio/"):
            badge = f"🎵 Audio ({sub})"
        elif mime.startswith("video/"):
            badge = f"🎬 Video ({sub})"
        elif mime == "application/pdf":
            badge = "📕 PDF Document"
        elif any(w in mime for w in ("zip", "tar", "gzip")):
            badge = f"🗜 Archive ({sub})"
        else:
            badge = f"📦 Binary ({mime})"
        lines = [badge]
        if tags["filename"]:
            lines.append(f"File: {tags['filename']}")
        lines += [f"Size: {format_size(known_size)}", SEPARATOR,
                  format_hex_inspector_py(raw) if raw_bytes is not None else fallback]
        return _model("binary", badge, tags, "\n".join(lines), True)

    text = _decode_text(raw, fallback)
    if len(text) > PREVIEW_TEXT_CAP:
        text = text[:PREVIEW_TEXT_CAP] + f"\n\n... [Truncated preview at 64 KB of {format_size(len(raw))}]"
    stripped = text.strip()
    code_like = mime in ("text/markdown", "text/csv", "text/x-python", "text/x-rust", "text/x-c",
                         "text/x-shellscript", "application/javascript") or stripped.startswith(
        ("<?xml", "{", "#!/", "diff --git", "--- "))
    if re.match(r"^https?://", stripped) and "\n" not in stripped and " " not in stripped:
        badge = "🔗 Web URL"
    elif mime == "text/markdown":
        badge = "📝 Markdown Text"
    elif code_like:
        badge = f"💻 Code / Structured ({mime})"
    else:
        n = text.count("\n") + 1 if text else 0
        badge = f"📄 Plain Text ({n} line{plural_s(n)})"
    return _model("code" if code_like else "text", badge, tags, text, code_like)


def get_icon_name_for_mime(mime):
    if not mime:
        return "text-x-generic"
    m = str(mime).lower()
    if m in FILE_LIST_MIMES:
        return "folder"
    if m.startswith("image/"):
        return "image-x-generic"
    if m.startswith("audio/"):
        return "audio-x-generic"
    if m.startswith("video/"):
        return "video-x-generic"
    if m == "application/pdf":
        return "application-pdf"
    if any(w in m for w in ("zip", "tar", "gzip", "archive", "7z")):
        return "package-x-generic"
    if m.startswith("text/"):
        return "text-x-generic"
    return "application-x-generic"


def row_icon_for_item(item):
    tags = extract_mime_metadata_tags(item_mimes(item))
    return get_icon_name_for_mime(tags["clean_mimes"][0] if tags["clean_mimes"] else "text/plain")


def fetch_clip_raw_bytes(binary_path, mesh_name, selector, timeout=4):
    if not binary_path or selector in (None, ""):
        return b""
    try:
        res = run_mesh_command(binary_path, mesh_name or "default", ["paste", "--raw", str(selector)], timeout,
                               NO_INJECT_NO_KEYSTROKE)
    except Exception:
        return b""
    return res.stdout if res.ok and res.stdout else b""


def decode_pixbuf_from_bytes(raw):
    if not HAS_GTK or not raw:
        return None
    loader = GdkPixbuf.PixbufLoader()
    pixbuf = None
    try:
        loader.write(bytes(raw))
    except Exception:
        pass
    try:
        loader.close()
    except Exception:
        pass
    try:
        pixbuf = loader.get_pixbuf()
    except Exception:
        pixbuf = None
    if pixbuf is not None:
        try:
            pixbuf = pixbuf.apply_embedded_orientation() or pixbuf
        except Exception:
            pass
    return pixbuf
