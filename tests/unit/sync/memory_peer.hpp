/*
 * Lets a sync round run without a network. MemoryPeer takes the place of the link to the other
 * node: it logs a call first and then answers from the flags and maps a test has filled, so
 * refused calls are on record too. RoundTest prepares an isolated vault, its key and a Round, and
 * installs seams that write what delivery does to a shared DeliveryLog. A test scripts the peer,
 * stores clips, passes run_round to run() and then reads the records. Deliveries can finish after
 * the round has returned, so their log is locked and is polled with eventually().
 */
#pragma once
// An in-memory peer for the round's steps: scripted answers, every request
// recorded in order. Plus a private node with the default mesh's vault.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/isolated_node.hpp"
#include "core/base/random.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "daemon/sync/round_delivery.hpp"
#include "daemon/sync/round_steps.hpp"

namespace qf::sync::testing {

namespace fs = std::filesystem;

struct MemoryPeer : PeerLink {
  bool opens = true;
  // When set, sync_clips answers with this status and `response` is not used.
  std::optional<rpc::RpcStatus> sync_status;
  rpc::SyncResponse response;
  rpc::Metadata response_md;
  // Per clip id: a status before any chunk, or the stream's items.
  std::map<std::string, rpc::RpcStatus> pull_refusals;
  // An id without an entry gives a stream that ends on its first read.
  std::map<std::string, std::vector<rpc::PayloadStreamItem>> streams;
  // The announcement is recorded all the same; the caller just gets false back.
  bool refuse_announce = false;
  std::map<std::string, std::string> http_bodies;  // GET path -> 200 body
  bool refuse_post = false;

  std::vector<std::string> log;  // "SyncClips", "Pull <id>", "Announce <id>", "Revoke <id>", "GET <path>", ...
  std::vector<rpc::Metadata> sync_md;
  std::vector<rpc::ClipAnnouncement> announcements;
  std::vector<rpc::Metadata> announce_md;
  std::vector<rpc::ClipRevocation> revocations;
  std::vector<rpc::Metadata> pull_md, revoke_md;
  std::vector<std::string> posted;
  std::map<std::string, size_t> stream_reads;  // items handed out per pulled id

  rt::Task<bool> open() override { co_return opens; }
  rt::Task<rpc::CallResult<rpc::SyncResponse>> sync_clips(rpc::SyncRequest request, rpc::Metadata md) override {
    log.push_back("SyncClips " + request.mesh);
    sync_md.push_back(md);
    if (sync_status) co_return rpc::CallResult<rpc::SyncResponse>(*sync_status);
    co_return rpc::CallResult<rpc::SyncResponse>(rpc::RpcResponse<rpc::SyncResponse>{response, response_md});
  }
  rt::Task<PullStart> pull_payload(rpc::PayloadRequest request, rpc::Metadata md) override {
    log.push_back("Pull " + request.clip_id);
    pull_md.push_back(std::move(md));
    PullStart s;
    // A refused pull returns before `next` is set, so the caller has to look at the status first.
    if (auto it = pull_refusals.find(request.clip_id); it != pull_refusals.end()) {
      s.status = it->second;
      co_return s;
    }
    auto items = streams[request.clip_id];
    std::string id = request.clip_id;
    // The read position lives on the heap because the lambda below is not mutable, and copies of
    // it then go on from the same place.
    auto at = std::make_shared<size_t>(0);
    // The coroutine reads its captures from the lambda object, so `next` has to stay alive until
    // the task it returned has finished.
    s.next = [this, items, at, id](PullTake take) -> rt::Task<std::optional<rpc::PayloadStreamItem>> {
      if (*at >= items.size()) co_return std::nullopt;
      ++stream_reads[id];
      rpc::PayloadStreamItem item = items[(*at)++];
      // Chunk bytes reach the caller through `take` alone; the item handed back has its ciphertext
      // emptied. Code that reads the bytes from the returned item finds none.
      if (auto* chunk = std::get_if<rpc::PayloadChunk>(&item)) {
        take(*chunk, chunk->chunk_ciphertext);
        chunk->chunk_ciphertext.clear();
      }
      co_return item;
    };
    co_return s;
  }
  rt::Task<bool> announce_clip(rpc::ClipAnnouncement a, rpc::Metadata md) override {
    log.push_back("Announce " + a.metadata->clip_id);
    announcements.push_back(a);
    announce_md.push_back(md);
    co_return !refuse_announce;
  }
  rt::Task<void> revoke_clip(rpc::ClipRevocation r, rpc::Metadata md) override {
    log.push_back("Revoke " + r.clip_id);
    revocations.push_back(r);
    revoke_md.push_back(std::move(md));
    co_return;
  }
  // The path must match its key exactly, query included. A cap of 0 means no limit, and a body of
  // exactly the cap still passes.
  rt::Task<std::optional<std::string>> http_get(std::string path, uint64_t timeout_ms, size_t answer_cap) override {
    log.push_back("GET " + path);
    last_get_timeout = timeout_ms;
    // As the real reader: an answer past the cap gives nothing.
    if (auto it = http_bodies.find(path); it != http_bodies.end() && (answer_cap == 0 || it->second.size() <= answer_cap))
      co_return it->second;
    co_return std::nullopt;
  }
  rt::Task<std::optional<std::string>> http_post_json(std::string path, std::string body) override {
    log.push_back("POST " + path);
    posted.push_back(body);
    if (refuse_post) co_return std::nullopt;
    co_return std::string();
  }
  rt::Task<bool> http_delete(std::string path) override {
    log.push_back("DELETE " + path);
    co_return true;
  }
  uint64_t last_get_timeout = 0;

