#!/usr/bin/python3
"""A stand-in for the quillfern executable: logs every run and answers from
canned responses.

$QF_STUB_DIR/log gets one JSON line per run: {"argv": [...], "env": {...}}
with the QUILLFERN_* variables of the run. $QF_STUB_DIR/responses.json maps
a command key to {"stdout": text, "stderr": text, "rc": n, "sleep": secs};
the key is the subcommand ("history", "status", "pair", "mesh list",
"history clear", ...), with " --offset" or " --new-pin" appended when the
run has that option, and falls back to the bare subcommand. A missing entry
answers with status 0 and no output ("[]" for history)."""
import json
import os
import sys
import time

args = sys.argv[1:]
stub_dir = os.environ["QF_STUB_DIR"]
env = {k: v for k, v in os.environ.items() if k.startswith("QUILLFERN_")}
with open(os.path.join(stub_dir, "log"), "a") as f:
    f.write(json.dumps({"argv": args, "env": env}) + "\n")

cmd = list(args)
if cmd[:1] == ["--mesh"]:
    cmd = cmd[2:]
key = cmd[0] if cmd else ""
if key in ("mesh", "history") and len(cmd) > 1 and not cmd[1].startswith("-"):
    key += " " + cmd[1]
keys = []
for opt in ("--offset", "--new-pin"):
    if opt in cmd:
        keys.append(f"{key} {opt}")
keys += [key, key.split(" ")[0]]
try:
    with open(os.path.join(stub_dir, "responses.json")) as f:
        responses = json.load(f)
except FileNotFoundError:
    responses = {}
answer = next((responses[k] for k in keys if k in responses), None)
if answer is None:
    answer = {"stdout": "[]\n" if key == "history" and "--json" in cmd else ""}
time.sleep(answer.get("sleep", 0))
sys.stdout.write(answer.get("stdout", ""))
sys.stderr.write(answer.get("stderr", ""))
sys.exit(answer.get("rc", 0))
