// What a pull and a user hand the vault: a pulled payload (an envelope or
// raw sealed bytes) for a clip reference, a reference alone (position, id
// prefix, deleting form), and the key and keyring files as they lie on disk.
// None may crash; nothing is written outside the vault directory; a damaged
// key file is refused and left as it was, never replaced. Runs in a chroot
// over a small vault (see sandbox.hpp); the vault is restored after each input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qf::vault;

qf_fuzz::ChrootSandbox* sandbox;  // lives as long as the process
VaultPaths paths, key_paths;

// The mesh key is fixed so that seeds can carry envelopes that open.
Key32 fixed_key(uint8_t b) {
  Key32 k;
  k.bytes.fill(b);
  return k;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void commit(const std::string& id, const Key32& key, std::string_view plain) {
  ClipMetadata meta;
  meta.clip_id = id;
  meta.origin_node_id = "peer-1";
  meta.timestamp_ms = qf::now_ms();
  meta.mime_types = {"text/plain"};
  meta.payload_size_bytes = plain.size();
  meta.nonce = std::string(12, 'n');
  meta.ttl_seconds = 365LL * 86400;
  auto sealed = encrypt_chacha20_poly1305(key, plain, meta.nonce);
  if (!sealed || !commit_clip_to_vault(paths, meta, *sealed)) fail("fixture clip not stored");
}

void set_key_file(const VaultPaths& p, char b) {
  qf_fuzz::write_text(p.key_path, std::string(32, b));
  ::chmod(p.key_path.c_str(), 0600);
  evict_cached_vault_key(p.key_path);
}

void build_fixture() {
  fs::create_directories("/pristine");
  ::chmod("/pristine", 0700);
  auto p = prepare_vault_paths_at("/pristine", "fuzz");
  auto k = prepare_vault_paths_at("/pristine", "keys");
  if (!p || !k) fail("fixture vault not prepared");
  paths = *p;
  // A clip sealed before a rotation: stored while the old key was the
  // mesh's (the vault refuses a clip its current key does not open), then
  // the key replaced. The keyring that opens it again is an input (op 4).
  set_key_file(paths, 'O');
  commit("old-1", fixed_key('O'), "sealed under the old key");
  set_key_file(paths, 'K');
  commit("clip-a", fixed_key('K'), "hello");
  commit("12", fixed_key('K'), "an id that looks like a position");
  commit("remote-1", fixed_key('K'), kRemotePlaceholderMagic);
  for (const char* f : {"/pristine/vault-fuzz.keyring", "/pristine/vault-keys.key"}) fs::remove(f);
  paths = *prepare_vault_paths_at("/vault", "fuzz");
  key_paths = *prepare_vault_paths_at("/vault", "keys");
}

void restore_vault() {
  fs::remove_all("/vault");
  fs::copy("/pristine", "/vault", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  evict_cached_vault_key(paths.key_path);
  evict_cached_vault_key(key_paths.key_path);
}

std::string read_all(const fs::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void run_op(int op, std::string_view in) {
  switch (op) {
    case 0: (void)open_pull_envelope(paths, in); break;
    case 1: {
      // "<reference>\n<received bytes>"
      const size_t nl = in.find('\n');
      if (nl == std::string_view::npos) return;
      auto stored = store_pulled_payload(paths, in.substr(0, nl), in.substr(nl + 1));
      if (stored) {
        // What was stored must open again as the clip's payload.
        auto back = load_clip_payload(paths, in.substr(0, nl));
        if (!back || !*back || (*back)->payload != *stored) fail("stored pull does not read back");
      }
      break;
    }
    case 2: {
      const std::vector<StoredClipEntry> list{{"clip-a", "", 3, {}, 0, false, 0, {}},
                                              {"12", "", 2, {}, 0, true, 0, {}},
                                              {"clip-b", "", 1, {}, 0, false, 0, {}}};
      if (auto i = find_ref_in_list(list, in); i && *i >= list.size()) fail("reference past the list");
      if (auto i = delete_ref_in_list(list, in); i && *i >= list.size()) fail("reference past the list");
      (void)resolve_clip_ref(paths, in);
      (void)load_clip_payload(paths, in);
      (void)delete_vault_clip(paths, in);
      break;
    }
    case 3: {
      qf_fuzz::write_text(key_paths.key_path, std::string(in));
      auto key = load_or_create_vault_key(key_paths);
      if (in.size() != 32 && key) fail("damaged key accepted");
      if (read_all(key_paths.key_path) != in) fail("key file changed");
      if (key && key->view() != in) fail("key differs from its file");
      break;
    }
    case 4: {
      qf_fuzz::write_text(keyring_path(paths), std::string(in));
      if (read_keyring_keys(paths).size() > 16) fail("keyring longer than its cap");
      StoredClipEntry old{"old-1", "", 0, {}, 0, false, 0, std::string(12, 'n')};
      bool holds_old_key = false;
      for (const auto& k : read_keyring_keys(paths)) holds_old_key |= k.equals(fixed_key('O'));
      auto opened = decrypt_clip_blob(paths, old);
      if (holds_old_key && !(opened && *opened && as_view(**opened) == "sealed under the old key"))
        fail("a clip sealed before the rotation does not open with its key in the keyring");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sandbox = new qf_fuzz::ChrootSandbox(build_fixture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  sandbox->run([&] {
    restore_vault();
    const auto before = qf_fuzz::snapshot("/vault");
    run_op(data[0] % 5, in);
    if (auto after = qf_fuzz::snapshot("/vault"); after != before)
      qf_fuzz::report_change(before, after, "written outside the vault");
  });
  return 0;
}