  // Counts by prefix, so "GET /api/blob/" covers the fetches of all ids and "POST" covers every
  // posted path.
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : log) n += l.starts_with(prefix);
    return n;
  }
};

inline rpc::PayloadStreamItem chunk(std::string bytes, uint64_t index, uint64_t total) {
  rpc::PayloadChunk c;
  c.chunk_index = index;
  c.total_chunks = total;
  c.chunk_ciphertext = std::move(bytes);
  return c;
}

// What delivery did, recorded by the seams.
struct DeliveryLog {
  std::mutex mu;
  std::vector<std::string> intake, delivered, relayed;
  // The member pointer picks the list, as in size(&DeliveryLog::relayed). The lock is needed
  // because deliveries may still be appending.
  size_t size(std::vector<std::string> DeliveryLog::*v) {
    std::lock_guard l(mu);
    return (this->*v).size();
  }
};

class RoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the vault is prepared: prepare_vault_paths gets only a mesh name, so where it
    // puts the files depends on the environment set here.
    root = testing_support::isolate_node_environment("qf-round-test");
    ASSERT_FALSE(root.empty());
    config = root / "config";
    fs::create_directories(config);
    auto p = vault::prepare_vault_paths("default");
    ASSERT_TRUE(p.ok()) << p.error().message;
    paths = *p;
    auto k = vault::load_or_create_vault_key(paths);
    ASSERT_TRUE(k.ok());
    key.emplace(std::move(k).value());
    round.vault = paths;
    round.host = "10.0.0.2";
    round.port = 7301;
    round.mesh = "default";
    round.node_id = "node-here";
    round.budget_ms = 3000;
    round.env.config_dir = config;
    round.env.local_ip = "10.0.0.1";
    round.env.advertised_port = 5288;
    round.short_round = false;
    round.request_timeout = std::chrono::milliseconds(12000);
    // The seams hold the log by shared pointer, so it lasts as long as they do. The intake seam
    // also holds `this` to read `swallow` at the time of the call, which is why TearDown waits for
    // deliveries.
    auto log = deliveries;
    RoundDeliverySeams seams;
    seams.intake = [log, this](vault::StoredClipEntry e, std::string, std::string origin) -> rt::Task<HookDisposition> {
      std::lock_guard l(log->mu);
      log->intake.push_back(e.clip_id + " " + origin);
      co_return swallow ? HookDisposition::kSwallow : HookDisposition::kKeep;
    };
    seams.deliver = [log](const vault::StoredClipEntry& e, const std::string&, const std::string& source) {
      std::lock_guard l(log->mu);
      log->delivered.push_back(e.clip_id + " from " + source);
    };
    seams.relay = [log](vault::StoredClipEntry e, std::string, std::string host) -> rt::Task<void> {
      std::lock_guard l(log->mu);
      log->relayed.push_back(e.clip_id + " not to " + host);
      co_return;
    };
    set_round_delivery_seams(seams);
  }
  void TearDown() override {
    // Detached deliveries hold this fixture's seams: let them end first.
    eventually([] { return round_deliveries_in_flight() == 0; });
    set_round_delivery_seams({});
    // The runtime goes before the directory is removed, so none of its tasks can touch the files
    // meanwhile.
    runtime.reset();
    fs::remove_all(root);
  }

  // A clip sealed under the mesh key, as a peer announces it inline.
  rpc::ClipAnnouncement sealed_clip(const std::string& id, const std::string& plain, int64_t ts,
                                    std::string mime = "text/plain") {
    std::string nonce = vault::generate_aead_nonce();
    std::string sealed = vault::encrypt_chacha20_poly1305(*key, plain, nonce).value();
    rpc::ClipMetadata m;
    m.clip_id = id;
    m.origin_node_id = "peer-there";
    m.timestamp_ms = ts;
    m.mime_types = {mime};
    m.payload_size_bytes = static_cast<int64_t>(plain.size());
    m.nonce = nonce;
    rpc::ClipAnnouncement a;
    a.metadata = m;
    // The sealed bytes are the ciphertext followed by a 16-byte tag, and an announcement carries
    // the two apart. A 5-byte text seals to 21 bytes: 5 go here and 16 into auth_tag.
    a.preview_ciphertext = sealed.substr(0, sealed.size() - 16);
    a.auth_tag = sealed.substr(sealed.size() - 16);
    return a;
  }

  // Stores a local clip with the given blob size (sealed bytes of that size).
  vault::StoredClipEntry local_clip(const std::string& id, int64_t ts, size_t blob_size,
                                    std::string mime = "text/plain", uint64_t payload_size = 0) {
    std::string nonce = vault::generate_aead_nonce();
    // The tag adds 16 bytes, so a blob of 40 needs 24 bytes of text. A size below 16 cannot be
    // met: the text is empty and the blob is 16 bytes.
    std::string plain(blob_size >= 16 ? blob_size - 16 : 0, 'p');
    // A placeholder of a payload elsewhere, sealed as peers send one.
    const bool placeholder = vault::is_placeholder_size(blob_size, payload_size);
    if (placeholder) plain = vault::kRemotePlaceholderMagic;
    std::string sealed = placeholder ? vault::seal_remote_placeholder(*key, nonce).value()
                                     : vault::encrypt_chacha20_poly1305(*key, plain, nonce).value();
    vault::ClipMetadata m;
    m.clip_id = id;
    m.origin_node_id = "node-here";
    m.timestamp_ms = ts;
    m.mime_types = {mime};
    m.payload_size_bytes = payload_size ? payload_size : plain.size();
    m.nonce = nonce;
    // An ASSERT would not compile here, as it returns void from a function that has to return an
    // entry.
    EXPECT_TRUE(vault::commit_clip_to_vault(paths, m, sealed).ok()) << id;
    return vault::find_vault_clip(paths, id).value().value();
  }

  // Call it after storing the clips the round should find in its index.
  void snapshot() { round.snapshot = vault::load_vault_index_shared(paths).value(); }

  template <class T>
  T run(rt::Task<T> t) {
    return runtime->block_on(std::move(t));
  }

  // Polls `pred` for up to 10 s.
  static bool eventually(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the deadline, for a condition that came true during the last sleep.
    return pred();
  }

  fs::path root, config;
  vault::VaultPaths paths;
  std::optional<vault::Key32> key;
  Round round;
  MemoryPeer peer;
  bool swallow = false;
  std::shared_ptr<DeliveryLog> deliveries = std::make_shared<DeliveryLog>();
  // Declared last, so it is destroyed before the members its tasks may use if TearDown has not
  // already dropped it.
  std::unique_ptr<rt::Runtime> runtime = std::move(rt::Runtime::build().value());
};

}  // namespace qf::sync::testing
