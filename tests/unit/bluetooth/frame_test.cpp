// Clip frames: which clips a batch holds, the reader's refusals in their
// order, storing received clips, and frames exchanged with an independent
// python peer.
#include "daemon/bluetooth/frame.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/vault/group_commit.hpp"
#include "core/vault/references.hpp"
#include "unit/bluetooth/ble_fixture.hpp"

namespace qf::bluetooth {
namespace {

using testing::BleTest;

// Turns frames back into clip ids, keeping their order. The mesh of a frame is not known in
// advance, so each is tried under default and then under work; "?" marks one that opens under
// neither.
std::vector<std::string> ids_of(const std::vector<std::string>& frames, const fs::path& vault_dir) {
  std::vector<std::string> ids;
  for (const auto& f : frames) {
    auto env = decode_ble_clip_frame(f, vault_dir, "default");
    if (!env) env = decode_ble_clip_frame(f, vault_dir, "work");
    ids.push_back(env ? env->clip_id : "?");
  }
  return ids;
}

std::string clip_name(int i) { return fmt::format("c{:02}", i); }

// Twenty clips with times 1000 to 1019 go in and fifteen come out, c19 down to c05. The preferred
// mesh's name is matched without regard to case or surrounding spaces.
TEST_F(BleTest, BatchIsTheFifteenNewestPreferredMeshFirst) {
  for (int i = 0; i < 20; ++i) put("default", clip_name(i), 1000 + i, "text " + std::to_string(i));
  std::vector<std::string> newest;
  for (int i = 19; i >= 5; --i) newest.push_back(clip_name(i));
  EXPECT_EQ(ids_of(encode_ble_clip_frames(dir.path, std::nullopt, {}), vault_dir()), newest);
  EXPECT_EQ(ids_of(encode_ble_clip_frames(dir.path, "  DEFAULT ", {}), vault_dir()), newest);

  // These clips are far older than those in default, so they can lead the batch only through the
  // preference. Three of them leave room for the twelve newest others, 15 in all.
  for (int i = 0; i < 3; ++i) put("work", "w" + std::to_string(i), 10 + i, "work text");
  std::vector<std::string> mixed = {"w2", "w1", "w0"};
  mixed.insert(mixed.end(), newest.begin(), newest.begin() + 12);
  EXPECT_EQ(ids_of(encode_ble_clip_frames(dir.path, " Work", {}), vault_dir()), mixed);
}

TEST_F(BleTest, ClipsThatMustNotTravelAreNeverFramed) {
  // The oldest clip, with an empty MIME list. It must still be framed although every newer clip
  // but one is passed over.
  put("default", "plain", 1, "hello", std::nullopt, {});
  put("default", "stub", 9, "QFREMOT1", 5000);          // placeholder: the payload stays elsewhere
  put("default", "remote-literal", 8, "QFREMOT1");       // 8 bytes: no placeholder by size, but the magic
  put("default", "empty", 7, "", 0);
  put("default", "excluded", 6, "secret");
  // Each 0xff byte takes four characters in the JSON, "255,", so 2097152 bytes already give about
  // 8 MiB of text. The 1024 further bytes add 4096 characters, which is too much for a frame.
  put("default", "too-big-frame", 5, std::string(2097152 + 1024, '\xff'));
  put("default", "largest", 4, std::string(2097152, '\xff'));

  auto frames = encode_ble_clip_frames(dir.path, std::nullopt, {"excluded"});
  // Newest first: largest has time 4 and plain has time 1.
  EXPECT_EQ(ids_of(frames, vault_dir()), (std::vector<std::string>{"largest", "plain"}));
  EXPECT_LE(frames[0].size(), kMaxFrameBytes);
  auto env = decode_ble_clip_frame(frames[1], vault_dir(), "default");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->mime_type, "text/plain") << "a clip without MIME types";
  EXPECT_EQ(vault::as_view(env->payload), "hello");
  EXPECT_EQ(env->origin_peer_id, "node-z");
  EXPECT_EQ(env->created_at_ms, 1);
}

// Each bad frame gets past the checks before the one it is meant to fail, so the messages show the
// order: length, magic, mesh tag, decryption, then the envelope and its payload size.
TEST_F(BleTest, DecodeRefusesInOrder) {
  const std::string good = seal_frame(R"({"clip_id":"a","origin_peer_id":"n","mime_type":"text/plain",)"
                                      R"("created_at_ms":5,"is_pinned":true,"payload":[104,105]})");
  auto err = [&](std::string_view frame, std::string_view mesh = "default") {
    auto r = decode_ble_clip_frame(frame, vault_dir(), mesh);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(err(good), "ok");
  EXPECT_EQ(err(good.substr(0, 37)), "BLE encrypted clip frame is truncated (37 bytes)");
  // 38 bytes is the shortest length that is let through: 4 of magic, 6 of tag, 12 of nonce and 16
  // of authentication tag. The cut frame therefore fails only at decryption.
  EXPECT_EQ(err(good.substr(0, 38)), "BLE clip decryption failed (key mismatch or tampered frame)");
  EXPECT_EQ(err("QFBX" + good.substr(4)), "Invalid BLE clip frame magic header");
  EXPECT_EQ(err(good, "work"), "BLE clip frame targets a different mesh network");
  EXPECT_FALSE(fs::exists(vault_dir() / "vault-work.key")) << "the tag is checked before any key is read";
  std::string tampered = good;
  // The last byte belongs to the authentication tag, so one flipped bit is enough for decryption
  // to fail.
  tampered.back() ^= 1;
  EXPECT_EQ(err(tampered), "BLE clip decryption failed (key mismatch or tampered frame)");

  auto missing = decode_ble_clip_frame(
      seal_frame(R"({"clip_id":"a","origin_peer_id":"n","mime_type":"t","created_at_ms":5,"payload":[]})"),
      vault_dir(), "default");
  ASSERT_FALSE(missing.ok());
  // The chain runs from the outer context to the cause.
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{"Failed to parse decrypted BleClipEnvelope", "missing field `is_pinned`"}));

