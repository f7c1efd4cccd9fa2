// A large clip's road between two nodes of one mesh, both served in this
// process: its placeholder from the origin's SyncClips, stored by the
// receiving round, relayed by the receiver's own SyncClips, then replaced by
// the blob the origin's PullPayload sends. The placeholder and that blob
// must never be sealed under one key and nonce.
#include <fstream>

#include <fmt/format.h>

#include "core/vault/placeholder.hpp"
#include "core/vault/references.hpp"
#include "daemon/server/handlers.hpp"
#include "unit/sync/memory_peer.hpp"

namespace qf::sync::testing {
namespace {

class PlaceholderTrip : public RoundTest {
 protected:
  void SetUp() override {
    RoundTest::SetUp();
    origin_config = root / "origin";
    fs::create_directories(origin_config);
    // Each node trusts those that call it, by the certificate pinned for
    // the id their calls name.
    trust(origin_config, {"node-here"});
    trust(config, {"node-here", "node-third"});
    as_node(origin_config, [&] {
      auto p = vault::prepare_vault_paths("default");
      ASSERT_TRUE(p.ok());
      origin_paths = *p;
      // One mesh: the origin holds this node's key.
      std::ofstream(origin_paths.key_path, std::ios::binary) << key->view();
      vault::evict_cached_vault_key(origin_paths.key_path);
    });
  }

  static void trust(const fs::path& dir, const std::vector<std::string>& ids) {
    std::string peers;
    for (size_t i = 0; i < ids.size(); ++i)
      peers += fmt::format(R"({}"{}":{{"peer_id":"{}","host":"10.0.0.{}","port":5288,"cert_fingerprint":"{}",)"
                           R"("is_trusted":true,"paired_at_ms":1700000000000,"platform":"linux-x64",)"
                           R"("version":"0.13.0","verified_host":"10.0.0.{}"}})",
                           i ? "," : "", ids[i], ids[i], 20 + i, pin_of(ids[i]), 20 + i);
    std::ofstream(dir / "peers-default.json") << R"({"peers":{)" << peers << R"(},"revoked":[]})";
  }

  // The certificate each caller's connection proved (a made-up one per id).
  static std::string pin_of(const std::string& id) { return "sha256:" + std::string(64, id == "node-here" ? 'a' : 'c'); }
  static tls::VerifiedCaller caller_of(const std::string& id) { return tls::VerifiedCaller{id, pin_of(id), false}; }

  // Runs `f` as the node whose configuration is `dir`.
  void as_node(const fs::path& dir, const std::function<void()>& f) {
    ::setenv("QUILLFERN_CONFIG_DIR", dir.c_str(), 1);
    f();
    ::setenv("QUILLFERN_CONFIG_DIR", config.c_str(), 1);
  }

  std::vector<rpc::ClipAnnouncement> sync_clips_as(const std::string& caller) {
    rpc::RpcRequest<rpc::SyncRequest> req;
    req.message.mesh = "default";
    req.metadata = {{"x-quillfern-node-id", caller}, {"x-quillfern-platform", "linux-x64"},
                    {"x-quillfern-force-sync", "1"}};
    req.caller = caller_of(caller);
    auto r = server::handle_sync_clips(state, req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.status().message);
    return r.ok() ? r.message().clips : std::vector<rpc::ClipAnnouncement>{};
  }

  // A plain pull: the joined chunks, or the status it was refused with.
  using Pulled = std::variant<std::string, rpc::StatusCode>;
  Pulled pull(const std::string& clip_id) {
    rpc::RpcRequest<rpc::PayloadRequest> req;
    req.message.clip_id = clip_id;
    req.caller = caller_of("node-here");
    auto r = server::handle_pull_payload(state, req);
    if (!r.ok()) return r.status().code;
    rpc::PayloadStream s = std::move(r.message());
    auto all = [](rpc::PayloadStream* s) -> rt::Task<std::string> {
      std::string joined;
      while (auto item = co_await s->next()) joined += std::get<rpc::PayloadChunk>(*item).chunk_ciphertext;
      co_return joined;
    };
    return run(all(&s));
  }

  static std::string sealed_of(const rpc::ClipAnnouncement& a) { return a.preview_ciphertext + a.auth_tag; }

