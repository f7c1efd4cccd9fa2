// PullPayload answers as the server takes them, one chunk at a time: an own
// file clip's bundle sealed on the way out, and what a dropped stream leaves.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/random.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/store.hpp"
#include "core/rpc/grpc_frame.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/payload_streams.hpp"

namespace qf::server {
namespace {

// The peer the connection proved: laptop-ann-otter with its pinned certificate.
const tls::VerifiedCaller kAnn{"laptop-ann-otter", "sha256:" + std::string(64, 'a'), false};

namespace fs = std::filesystem;

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-pull-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("QUILLFERN_CONFIG_DIR", (root / "cfg").c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("QUILLFERN_IPC_SOCKET", (root / "run" / "sock").c_str(), 1);
    fs::create_directories(root / "cfg");
    fs::create_directories(root / "files");
    // A trusted peer, served by the certificate it pinned.
    std::ofstream(root / "cfg" / "peers-default.json")
        << R"({"peers":{"laptop-ann-otter":{"peer_id":"laptop-ann-otter","host":"10.77.0.2","port":5288,)"
           R"("cert_fingerprint":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","is_trusted":true,"paired_at_ms":1700000000000,"platform":"linux-x64",)"
           R"("version":"0.13.0","verified_host":"10.77.0.2"}},"revoked":[]})";
    auto built = rt::Runtime::build();
    ASSERT_TRUE(built.ok());
    runtime = std::move(*built);
    paths = *vault::prepare_vault_paths("default");
  }
  void TearDown() override {
    runtime.reset();
    fs::remove_all(root);
  }

  fs::path file(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    random_bytes(bytes.data(), bytes.size());
    std::ofstream(root / "files" / name, std::ios::binary) << bytes;
    return root / "files" / name;
  }

  // A stored file clip of one file of `size` random bytes, sent as this
  // node's own.
  struct FileClip {
    std::string clip_id, manifest, bytes;
  };
  FileClip file_clip(const std::string& name, size_t size) {
    fs::path a = file(name, size);
    FileClip c;
    c.manifest = "QFMETA1\n" + std::to_string(size) + "\n" + std::to_string(size) + "\t" + name + "\t" + a.native() + "\n";
    auto stored = vault::store_clip_in_vault(paths, c.manifest, "application/x-quillfern-files", false, std::nullopt, {});
    EXPECT_TRUE(stored.ok());
    if (!stored.ok()) return c;
    c.clip_id = stored->clip_id;
    state.node_id = stored->origin_node_id;
    std::ifstream in(a, std::ios::binary);
    c.bytes.assign(std::istreambuf_iterator<char>(in), {});
    return c;
  }

  rpc::PayloadStream open(const std::string& clip_id) {
    rpc::RpcRequest<rpc::PayloadRequest> req;
    req.message.clip_id = clip_id;
    req.caller = kAnn;
    auto r = handle_pull_payload(state, req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.status().message);
    return std::move(r.message());
  }

  // Takes `take` chunks (all when 0).
  std::vector<rpc::PayloadChunk> take(rpc::PayloadStream& s, size_t take = 0) {
    auto run = [](rpc::PayloadStream* s, size_t take) -> rt::Task<std::vector<rpc::PayloadChunk>> {
      std::vector<rpc::PayloadChunk> out;
      while (take == 0 || out.size() < take) {
        auto item = co_await s->next();
        if (!item) break;
        out.push_back(std::get<rpc::PayloadChunk>(*item));
      }
      co_return out;
    };
    return runtime->block_on(run(&s, take));
  }

  bool open_in_this_process(const fs::path& p) {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == p) return true;
    }
    return false;
  }

  // The producer reading the file notices the drop on its own pool thread.
  bool closed_soon(const fs::path& p) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_in_this_process(p)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  fs::path root;
  std::unique_ptr<rt::Runtime> runtime;
  vault::VaultPaths paths;
  MeshServiceState state{"this-node", nullptr};
};

