"""`hook` and `watch` as a user runs them, with no daemon: the rules file,
the actions (real /bin/sh and curl, a capture server on 127.0.0.1 in the
suite's own network namespace), the command line's own clip intake, and the
vault poll of `watch` (with a socket another user serves, which it must not
listen to).
"""
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402  (private network namespace, stub tools)

wait_for = qfenv.wait_for
RULE_KEYS = ["id", "name", "enabled", "meshes", "origins", "mime_prefix", "match_prefix", "match_regex",
             "case_sensitive", "strip_prefix", "disposition", "action"]
EVENT_KEYS = ["clip_id", "mesh", "mime", "origin", "disposition", "matched_prefix", "text", "stripped_text",
              "timestamp_ms"]


class CaptureServer:
    """HTTP on 127.0.0.1: keeps the exact bytes of each request and answers
    with `self.answer`: raw bytes, "close" (no answer) or "stall"."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.answer = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
        self.requests = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        conn.settimeout(10)
        try:
            while True:
                head_end = data.find(b"\r\n\r\n")
                if head_end >= 0:
                    length = 0
                    for line in data[:head_end].split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                    if len(data) >= head_end + 4 + length:
                        break
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        with self.lock:
            self.requests.append(data)
        if self.answer == "stall":
            time.sleep(5)
        elif self.answer != "close":
            conn.sendall(self.answer)
        conn.close()

    def taken(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.sock.close()


class HookSuite(unittest.TestCase):
    def setUp(self):
        self.node = qfenv.Node("hooks")
        self.cfg = self.node.config_dir
        self.work = tempfile.mkdtemp(prefix="qf-hooks-work-")

    def tearDown(self):
        self.node.cleanup()
        subprocess.run(["rm", "-rf", self.work])

    def run_qf(self, *args, **kw):
        kw.setdefault("cwd", self.work)
        return self.node.run(*args, **kw)

    def hooks_file(self):
        return os.path.join(self.cfg, "hooks.json")

    def rules(self):
        with open(self.hooks_file()) as f:
            return json.load(f)["hooks"]

    def write_rules(self, hooks):
        os.makedirs(self.cfg, exist_ok=True)
        with open(self.hooks_file(), "w") as f:
            json.dump({"version": 1, "hooks": hooks}, f)

    def add(self, *args):
        r = self.run_qf("hook", "add", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def file(self, name):
        try:
            with open(os.path.join(self.work, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


class HookCommand(HookSuite):
    def test_add_list_and_the_file(self):
        r = self.add("r1", "--prefix", "[AGY]", "--strip-prefix", "--exec", "cat > out")
        self.assertEqual(r.stderr.decode(), f"✓ Saved event hook 'r1' to {self.hooks_file()}.\n")
        r = self.run_qf("hook", "list")
        self.assertEqual(r.stdout.decode(),
                         f"QuillFern Event Hooks ({self.hooks_file()}):\n"
                         "  • [ENABLED ] r1                 mesh=*        prefix=[[AGY]] disp=keep strip=true"
                         " -> exec(\"cat > out\", via=Stdin)\n")
        with open(self.hooks_file(), "rb") as f:
            raw = f.read()
        self.assertEqual(self.run_qf("hook", "list", "--json").stdout, raw + b"\n")
        self.assertFalse(raw.endswith(b"\n"))
        rule = json.loads(raw)["hooks"][0]
        self.assertEqual(list(rule), RULE_KEYS)
        self.assertIsNone(rule["match_regex"])
        self.assertEqual(rule["action"], {"type": "exec", "command": "cat > out", "pass_via": "stdin",
                                          "timeout_ms": 15000})
        self.assertEqual(stat.S_IMODE(os.stat(self.hooks_file()).st_mode), 0o600)

    def test_concurrent_adds_keep_every_rule(self):
        procs = [subprocess.Popen(self.node.argv("hook", "add", f"h{i}", "--exec", "true"), env=self.node.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i in range(8)]
        self.assertEqual([p.wait(timeout=60) for p in procs], [0] * 8)
        self.assertEqual(sorted(r["id"] for r in self.rules()), [f"h{i}" for i in range(8)])

    def test_test_execute(self):
        self.add("r1", "--prefix", "[AGY]", "--strip-prefix", "--exec", "cat > out")
        r = self.run_qf("hook", "test", "  [agy] hello", "--execute")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "Hook Evaluation (mesh='default', mime='text/plain', origin='local'):\n"
                         "  Effective Disposition: keep\n"
                         "  Matched Rules (1):\n"
                         "    • r1 (prefix=\"[agy]\", disp=keep, stripped=\"hello\")\n"
                         "      ✓ Executed action for 'r1'.\n")
        self.assertEqual(self.file("out"), b"hello")
        r = self.run_qf("hook", "test", "nothing here")
        self.assertEqual(r.stdout.decode(), "Hook Evaluation (mesh='default', mime='text/plain', origin='local'):\n"
                         "  Effective Disposition: keep\n  Matched Rules (0):\n")

    def test_add_words(self):
        cases = [
            (["--origin", " REMOTE "], "origins", ["remote"]),
            (["--origin", "elsewhere"], "origins", ["remote", "local"]),
            (["--pass-via", "env"], "pass_via", "env_only"),
            (["--pass-via", "Stdin-Or-Arg"], "pass_via", "stdin_or_arg"),
            (["--pass-via", "pipe"], "pass_via", "stdin"),
            (["--disposition", "consume"], "disposition", "swallow"),
            (["--disposition", "maybe"], "disposition", "keep"),
            (["--prefix", "[A]", "[B]"], "match_prefix", "[A]|[B]"),
            (["--hook-mesh", "Work", "--mime", "text/"], "meshes", ["Work"]),
        ]
        for extra, key, want in cases:
            with self.subTest(extra=extra):
                self.add("w", "--exec", "true", *extra)
                rule = self.rules()[0]
                got = rule["action"].get(key) if key == "pass_via" else rule[key]
                self.assertEqual(got, want)
        self.add("web", "--webhook", "http://h/x", "--exec", "echo both")
        self.add("hook2", "--webhook", "http://h/x")
        rules = {r["id"]: r for r in self.rules()}
        self.assertEqual(rules["web"]["action"]["type"], "exec")
        self.assertEqual(rules["hook2"]["action"], {"type": "webhook", "url": "http://h/x", "timeout_ms": 10000})
        self.assertEqual(rules["w"]["name"], "w")

    def test_remove_enable_disable_and_not_found(self):
        rule = {"id": "dup", "action": {"type": "exec", "command": "true"}}
        self.write_rules([dict(rule, name="first"), {"id": "other", "action": rule["action"]},
                          dict(rule, name="second")])
        r = self.run_qf("hook", "disable", "dup")
        self.assertEqual(r.stderr.decode(), "✓ Disabled event hook 'dup'.\n")
        self.assertEqual([x["enabled"] for x in self.rules()], [False, True, True])
        self.run_qf("hook", "enable", "dup")
        self.assertEqual([x["enabled"] for x in self.rules()], [True, True, True])
        r = self.run_qf("hook", "remove", "dup")
        self.assertEqual(r.stderr.decode(), "✓ Removed event hook 'dup'.\n")
        self.assertEqual([x["id"] for x in self.rules()], ["other"])
        before = os.stat(self.hooks_file()).st_mtime_ns
        for sub in ("remove", "enable", "disable"):
            r = self.run_qf("hook", sub, "missing")
            self.assertEqual((r.returncode, r.stderr.decode()),
                             (1, f"Error: Hook 'missing' not found in {self.hooks_file()}.\n"))
        self.assertEqual(os.stat(self.hooks_file()).st_mtime_ns, before)

    def test_add_without_an_action_touches_nothing(self):
        r = self.run_qf("hook", "add", "x", "--prefix", "p")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "Error: Specify either --exec <command> or --webhook <url> when adding a hook.\n"))
        # The dispatcher makes the mesh registry for every command; the hook
        # command itself wrote nothing, not even its lock file.
        self.assertEqual(sorted(os.listdir(self.cfg)), ["meshes.json", "meshes.json.lock"])

    def test_a_file_it_cannot_read_is_every_subcommands_error(self):
        # Never "no rules": that is not what the clips meet, nor what an edit
        # may write over.
        os.makedirs(self.cfg)
        for content in (b'{"hooks": [', b'{"hooks": [] \xff}'):
            with open(self.hooks_file(), "wb") as f:
                f.write(content)
            word = "parse" if content.endswith(b"[") else "read"
            for args in (["add", "x", "--exec", "true"], ["list"], ["remove", "x"], ["enable", "x"],
                         ["disable", "x"], ["test", "x"]):
                r = self.run_qf("hook", *args)
                self.assertEqual((r.returncode, r.stdout), (1, b""), args)
                self.assertTrue(r.stderr.decode().startswith(
                    f"Error: Failed to {word} hooks config at {self.hooks_file()}\n"), (args, r.stderr))
            with open(self.hooks_file(), "rb") as f:
                self.assertEqual(f.read(), content)


class Runner(HookSuite):
    def test_time_out_leaves_the_command_running(self):
        self.write_rules([{"id": "r1", "action": {"type": "exec", "timeout_ms": 100,
                                                  "command": "echo $$ > pid; exec sleep 5"}}])
        t0 = time.monotonic()
        r = self.run_qf("hook", "test", "x", "--execute")
        took = time.monotonic() - t0
        print(f"  timed-out hook returned after {took:.3f} s", flush=True)
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "Error: Hook 'r1' timed out after 100 ms\n"))
        self.assertGreaterEqual(took, 0.45)
        self.assertLess(took, 4.5)
        pid = int(self.file("pid"))
        os.kill(pid, 0)  # still running
        os.kill(pid, signal.SIGKILL)

    def test_pass_via_modes(self):
        text_65537 = "a" * 65537
        cases = [
            ("arg", "printf '%s' > out", "it's", b"it's"),
            ("stdin_or_arg", "{ cat; printf '|%s' \"$1\"; } > out; printf '%s' >> out", "it's", b"it's|it's"),
            ("env", "cat > out; printf '|%s' \"$QUILLFERN_STRIPPED_TEXT\" >> out", "v", b"|v"),
            ("stdin", "printf '%s' \"$QUILLFERN_STRIPPED_TEXT\" | wc -c > out", text_65537, b"65536\n"),
        ]
        for via, command, text, want in cases:
            with self.subTest(via=via):
                self.add("p", "--exec", command, "--pass-via", via)
                r = self.run_qf("hook", "test", text, "--execute")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.file("out"), want)

    def test_a_failing_command_still_counts_as_executed(self):
        self.add("f", "--exec", "exit 3")
        r = self.run_qf("hook", "test", "x", "--execute")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.decode().endswith("      ✓ Executed action for 'f'.\n"))

    def test_a_first_action_that_cannot_run_stops_the_rest(self):
        self.write_rules([{"id": "bad", "action": {"type": "exec", "command": "cat\u0000x"}},
                          {"id": "next", "action": {"type": "exec", "command": "touch ran"}}])
        r = self.run_qf("hook", "test", "x", "--execute")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("Error: Failed to spawn hook command: cat"), r.stderr)
        self.assertNotIn("next", r.stdout.decode())
        self.assertIsNone(self.file("ran"))

    def test_a_clip_text_with_a_nul_starts_nothing(self):
        self.add("n", "--exec", "cat > out")
        r = self.run_qf("copy", input=b"a\x00b")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(self.file("out"))
        self.run_qf("copy", input=b"ab")
        self.assertEqual(self.file("out"), b"ab")


class Webhook(HookSuite):
    def setUp(self):
        super().setUp()
        self.server = CaptureServer()

    def tearDown(self):
        self.server.close()
        super().tearDown()

    def test_plain_http_request_bytes_and_answers(self):
        self.add("w", "--prefix", "[AGY]", "--strip-prefix", "--webhook", f"http://127.0.0.1:{self.server.port}/h?x=1")
        before = int(time.time() * 1000)
        r = self.run_qf("hook", "test", "[AGY] hello", "--execute")
        self.assertEqual(r.returncode, 0, r.stderr)
        (req,) = self.server.taken()
        head, body = req.split(b"\r\n\r\n", 1)
        event = json.loads(body)
        self.assertLessEqual(before, event["timestamp_ms"])
        want_body = ('{"content":"hello","disposition":"keep","id":"test-clip-id","matched_prefix":"[AGY]",'
                     '"mesh":"default","mime":"text/plain","origin":"local","timestamp_ms":%d}'
                     % event["timestamp_ms"]).encode()
        self.assertEqual(body, want_body)
        self.assertEqual(head + b"\r\n\r\n",
                         b"POST /h?x=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (self.server.port, len(body)))
        for answer in (b"HTTP/1.1 500 Oops\r\n\r\n", "close"):
            self.server.answer = answer
            r = self.run_qf("hook", "test", "[AGY] again", "--execute")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("✓ Executed action for 'w'.", r.stdout.decode())

    def test_other_schemes_go_through_curl(self):
        self.add("w", "--webhook", f"HTTP://127.0.0.1:{self.server.port}/h")
        r = self.run_qf("hook", "test", "hello", "--execute")
        self.assertEqual(r.returncode, 0, r.stderr)
        (req,) = self.server.taken()
        head, body = req.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"POST /h HTTP/1.1\r\n"), head)
        self.assertIn(b"\r\nContent-Type: application/json", head)
        event = json.loads(body)
        self.assertEqual(list(event), ["content", "disposition", "id", "matched_prefix", "mesh", "mime", "origin",
                                       "timestamp_ms"])
        self.assertEqual(event["content"], "hello")

    def test_curl_urls_can_neither_read_nor_write_files(self):
        out = os.path.join(self.work, "written-by-curl")
        config = os.path.join(self.work, "curl.cfg")
        with open(config, "w") as f:
            f.write(f'output = "{out}"\nurl = "http://127.0.0.1:{self.server.port}/k"\n')
        fifo = os.path.join(self.work, "fifo")
        os.mkfifo(fifo)
        opened = []

        def watch_fifo():
            # A reader that opens the FIFO lets this open succeed.
            deadline = time.time() + 20
            while time.time() < deadline and not opened:
                try:
                    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                    opened.append(True)
                    os.close(fd)
                except OSError:
                    time.sleep(0.01)
        watcher = threading.Thread(target=watch_fifo, daemon=True)
        watcher.start()
        for url in (f"-K{config}", f"file://{fifo}", f"file://{out}"):
            with self.subTest(url=url):
                self.add("c", f"--webhook={url}")
                r = self.run_qf("hook", "test", "x", "--execute")
                self.assertEqual(r.returncode, 0, r.stderr)
        opened.append(False)
        watcher.join()
        self.assertEqual(opened[0], False, "curl opened the FIFO")
        self.assertFalse(os.path.exists(out))
        self.assertEqual(self.server.taken(), [])

    def test_curl_argv(self):
        fake = os.path.join(self.work, "bin")
        os.makedirs(fake)
        log = os.path.join(self.work, "argv")
        with open(os.path.join(fake, "curl"), "w") as f:
            f.write(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\0" "$a"; done > {log}\ncat > /dev/null\n'
                    'printf "answer\\n204"\n')
        os.chmod(os.path.join(fake, "curl"), 0o755)
        self.add("s", "--webhook", "https://example.invalid/in")
        r = self.run_qf("hook", "test", "x", "--execute", env={"PATH": fake + os.pathsep + self.node.env["PATH"]})
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log) as f:
            argv = f.read().split("\0")[:-1]
        self.assertEqual(argv, ["-q", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                "@-", "-w", "\n%{http_code}", "--proto", "=http,https", "--url",
                                "https://example.invalid/in"])


class Intake(HookSuite):
    def history_texts(self):
        r = self.run_qf("history", "--no-sync", "--json")
        return [c["preview"] for c in json.loads(r.stdout)]

    def test_swallow_without_a_daemon(self):
        self.add("eat", "--prefix", "[AGY]", "--disposition", "swallow", "--exec", "cat > out")
        self.run_qf("copy", "kept")
        r = self.run_qf("copy", "[AGY] x")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.file("out"), b"[AGY] x")
        self.assertEqual(self.history_texts(), ["kept"])


class Watch(HookSuite):
    def start_watch(self, *args):
        """Starts `watch` and returns once it has listed the vault: it then
        connects to the IPC socket, here one this test listens on and drops,
        so the watch goes on polling alone."""
        path = os.path.join(self.work, "ready.sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen(1)
        listener.settimeout(60)
        e = dict(self.node.env, QUILLFERN_IPC_SOCKET=path)
        w = subprocess.Popen(self.node.argv("watch", *args), env=e, cwd=self.work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        conn, _ = listener.accept()
        conn.close()
        listener.close()
        os.unlink(path)
        return w

    def test_json_once_reports_only_new_clips(self):
        self.run_qf("copy", "old one")
        w = self.start_watch("--json", "--once")
        t0 = time.monotonic()
        self.run_qf("copy", "hi")
        out, err = w.communicate(timeout=30)
        print(f"  watch reported the copy {time.monotonic() - t0:.3f} s after the copy began", flush=True)
        self.assertEqual((w.returncode, err), (0, b""))
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 1, out)
        event = json.loads(lines[0])
        self.assertEqual(list(event), EVENT_KEYS)
        self.assertEqual((event["text"], event["origin"], event["disposition"]), ("hi", "vault", "keep"))
        self.assertIsInstance(event["timestamp_ms"], int)

    def test_strip_prefix_and_a_clip_that_is_only_the_prefix(self):
        w = self.start_watch("--prefix", "[P]", "--strip-prefix")
        for text in ("nope", "[p]  body", "[P]"):
            self.run_qf("copy", text)
        lines = [w.stdout.readline(), w.stdout.readline()]
        w.terminate()
        w.communicate(timeout=30)
        self.assertEqual(lines, [b"body\n", b"[P]\n"])

    def test_exec_gets_the_text_and_nothing_is_printed(self):
        w = self.start_watch("--exec", "cat >> f; echo >> f", "--json", "--once")
        self.run_qf("copy", "to the command")
        out, _ = w.communicate(timeout=30)
        self.assertEqual(out, b"")
        self.assertEqual(self.file("f"), b"to the command\n")

    def test_exec_runs_for_clips_of_any_size(self):
        # Linux refuses to start a program with one environment entry over
        # 128 KiB: the variable is cut to 65,536 bytes, standard input is whole.
        for size in (100_000, 131_000, 140_000, 1_000_000):
            with self.subTest(size=size):
                if self.file("got") is not None:
                    os.remove(os.path.join(self.work, "got"))
                w = self.start_watch("--exec", 'wc -c > got; printf %s "$QUILLFERN_STRIPPED_TEXT" | wc -c >> got',
                                     "--once")
                self.assertEqual(self.run_qf("copy", input="x" * size).returncode, 0)
                try:
                    out, err = w.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    w.kill()
                    out, err = w.communicate()
                self.assertEqual((w.returncode, out, err), (0, b"", b""))
                self.assertEqual(self.file("got"), f"{size}\n{min(size, 65536)}\n".encode())

    def test_swallow_removes_that_clip_only(self):
        self.run_qf("copy", "older")
        w = self.start_watch("--disposition", "swallow", "--prefix", "tmp:", "--once")
        self.run_qf("copy", "stays")
        self.run_qf("copy", "tmp: goes")
        out, _ = w.communicate(timeout=30)
        self.assertEqual(out, b"tmp: goes\n")
        self.assertEqual(Intake.history_texts(self), ["stays", "older"])

    def test_ends_quietly_when_its_output_is_gone(self):
        w = self.start_watch()
        self.run_qf("copy", "first")
        self.assertEqual(w.stdout.readline(), b"first\n")
        w.stdout.close()
        self.run_qf("copy", "second")
        self.assertEqual(w.wait(timeout=30), 0)
        self.assertEqual(w.stderr.read(), b"")
        w.stderr.close()

    def test_a_socket_of_another_user_is_not_listened_to(self):
        qfenv.ensure_user()
        sockdir = tempfile.mkdtemp(prefix="qf-foreign-")
        os.chmod(sockdir, 0o777)
        path = os.path.join(sockdir, "planted.sock")
        planted = json.dumps(dict(zip(EVENT_KEYS, ["planted", "default", "text/plain", "local", "keep", "",
                                                   "planted text", "planted text", 1])))
        server = ("import socket\n"
                  f"s=socket.socket(socket.AF_UNIX);s.bind({path!r});s.listen(4)\n"
                  "print('ready',flush=True)\n"
                  "while True:\n"
                  " c,_=s.accept()\n"
                  " print('served',flush=True)\n"
                  " try: c.sendall(b'{\"type\":\"WatchSubscribed\",\"payload\":{\"mesh\":\"default\",\"disposition\":\"keep\"}}\\n'"
                  f"+{planted!r}.encode()+b'\\n')\n"
                  " except OSError: pass\n")
        srv = subprocess.Popen(qfenv.as_user(["/usr/bin/python3", "-c", server]), stdout=subprocess.PIPE)
        try:
            self.assertEqual(srv.stdout.readline(), b"ready\n")
            e = dict(self.node.env, QUILLFERN_IPC_SOCKET=path)
            w = subprocess.Popen(self.node.argv("watch", "--json", "--once"), env=e, cwd=self.work,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Served once the watch connected, which it does after listing the vault.
            self.assertEqual(srv.stdout.readline(), b"served\n")
            self.run_qf("copy", "real clip")
            out, _ = w.communicate(timeout=30)
            event = json.loads(out)
            self.assertEqual((event["text"], event["origin"]), ("real clip", "vault"))
        finally:
            srv.kill()
            srv.wait()
            srv.stdout.close()
            subprocess.run(["rm", "-rf", sockdir])


if __name__ == "__main__":
    unittest.main(verbosity=2)