  std::string huge = R"({"clip_id":"a","origin_peer_id":"n","mime_type":"t","created_at_ms":5,"is_pinned":false,"payload":[)";
  huge.reserve(huge.size() + 2 * (kMaxBlePayloadBytes + 1) + 2);
  // The loop includes the limit itself, so the payload has one element too many. Zeros take only
  // two characters each, which keeps the text as short as it can be for that many elements.
  for (size_t i = 0; i <= kMaxBlePayloadBytes; ++i) huge += "0,";
  // Overwrites the comma after the last zero, as JSON allows none before the closing bracket.
  huge.back() = ']';
  huge += '}';
  EXPECT_EQ(err(seal_frame(huge)), "Decrypted BLE clip exceeds maximum allowed BLE payload size");
}

TEST_F(BleTest, StoringReceivedClips) {
  // Doubled braces are fmt's escape for single ones; payload_json is the inside of the array, so
  // an empty string gives an empty payload.
  auto env_frame = [&](const std::string& id, std::string_view payload_json) {
    return seal_frame(fmt::format(R"({{"clip_id":"{}","origin_peer_id":"phone","mime_type":"text/html",)"
                                  R"("created_at_ms":42,"is_pinned":true,"payload":[{}]}})",
                                  id, payload_json));
  };
  // Three states an incoming id can meet: a clip with its payload, a placeholder of recorded size
  // 100, and a deleted clip.
  put("default", "held", 1, "mine");
  put("default", "stub", 2, "QFREMOT1", 100);
  put("default", "gone", 3, "x");
  ASSERT_TRUE(vault::delete_vault_clip(mesh(), "gone").ok());

  auto r = import_ble_clip_frames(dir.path, {env_frame("held", "1"), env_frame("stub", "104,105"),
                                             env_frame("gone", "1"), env_frame("empty", ""), "garbage"});
  // Ids that were read count as seen even when nothing was stored for them. The unreadable frame
  // adds no id and does not stop the others.
  EXPECT_EQ(r.seen, (std::set<std::string>{"held", "stub", "gone", "empty"}));
  EXPECT_EQ(r.count, 2u) << "the placeholder filled and the empty clip; nothing for held or tombstoned ids";
  ASSERT_EQ(r.clips.size(), 2u);
  EXPECT_EQ(r.clips[0].entry.clip_id, "stub");
  EXPECT_EQ(r.clips[0].mesh, "default");
  // The size now comes from the two received bytes and replaces the 100 that the placeholder had
  // recorded.
  EXPECT_EQ(r.clips[0].entry.payload_size_bytes, 2u);
  EXPECT_EQ(r.clips[0].entry.mime_types.front(), "text/html");
  EXPECT_TRUE(r.clips[0].entry.is_pinned);
  EXPECT_EQ(r.clips[0].entry.ttl_seconds, 0);
  EXPECT_EQ(r.clips[1].entry.payload_size_bytes, 0u);

  // Two dereferences are needed, one for the result and one for the optional clip inside it.
  auto held = vault::decrypt_clip_blob(mesh(), **vault::find_vault_clip(mesh(), "held"));
  EXPECT_EQ(vault::as_view(**held), "mine") << "a held clip is never overwritten";
  EXPECT_FALSE(*vault::find_vault_clip(mesh(), "gone"));

  // The relay path stores under the active mesh first and reports the clip.
  auto relayed = import_relayed_ble_frame("default", dir.path, vault_dir(), env_frame("new", "65"));
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->entry.clip_id, "new");
  // The frame is sealed anew with another nonce, so it is the clip id that marks it as already
  // held.
  EXPECT_FALSE(import_relayed_ble_frame("default", dir.path, vault_dir(), env_frame("new", "65")));
  EXPECT_FALSE(import_relayed_ble_frame("default", dir.path, vault_dir(), env_frame("../x", "65")))
      << "ids from outside are checked before they name a file";
}