// The bundle goes out as the one-shot seal of what pack_manifest_sources
// packs, in ceil(n / 65536) chunks, whatever the files' sizes.
TEST_F(PullTest, AnOwnFileClipIsPackedAndSealedChunkByChunk) {
  fs::path a = file("a.bin", 200 * 1024 + 5), b = file("b.txt", 3), c = file("empty", 0);
  std::string manifest = "QFMETA1\n" + std::to_string(200 * 1024 + 8) + "\n" + std::to_string(200 * 1024 + 5) +
                         "\tdocs/a.bin\t" + a.native() + "\n3\tdocs/b.txt\t" + b.native() + "\n0\tempty\t" +
                         c.native() + "\n";
  auto stored = vault::store_clip_in_vault(paths, manifest, "application/x-quillfern-files", false, std::nullopt, {});
  ASSERT_TRUE(stored.ok());
  rpc::PayloadStream s = open(stored->clip_id);
  auto chunks = take(s);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].chunk_index, i);
    EXPECT_EQ(chunks[i].total_chunks, chunks.size());
    EXPECT_EQ(chunks[i].clip_id, stored->clip_id);
    joined += chunks[i].chunk_ciphertext;
  }
  EXPECT_EQ(chunks.size(), (joined.size() + 65535) / 65536);
  auto opened = vault::open_pull_envelope(paths, joined);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(vault::as_view(*opened), *vault::pack_manifest_sources(manifest));

  // Dropped after one chunk: the file it was reading is closed with it.
  rpc::PayloadStream dropped = open(stored->clip_id);
  ASSERT_EQ(take(dropped, 2).size(), 2u);
  EXPECT_TRUE(open_in_this_process(a));
  dropped = {};
  EXPECT_TRUE(closed_soon(a));
}

TEST_F(PullTest, ADroppedPlainStreamClosesTheBlob) {
  std::string text(300 * 1024, 'p');
  auto stored = vault::store_clip_in_vault(paths, text, "text/plain", false, std::nullopt, {});
  ASSERT_TRUE(stored.ok());
  fs::path blob = paths.blobs_dir / (stored->clip_id + ".bin");
  rpc::PayloadStream s = open(stored->clip_id);
  auto first = take(s, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].chunk_ciphertext.substr(0, 8), "QFPULL01");
  EXPECT_EQ(first[0].total_chunks, (text.size() + 16 + 20 + 65535) / 65536);
  EXPECT_TRUE(open_in_this_process(blob));
  s = {};
  EXPECT_TRUE(closed_soon(blob));
}

