/*
 * Gives the BLE tests a configuration directory of their own and the means to fill it. The fixture
 * points the environment at a temporary directory, prepares mesh vaults and keys on demand, and
 * commits sealed clips into them. It also seals arbitrary plaintext as a frame under the same
 * keys, so decoding can be tested apart from the program's own frame writer. Binary frames pass to
 * and from the python peer as hex text.
 */
#pragma once
// A private configuration directory with clips put straight into mesh
// vaults, frames sealed by hand, and the independent python peer.

#include <sodium.h>
#include <stdlib.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/config/pairing_state.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "unit/config/test_util.hpp"

namespace qf::bluetooth::testing {

namespace fs = std::filesystem;

// The loop variable is unsigned so that a byte such as 0xff prints as "ff" and not as a negative
// number.
inline std::string hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}
// Reads two digits at a time and drops an odd last character, so "6869" followed by a newline
// gives "hi". A pair that does not start like a hex number makes stoi throw.
inline std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string peer_script() { return std::string(QF_SOURCE_DIR) + "/tests/unit/bluetooth/ble_peer.py"; }

// Failures are recorded without ending the test: a peer that could not be run gives an empty
// result, one that exited with an error still gives its output.
inline ProcessResult run_peer(std::vector<std::string> args, std::string input = {}) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/python3", peer_script()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_mode = StreamMode::kPipe;
  spec.input = std::move(input);
  spec.timeout = std::chrono::seconds(20);
  auto r = run_process(spec);
  EXPECT_TRUE(r.ok());
  if (!r) return {};
  EXPECT_TRUE(r->success()) << r->err;
  return *r;
}

class BleTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUILLFERN_CONFIG_DIR", dir.path.c_str(), 1); }
  fs::path vault_dir() const { return dir.path / "vault"; }
  vault::VaultPaths mesh(std::string_view name = "default") {
    auto p = vault::prepare_vault_paths_at(vault_dir(), name);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : vault::VaultPaths{};
  }
  // Creates the key on first use, so a test that needs the key file on disk must have called this,
  // put or seal_frame before.
  vault::Key32 key(std::string_view name = "default") { return *vault::load_or_create_vault_key(mesh(name)); }

  // A clip committed as a peer's would be; `size` overrides the recorded size.
  void put(std::string_view m, const std::string& id, int64_t ts, std::string_view payload,
           std::optional<uint64_t> size = std::nullopt, std::vector<std::string> mimes = {"text/plain"}) {
    auto paths = mesh(m);
    vault::ClipMetadata meta;
    meta.clip_id = id;
    meta.origin_node_id = "node-z";
    meta.timestamp_ms = ts;
    meta.mime_types = std::move(mimes);
    meta.payload_size_bytes = size.value_or(payload.size());
    // The same nonce goes into the metadata and the seal below; with two different ones the stored
    // clip could not be opened.
    meta.nonce = vault::generate_aead_nonce();
    // A placeholder goes as peers send one: under its own key.
    auto sealed = payload == vault::kRemotePlaceholderMagic && vault::is_placeholder_size(24, meta.payload_size_bytes)
                      ? vault::seal_remote_placeholder(key(m), meta.nonce)
                      : vault::encrypt_chacha20_poly1305(key(m), payload, meta.nonce);
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(sealed.ok());
    auto st = vault::commit_clip_to_vault(paths, meta, *sealed);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  // A frame around any plaintext, sealed under a mesh's key.
  std::string seal_frame(std::string_view plaintext, std::string_view m = "default") {
    // The layout is 4 bytes of magic, the 6-byte mesh tag, the nonce, then the ciphertext with its
    // authentication tag. The plaintext is not checked, so malformed envelopes can be sealed as
    // well.
    const std::string nonce = vault::generate_aead_nonce();
    auto sealed = vault::encrypt_chacha20_poly1305(key(m), plaintext, nonce);
    const Tag6 tag = mesh_tag(m);
    return "QFBF" + std::string(tag.begin(), tag.end()) + nonce + *sealed;
  }

  qf::testing::TempDir dir;
};

}  // namespace qf::bluetooth::testing
