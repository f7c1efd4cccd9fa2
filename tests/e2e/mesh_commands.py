"""mesh list, create, switch, rename, status, delete and join as a user
types them, with names from links checked before anything is made."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import Node  # noqa: E402

NIL = "00000000-0000-0000-0000-000000000000"


def main():
    node = Node("mesh")
    try:
        r = node.run("mesh", "create", "Work")
        assert r.returncode == 0, r.stderr
        m = re.fullmatch(r"✓ Created mesh network 'work' \(ID: ([0-9a-f-]{36})\)\.\n", r.stderr.decode())
        assert m, r.stderr
        work_id = m.group(1)

        r = node.run("mesh", "list")
        assert r.stdout.decode() == ("Configured QuillFern Networks:\n"
                                     f"  * default          [{NIL}]  (active)\n"
                                     f"    work             [{work_id}] \n"), r.stdout

        r = node.run("mesh", "create", "WORK")
        assert r.returncode == 1 and r.stderr.decode().startswith("Error: Mesh 'work' already exists"), r.stderr

        r = node.run("mesh", "delete", "default")
        assert r.returncode == 1 and b"Error: Cannot delete the 'default' mesh" in r.stderr, r.stderr

        r = node.run("mesh", "switch", "WORK")
        assert r.returncode == 0 and r.stderr == "✓ Switched active mesh network to 'WORK'.\n".encode(), r.stderr

        r = node.run("mesh", "list", "-j")
        items = json.loads(r.stdout)
        assert [list(o) for o in items] == [["created_at_ms", "is_active", "mesh_id", "name"]] * 2
        assert [o["is_active"] for o in items] == [False, True]

        r = node.run("copy", "kept across the rename")
        assert r.returncode == 0, r.stderr
        vault = node.path("vault")
        with open(os.path.join(vault, "vault-work.keyring"), "wb") as f:
            f.write(b"ring")
        r = node.run("mesh", "rename", "work", "home")
        assert r.returncode == 0, r.stderr
        assert r.stderr.decode() == f"✓ Renamed mesh network 'work' to 'home' (ID: {work_id}). Active mesh is 'home'.\n"
        for name in ("vault-home.key", "vault-home.keyring", "index-home.json"):
            assert os.path.exists(os.path.join(vault, name)), name
        assert not os.path.exists(os.path.join(vault, "vault-work.keyring"))
        assert os.path.exists(node.path("peers-home.json"))
        # The renamed key still opens the mesh's clips.
        r = node.run("paste")
        assert r.returncode == 0 and r.stdout == b"kept across the rename\n", (r.stdout, r.stderr)

        r = node.run("mesh", "status", "-j")
        assert r.returncode == 0, r.stderr
        st = json.loads(r.stdout)
        assert list(st) == ["is_active", "local_peer_id", "mesh_id", "mesh_name", "peer_count", "peers",
                            "vault_clips"], st
        assert st["mesh_name"] == "home" and st["mesh_id"] == work_id and st["is_active"] is True

        # A link's mesh name is checked before anything is created.
        before = sorted(os.listdir(node.config_dir))
        r = node.run("quillfern://x?mesh=../../etc")
        assert r.returncode == 1, r.stderr
        assert sorted(os.listdir(node.config_dir)) == before
        assert json.load(open(node.path("meshes.json")))["active_mesh"] == "home"

        r = node.run("quillfern://host?mesh=office&x=1")
        assert r.returncode == 0, r.stderr
        assert r.stderr.decode() == "✓ Joined mesh network 'office'. Switched active mesh to 'office'.\n"

        r = node.run("mesh", "delete", "office")
        assert r.returncode == 0
        assert r.stderr.decode() == "✓ Deleted mesh network 'office'. Active mesh is 'default'.\n", r.stderr
    finally:
        node.cleanup()
    print("ok")


if __name__ == "__main__":
    main()