// Ranges and manifests are read from the blob a piece at a time and sealed
// afresh; they answer only for a blob whose tag checks, as a whole open did.
TEST_F(PullTest, RangesAndManifestsOfAStoredClipComeFromItsBlob) {
  std::string text(300 * 1024 + 7, '\0');
  random_bytes(text.data(), text.size());
  text.replace(0, 8, "textdata");
  auto stored = vault::store_clip_in_vault(paths, text, "application/octet-stream", false, std::nullopt, {});
  ASSERT_TRUE(stored.ok());
  const std::string id = stored->clip_id;
  const FileClip files = file_clip("a.bin", 100 * 1024 + 3);
  ASSERT_FALSE(files.clip_id.empty());
  struct Case {
    std::string target, plain;
  } cases[] = {
      {id + ":chunk:0:65531:70000", text.substr(65531, 70000)},         // starts inside a 64-byte block
      {id + ":chunk:0:307200:100", text.substr(307200)},                 // cut at the payload's end
      {id + ":chunk:0:0:0", text.substr(0, 1)},                          // length 0 means 1
      {id + ":chunk:0:999999:5", ""},                                    // past the end
      {id + ":manifest", "QFMETA1\n" + std::to_string(text.size()) + "\n" + std::to_string(text.size()) +
                             "\t__blob__\t__blob__\n"},
      {files.clip_id + ":manifest", files.manifest},
      {files.clip_id + ":chunk:0:70000:50000", files.bytes.substr(70000, 50000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    rpc::PayloadStream s = open(c.target);
    std::string joined;
    for (const auto& chunk : take(s)) joined += chunk.chunk_ciphertext;
    auto opened = vault::open_pull_envelope(paths, joined);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(vault::as_view(*opened), c.plain);
  }

  // One byte changed in the blob: no range or manifest of it answers; a
  // plain pull sends the stored bytes as they are.
  fs::path blob = paths.blobs_dir / (id + ".bin");
  {
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200000);
    char c = 0;
    f.read(&c, 1);
    f.seekp(200000);
    c ^= 1;
    f.write(&c, 1);
  }
  for (const std::string& target : {id + ":chunk:0:0:10", id + ":manifest"}) {
    rpc::RpcRequest<rpc::PayloadRequest> req;
    req.message.clip_id = target;
    req.caller = kAnn;
    auto r = handle_pull_payload(state, req);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(r.status().code, rpc::StatusCode::NotFound);
  }
  rpc::PayloadStream plain = open(id);
  std::string joined;
  for (const auto& chunk : take(plain)) joined += chunk.chunk_ciphertext;
  std::ifstream in(blob, std::ios::binary);
  std::string stored_blob((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(joined.substr(20), stored_blob);
}

// What the server sends: pieces of several chunks, each the chunk's gRPC
// message as encode_to frames it (two-byte indexes past 127 too), in
// buffers that the next pieces and pulls reuse.
TEST_F(PullTest, PiecesAreTheFramedChunkMessagesInReusedBuffers) {
  const size_t size = 130 * 65536 + 123;
  const FileClip files = file_clip("a.bin", size);
  ASSERT_FALSE(files.clip_id.empty());
  const std::string& a_bytes = files.bytes;
  const std::string target = files.clip_id + ":chunk:0:3:" + std::to_string(size);
  std::shared_ptr<const void> held;  // one piece kept: the pool stays in use between the pulls
  auto drain = [&](size_t room) {
    rpc::PayloadStream s = open(target);
    EXPECT_TRUE(s.next_piece);
    auto run = [](rpc::PayloadStream* s, size_t room, std::shared_ptr<const void>* held)
        -> rt::Task<std::vector<std::pair<std::string, std::vector<std::string>>>> {
      std::vector<std::pair<std::string, std::vector<std::string>>> out;
      for (;;) {
        auto item = co_await s->next_piece(room);
        if (!item) break;
        auto& piece = std::get<rpc::PayloadPiece>(*item);
        std::vector<std::string> data(piece.data.begin(), piece.data.end());
        out.emplace_back(std::string(piece.framed), std::move(data));
        *held = piece.keep;
      }
      co_return out;
    };
    auto pieces = runtime->block_on(run(&s, room, &held));
    std::string joined;
    uint64_t index = 0, total = (size - 3 + 36 + 65535) / 65536;
    for (const auto& [framed, data] : pieces) {
      EXPECT_LE(data.size(), 2u);
      size_t at = 0;
      for (const auto& d : data) {
        rpc::PayloadChunk c;
        c.clip_id = target;
        c.chunk_index = index++;
        c.total_chunks = total;
        c.chunk_ciphertext = d;
        std::string message;
        rpc::append_frame_prefix(message, rpc::encoded_length(c));
        rpc::encode_to(c, message);
        EXPECT_EQ(framed.substr(at, message.size()), message) << c.chunk_index;
        at += message.size();
        joined += d;
      }
      EXPECT_EQ(at, framed.size());
    }
    EXPECT_EQ(index, total);
    auto opened = vault::open_pull_envelope(paths, joined);
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) {
      EXPECT_EQ(vault::as_view(*opened), std::string_view(a_bytes).substr(3));
    }
  };
  drain(128 * 1024);
  const size_t allocated = piece_buffer_counts().allocated;
  drain(1);  // one chunk a piece
  drain(128 * 1024);
  EXPECT_EQ(piece_buffer_counts().allocated, allocated);
}

}  // namespace
}  // namespace qf::server
