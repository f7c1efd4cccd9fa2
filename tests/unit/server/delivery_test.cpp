/*
 * Runs received clips through delivery and checks what comes out: notifications at a mock server,
 * the table that ties notification ids to clips, and the file of hashes of own copies. The fixture
 * stores a clip in a real vault, hands the entry to delivery, then reads the server's call log
 * with no wait, so a notification has to be sent before delivery returns. Two plain tests cover
 * tag stripping and the list of recent clip ids. That list and the id table live as long as the
 * process, so tests clear them or use fresh ids.
 */
#include "daemon/server/delivery.hpp"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/clipboard_rules/own_copies.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"
#include "common/notify_mock.hpp"
#include "desktop/notify/id_table.hpp"

namespace qf::server {
namespace {

namespace fs = std::filesystem;

// Delivery stops in a run with a private configuration, so these tests
// isolate through HOME and XDG_CONFIG_HOME instead. Notifications go to
// python3-dbusmock's notification server on a private session bus.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-delivery-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::unsetenv("QUILLFERN_CONFIG_DIR");
    ::unsetenv("QUILLFERN_IPC_SOCKET");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
    ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
    config = root / "xdg" / "quillfern";
    // Must exist before write(), since an ofstream creates no directories and would fail silently.
    fs::create_directories(config);
    // The table is the process's; each test's notification server numbers
    // from 1 again, so a repeated test would find the last run's entries.
    for (uint32_t id = 1; id <= 2 * notify::kNotificationIdCapacity; ++id) notify::forget_notification_clip(id);
  }
  void TearDown() override { fs::remove_all(root); }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next delivery reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(config / name) << text; }

  // The origin is set on the returned entry only after storing, which lets a clip made here pose
  // as one from a peer.
  vault::StoredClipEntry stored(const std::string& mesh, const std::string& text, const std::string& origin,
                                const std::string& mime = "text/plain") {
    auto paths = vault::prepare_vault_paths(mesh);
    EXPECT_TRUE(paths.ok());
    auto e = vault::store_clip_in_vault(*paths, text, mime, false, std::nullopt, {});
    EXPECT_TRUE(e.ok());
    e->origin_node_id = origin;
    return *e;
  }

  // A file that does not exist gives an empty list, the same as an empty file.
  std::vector<std::string> hash_lines() {
    std::ifstream f(config / "self-copied-hashes.txt");
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

  // [title, body] of each Notify the server got.
  std::vector<std::pair<std::string, std::string>> shown() {
    std::vector<std::pair<std::string, std::string>> out;
    // Each logged call has one element ahead of the D-Bus arguments, so the summary, fourth
    // argument of Notify, is at 4, the body at 5 and the hints at 7.
    for (auto& c : server.calls_of("Notify")) out.emplace_back(c[4], c[5]);
    return out;
  }

  fs::path root, config;
  // Declared before the server, which is built on it and so has to be destroyed first.
  qf::testing::PrivateBus bus{qf::testing::BusType::kSession};
  qf::testing::NotifyMock server{bus};
};

TEST_F(DeliveryTest, TitleBodyAndWhoIsSkipped) {
  write("meshes.json", R"({"active_mesh": "  work ", "meshes": [{"name": "default", "mesh_id": "a", "created_at_ms": 1},
    {"name": "work", "mesh_id": "b", "created_at_ms": 1}, {"name": "home", "mesh_id": "c", "created_at_ms": 1}]})");
  auto own = stored("work", "mine", "node-7@work");
  // Skipped as this node's own clip, although case, outer spaces and the "@work" suffix differ.
  deliver_received_clip(own, "work", " NODE-7 ");
  auto text = stored("work", std::string(70, 'x') + "\nsecond line", "laptop-ann-otter@work");
  deliver_received_clip(text, "work", "node-7");
  auto image = stored("work", std::string(2048, '\x01'), "laptop-ann-otter", "image/png");
  deliver_received_clip(image, "work", "node-7");
  deliver_received_clip(image, "work", "node-7");  // once per clip id
  auto foreign = stored("home", "from home", "laptop-ann-otter");
  deliver_received_clip(foreign, "home", "node-7");  // foreign meshes are off by default

  auto sent = shown();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "Clip from laptop-ann-otter");
  EXPECT_EQ(sent[0].second, std::string(60, 'x') + "...");
  EXPECT_EQ(sent[1].second, "image/png (2048 B)");
  // The id the server gave names the clip for the action listener.
  auto notify_calls = server.calls_of("Notify");
  EXPECT_EQ(notify_calls[1][7]["x-QuillFern-ClipId"], image.clip_id);
  EXPECT_EQ(notify::notification_clip_count(), 2u);

  write("config.json", R"({"notify_foreign_mesh_clips": true})");
  // The same clip now gets through: the configuration is read again, and the earlier skip did not
  // use up its once-per-id delivery.
  deliver_received_clip(foreign, "home", "node-7");
  sent = shown();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].first, "Clip from laptop-ann-otter [home]");
  EXPECT_EQ(sent[2].second, "from home");
}

TEST_F(DeliveryTest, PrivateConfigurationDoesNothing) {
  auto tagged = stored("default", "[memo] - call back", "laptop-ann-otter");
  ::setenv("QUILLFERN_IPC_SOCKET", "", 1);
  deliver_received_clip(tagged, "default", "node-7");
  ::unsetenv("QUILLFERN_IPC_SOCKET");
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(hash_lines().empty());
  deliver_received_clip(tagged, "default", "node-7");
  EXPECT_EQ(shown().size(), 1u);
  // Two hashes for one clip: the full text, and the text left once "[memo] - " is stripped.
  EXPECT_EQ(hash_lines(), (std::vector<std::string>{sha256_hex("[memo] - call back"), sha256_hex("call back")}));
}

TEST(ClipTag, Forms) {
  EXPECT_EQ(strip_clip_tag("[note]: buy milk"), "buy milk");
  EXPECT_EQ(strip_clip_tag("\xEF\xBB\xBF  '\"[a-b_1]\"  - x "), "x");
  // In order: a space inside the tag, an empty tag, nothing after the tag, no brackets, and a tag
  // that is too long.
  for (const char* none : {"[no te] x", "[] x", "[a]", "no tag", "[aaaaaaaaaaaaaaaaaaaaaaaaa] x"})
    EXPECT_EQ(strip_clip_tag(none), std::nullopt) << none;
}

TEST(RecentDeliveries, ForgetsAfter256Others) {
  // The list is the process's: ids of their own for each repetition.
  static int run = 0;
  const std::string tag = "run-" + std::to_string(run++) + "-";
  EXPECT_FALSE(check_recent_delivery("  "));
  EXPECT_TRUE(check_recent_delivery(tag + "clip-a"));
  EXPECT_FALSE(check_recent_delivery(tag + "clip-a"));
  // These 256 newer ids push clip-a out of the list, so it counts as new again.
  for (int i = 0; i < 256; ++i) check_recent_delivery(tag + "other-" + std::to_string(i));
  EXPECT_TRUE(check_recent_delivery(tag + "clip-a"));
}

}  // namespace
}  // namespace qf::server