  fs::path origin_config;
  vault::VaultPaths origin_paths;
  server::MeshServiceState state;
};

TEST_F(PlaceholderTrip, SyncClipsRoundAndPullNeverShareAKeyAndNonce) {
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(70000, 'p');
  std::string id, nonce, blob;
  std::vector<rpc::ClipAnnouncement> answer;
  as_node(origin_config, [&] {
    auto stored = vault::store_clip_in_vault(origin_paths, png, "image/png", false, std::nullopt, {});
    ASSERT_TRUE(stored.ok());
    id = stored->clip_id;
    nonce = stored->nonce;
    blob = **vault::read_clip_blob_file(origin_paths.blobs_dir, id);
    answer = sync_clips_as("node-here");
  });
  ASSERT_EQ(answer.size(), 1u);
  const std::string placeholder = sealed_of(answer[0]);
  ASSERT_EQ(placeholder.size(), 24u);
  ASSERT_EQ(answer[0].metadata->nonce, nonce);
  // Under one key and nonce the ciphertexts would XOR to the plaintexts
  // XORed; and the placeholder would open as the blob does.
  std::string ct_xor, pt_xor;
  for (size_t i = 0; i < 8; ++i) {
    ct_xor += static_cast<char>(placeholder[i] ^ blob[i]);
    pt_xor += static_cast<char>(vault::kRemotePlaceholderMagic[i] ^ png[i]);
  }
  EXPECT_NE(ct_xor, pt_xor);
  EXPECT_FALSE(vault::decrypt_chacha20_poly1305(*key, placeholder, nonce).ok());

  // The round stores what SyncClips sent as it came, and refuses the form an
  // earlier build sent (under the mesh key with the blob's nonce).
  rpc::ClipAnnouncement early = answer[0];
  early.metadata->clip_id = "sent-by-an-earlier-build";
  early.metadata->mime_types = {"image/png"};
  const std::string early_sealed = vault::encrypt_chacha20_poly1305(*key, "QFREMOT1", nonce).value();
  early.preview_ciphertext = early_sealed.substr(0, 8);
  early.auth_tag = early_sealed.substr(8);
  snapshot();
  run(merge_announced_clips(round, peer, {answer[0], early}));
  EXPECT_EQ(peer.count("Pull"), 0u);
  EXPECT_EQ(vault::clip_blob_size(paths.blobs_dir, id), 24u);
  EXPECT_EQ(**vault::read_clip_blob_file(paths.blobs_dir, id), placeholder);
  auto held = vault::find_vault_clip(paths, id);
  ASSERT_TRUE(held.ok() && *held);
  const vault::StoredClipEntry entry = **held;
  EXPECT_EQ(entry.nonce, nonce);
  EXPECT_EQ(vault::as_view(**vault::decrypt_clip_blob(paths, entry)), "QFREMOT1");
  EXPECT_FALSE(vault::find_vault_clip(paths, "sent-by-an-earlier-build")->has_value());

  // Held here as a placeholder: a pull of it finds nothing to send, and this
  // node's SyncClips passes the placeholder on made afresh, even over one an
  // earlier build stored under the mesh key.
  EXPECT_EQ(pull(id), Pulled(rpc::StatusCode::NotFound));
  std::ofstream(paths.blobs_dir / (id + ".bin"), std::ios::binary | std::ios::trunc) << early_sealed;
  EXPECT_EQ(vault::as_view(**vault::decrypt_clip_blob(paths, entry)), "QFREMOT1");
  EXPECT_EQ(pull(id), Pulled(rpc::StatusCode::NotFound));
  auto relayed = sync_clips_as("node-third");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(sealed_of(relayed[0]), placeholder);

  // The origin's pull sends the blob under the mesh key and the same nonce;
  // it takes the placeholder's place.
  std::string envelope;
  as_node(origin_config, [&] {
    Pulled got = pull(id);
    if (auto* bytes = std::get_if<std::string>(&got)) envelope = *bytes;
  });
  EXPECT_EQ(envelope, "QFPULL01" + nonce + blob);
  auto pulled = vault::store_pulled_payload(paths, id, envelope);
  ASSERT_TRUE(pulled.ok()) << pulled.error().message;
  EXPECT_EQ(vault::as_view(*pulled), png);
  EXPECT_EQ(vault::as_view(**vault::decrypt_clip_blob(paths, **vault::find_vault_clip(paths, id))), png);
}

}  // namespace
}  // namespace qf::sync::testing
