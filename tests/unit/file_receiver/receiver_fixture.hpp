#pragma once
// A private configuration and runtime directory per test, the vault of the
// default mesh holding one clip from another device, and the runtime.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "fake_origin.hpp"

namespace qf::file_receiver::testing {

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The fingerprint pairing pinned for the origin (the in-memory origin
// checks no certificate; it records the pins it was asked with).
inline const std::string kOriginFingerprint = "sha256:" + std::string(64, 'a');
inline tls::PeerPin origin_pin() { return {"desk-ann-fern", kOriginFingerprint}; }

class ReceiverTest : public ::testing::Test {
 protected:
  static constexpr const char* kClip = "6f1c2a4e-0d3b-4c55-9e21-7a8b9c0d1e2f";
  void SetUp() override {
    char tmpl[] = "/tmp/qf-receiver-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("QUILLFERN_CONFIG_DIR", (root / "config").c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
    auto p = vault::prepare_vault_paths("default");
    ASSERT_TRUE(p.ok());
    vault = *p;
    origin.vault = vault;
    runtime = std::move(rt::Runtime::build()).value();
  }
  void TearDown() override {
    runtime.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The clip as this device holds it: `payload` sealed, from another device.
  void hold_clip(std::string_view payload, std::vector<std::string> mimes = {"application/x-quillfern-files"}) {
    auto key = vault::load_or_create_vault_key(vault);
    ASSERT_TRUE(key.ok());
    vault::ClipMetadata m;
    m.clip_id = kClip;
    m.origin_node_id = "desk-ann-fern";
    m.timestamp_ms = 1000;
    m.mime_types = std::move(mimes);
    m.payload_size_bytes = payload.size();
    m.nonce = vault::generate_aead_nonce();
    ASSERT_TRUE(vault::commit_clip_to_vault(vault, m, *vault::encrypt_chacha20_poly1305(*key, payload, m.nonce)).ok());
  }
  std::string stored_payload() {
    auto loaded = vault::load_clip_payload(vault, std::string_view(kClip));
    if (!loaded || !*loaded) return "<none>";
    return std::string(vault::as_view((*loaded)->payload));
  }
  fs::path clip_dir() { return *transfer_file_path(kClip); }
  TransferResult receive(Recorder& rec) {
    Endpoint at{"10.77.0.2", 7301};
    return runtime->block_on(receive_file_transfer(kClip, origin_pin(), at, "default", vault, rec.seams(origin)));
  }

  fs::path root;
  vault::VaultPaths vault;
  FakeOrigin origin;
  std::unique_ptr<rt::Runtime> runtime;
};

}  // namespace qf::file_receiver::testing