// The clips of one exchange share one save; when that save fails (here: the
// batch would take the index over its cap) they are stored one by one and
// only the clip that cannot be saved is lost.
TEST_F(BleTest, ABatchWhoseSaveFailsIsStoredClipByClip) {
  // The MIME type is stored in the index, so its length sets how much room a clip takes there
  // while the payload stays at two bytes.
  auto env_frame = [&](const std::string& id, size_t mime_bytes) {
    return seal_frame(fmt::format(R"({{"clip_id":"{}","origin_peer_id":"phone","mime_type":"text/{}",)"
                                  R"("created_at_ms":42,"is_pinned":false,"payload":[104,105]}})",
                                  id, std::string(mime_bytes, 'x')));
  };
  const std::vector<std::string> frames{env_frame("first", 1), env_frame("too-big", 6u << 20), env_frame("last", 1)};
  // Fills the index to about 5 MiB below its cap. The 6 MiB MIME type of too-big cannot fit, while
  // first and last need only a few bytes.
  ASSERT_TRUE(vault::commit_index_edit(mesh(), [](vault::VaultIndex& index) -> Result<bool> {
                vault::StoredClipEntry filler;
                filler.clip_id = "filler";
                filler.mime_types = {std::string(vault::MAX_VAULT_INDEX_BYTES - (5u << 20), 'f')};
                vault::insert_vault_clip(index, std::move(filler));
                return true;
              }).ok());
  auto r = import_ble_clip_frames(dir.path, frames);
  EXPECT_EQ(r.count, 2u);
  ASSERT_EQ(r.clips.size(), 2u);
  EXPECT_EQ(r.clips[0].entry.clip_id, "first");
  EXPECT_EQ(r.clips[1].entry.clip_id, "last");
  for (const char* id : {"first", "last", "too-big"}) {
    auto held = vault::find_vault_clip(mesh(), id);
    ASSERT_TRUE(held.ok()) << held.error().message;
    EXPECT_EQ(held->has_value(), std::string_view(id) != "too-big") << id;
  }
  // The clip that could not be saved must not leave its blob file behind either.
  EXPECT_FALSE(fs::exists(mesh().blobs_dir / "too-big.bin"));
}

TEST_F(BleTest, FramesOpenInAnIndependentPeerAndTheirsInOurs) {
  // Besides plain letters the payload has a two-byte UTF-8 character, a control byte and 0xff,
  // which is not valid UTF-8. They come back below as 195,169, then 1 and 255.
  put("default", "ours", 7, "caf\xc3\xa9 \x01\xff");
  auto frames = encode_ble_clip_frames(dir.path, std::nullopt, {});
  ASSERT_EQ(frames.size(), 1u);
  // The peer reads the key file that put created, so the clip has to be stored first.
  auto out = testing::run_peer({"open", (vault_dir() / "vault-default.key").string()}, testing::hex(frames[0]));
  // The peer prints one line before the envelope's JSON, so its output is cut at the first
  // newline.
  const size_t nl = out.out.find('\n');
  EXPECT_EQ(out.out.substr(0, nl), "37a8eec1ce19");
  EXPECT_EQ(out.out.substr(nl + 1),
            R"({"clip_id":"ours","origin_peer_id":"node-z","mime_type":"text/plain","created_at_ms":7,)"
            R"("is_pinned":false,"payload":[99,97,102,195,169,32,1,255]})");

  // The peer is given the mesh as "Default" and the import below uses "default"; the frame is
  // accepted only if both names lead to the same tag.
  const std::string theirs = testing::unhex(
      testing::run_peer({"seal", (vault_dir() / "vault-default.key").string(), "Default"},
                        R"({"clip_id":"py-1","origin_peer_id":"phone","mime_type":"text/plain",)"
                        R"("created_at_ms":1700000000000,"is_pinned":false,"payload":[104,105]})")
          .out);
  auto stored = import_relayed_ble_frame("default", dir.path, vault_dir(), theirs);
  ASSERT_TRUE(stored);
  // Opening the stored blob shows that the received payload was sealed again for the vault: bytes
  // 104 and 105 are "hi".
  auto payload = vault::decrypt_clip_blob(mesh(), stored->entry);
  EXPECT_EQ(vault::as_view(**payload), "hi");
  EXPECT_EQ(stored->entry.timestamp_ms, 1700000000000);
}

}  // namespace
}  // namespace qf::bluetooth
