#pragma once
// Two nodes whose "default" meshes share one key, clips put straight into
// their vaults, and a fake tool on PATH that logs its argv.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>

#include "core/vault/references.hpp"
#include "daemon/bluetooth/frame.hpp"
#include "unit/bluetooth/ble_fixture.hpp"

namespace qf::bluetooth::testing {

inline vault::VaultPaths vault_of(const fs::path& config_dir, std::string_view m = "default") {
  return *vault::prepare_vault_paths_at(config_dir / "vault", m);
}

inline void put_clip(const fs::path& config_dir, const std::string& id, int64_t ts, std::string_view payload) {
  auto paths = vault_of(config_dir);
  vault::ClipMetadata meta;
  meta.clip_id = id;
  meta.origin_node_id = "node-z";
  meta.timestamp_ms = ts;
  meta.mime_types = {"text/plain"};
  meta.payload_size_bytes = payload.size();
  meta.nonce = vault::generate_aead_nonce();
  auto sealed = vault::encrypt_chacha20_poly1305(*vault::load_or_create_vault_key(paths), payload, meta.nonce);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(vault::commit_clip_to_vault(paths, meta, *sealed).ok());
}

inline bool holds(const fs::path& config_dir, const std::string& id) {
  auto c = vault::find_vault_clip(vault_of(config_dir), id);
  return c.ok() && c->has_value();
}

// Node A is the fixture's directory; node B gets A's key for "default".
class TwoNodes : public BleTest {
 protected:
  void SetUp() override {
    BleTest::SetUp();
    key();
    vault_of(b.path);
    fs::copy_file(vault_dir() / "vault-default.key", b.path / "vault" / "vault-default.key",
                  fs::copy_options::overwrite_existing);
  }
  const fs::path& a() const { return dir.path; }

  qf::testing::TempDir b;
};

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

inline std::string record(std::string_view frame) {
  const uint32_t n = static_cast<uint32_t>(frame.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         std::string(frame);
}

inline std::string terminator() { return std::string(4, '\0'); }

// A script on a fresh PATH entry: logs "argv..." lines to `<dir>/<name>.log`
// and runs `body`.
inline void fake_tool(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> '" << (dir / (name + ".log")).string() << "'\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  const std::string path = dir.string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace qf::bluetooth::testing
