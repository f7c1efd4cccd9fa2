// The clip intake over a private node: real vault, real hooks.json, real
// /bin/sh actions, and the process-wide subscriptions and event channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/isolated_node.hpp"
#include "core/clipboard_rules/own_copies.hpp"
#include "core/config/paths.hpp"
#include "core/hooks/intake.hpp"
#include "core/hooks/rules.hpp"
#include "core/hooks/watch_stream.hpp"
#include "core/vault/references.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing_support::isolate_node_environment("qf-intake");
    ASSERT_FALSE(root.empty());
    runtime = std::move(rt::Runtime::build()).value();
    paths = *vault::prepare_vault_paths("default");
    receiver = clip_event_channel().subscribe(runtime->executor());
  }
  void TearDown() override {
    receiver.reset();
    {
      auto& subs = watch_subscriptions();
      std::lock_guard lock(subs.mu);
      subs.list.clear();
    }
    runtime.reset();
    fs::remove_all(root);
  }

  // A rule whose action appends its clip id and stripped text to `log`.
  HookRule logging_rule(std::string id, HookDisposition d, std::optional<std::string> prefix = std::nullopt) {
    HookRule r;
    r.id = id;
    r.disposition = d;
    r.match_prefix = std::move(prefix);
    r.action = HookExecAction{"printf '%s %s|' \"$QUILLFERN_HOOK_ID\" \"$QUILLFERN_ORIGIN\" >> " + log.string()};
    return r;
  }
  void rules(std::vector<HookRule> list) {
    HooksConfig c;
    c.hooks = std::move(list);
    ASSERT_TRUE(save_hooks_config(c, resolve_config_dir() / "hooks.json").ok());
  }
  void subscribe(std::optional<std::string> mesh, std::vector<std::string> prefixes, bool strip,
                 HookDisposition d = HookDisposition::kKeep) {
    auto& subs = watch_subscriptions();
    std::lock_guard lock(subs.mu);
    subs.list.push_back(WatchSubscription{next_watch_subscription_id(), std::move(prefixes), std::move(mesh), false,
                                          strip, d});
  }
  vault::StoredClipEntry store(std::string_view text, std::string_view mime = "text/plain") {
    return *vault::store_clip_in_vault(paths, text, mime, false, std::nullopt, {});
  }
  HookDisposition intake(const vault::StoredClipEntry& e, std::string mesh = "default",
                         std::optional<HookDisposition> d = std::nullopt, std::string origin = "local") {
    return runtime->block_on(apply_clip_hooks(e, mesh, origin, d));
  }
  // The next event, or nothing within a short wait.
  std::optional<WatchClipEvent> next_event() {
    auto take = [](ClipEventChannel::Receiver& r) -> rt::Task<std::optional<WatchClipEvent>> {
      auto got = co_await rt::with_timeout(r.recv(), 300ms);
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    };
    return runtime->block_on(take(*receiver));
  }
  bool in_vault(const std::string& id) {
    auto found = vault::find_vault_clip(paths, id);
    return found.ok() && found->has_value();
  }
  std::string logged() {
    std::ifstream f(log);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path root;
  fs::path log = fs::path("/nonexistent");
  std::unique_ptr<rt::Runtime> runtime;
  vault::VaultPaths paths;
  std::unique_ptr<ClipEventChannel::Receiver> receiver;
};

TEST_F(Intake, ClipsWithoutATextForm) {
  log = root / "log";
  rules({logging_rule("any", HookDisposition::kKeep)});
  // An image: swallow from the caller deletes it; keep does nothing at all.
  auto png = store(std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png");
  EXPECT_EQ(intake(png), HookDisposition::kKeep);
  EXPECT_TRUE(in_vault(png.clip_id));
  EXPECT_EQ(intake(png, "default", HookDisposition::kSwallow), HookDisposition::kSwallow);
  EXPECT_FALSE(in_vault(png.clip_id));

  // A text placeholder whose payload stays on its peer: no rules, no event.
  auto key = *vault::load_or_create_vault_key(paths);
  auto commit = [&](std::string id, std::string_view plain, uint64_t size) {
    vault::ClipMetadata m;
    m.clip_id = std::move(id);
    m.origin_node_id = "peer";
    m.timestamp_ms = 1700000000000;
    m.mime_types = {"text/plain"};
    m.payload_size_bytes = size;
    m.nonce = vault::generate_aead_nonce();
    // A placeholder goes as peers send one: under its own key.
    auto sealed = plain == vault::kRemotePlaceholderMagic && vault::is_placeholder_size(24, size)
                      ? *vault::seal_remote_placeholder(key, m.nonce)
                      : *vault::encrypt_chacha20_poly1305(key, plain, m.nonce);
    EXPECT_TRUE(vault::commit_clip_to_vault(paths, m, sealed).ok());
    return *vault::find_vault_clip(paths, m.clip_id).value();
  };
  auto stub = commit("5eed0000-0000-4000-8000-000000000001", "QFREMOT1", 100);
  EXPECT_EQ(intake(stub, "default", std::nullopt, "remote"), HookDisposition::kKeep);
  EXPECT_FALSE(next_event());
  EXPECT_EQ(logged(), "");
  // The same 24-byte blob with a size under 9 is a text of its own.
  auto small = commit("5eed0000-0000-4000-8000-000000000002", "8 bytes!", 5);
  intake(small, "default", std::nullopt, "remote");
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "8 bytes!");
  EXPECT_EQ(logged(), "any remote|");
}

TEST_F(Intake, RulesRunInOrderAndTheEventCarriesTheResult) {
  log = root / "log";
  rules({logging_rule("first", HookDisposition::kKeep, "[agy]"), logging_rule("second", HookDisposition::kSkip)});
  auto clip = store("[AGY] do it");
  EXPECT_EQ(intake(clip), HookDisposition::kSkip);
  EXPECT_EQ(logged(), "first local|second local|");
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->clip_id, clip.clip_id);
  EXPECT_EQ(e->origin, "local");
  EXPECT_EQ(e->disposition, "skip");
  EXPECT_EQ(e->matched_prefix, "[AGY]");
  EXPECT_EQ(e->stripped_text, "do it");
  EXPECT_EQ(e->timestamp_ms, clip.timestamp_ms);
  EXPECT_TRUE(in_vault(clip.clip_id));
  // Without a receiver no event is built; the hooks still run.
  receiver.reset();
  intake(store("another"));
  EXPECT_EQ(logged(), "first local|second local|second local|");
}

TEST_F(Intake, SubscriptionsFilterAndCount) {
  struct Case {
    std::optional<std::string> mesh;
    bool sees_work;
  } meshes[] = {{std::nullopt, true}, {"*", true}, {"  ", true}, {"Work", true}, {" work", false}, {"home", false}};
  auto clip = store("note: x");
  for (const auto& c : meshes) {
    {
      auto& subs = watch_subscriptions();
      std::lock_guard lock(subs.mu);
      subs.list.clear();
    }
    subscribe(c.mesh, {}, false, HookDisposition::kSkip);
    EXPECT_EQ(intake(clip, "work") == HookDisposition::kSkip, c.sees_work) << c.mesh.value_or("(none)");
    (void)next_event();
  }

  // An empty prefix list first, then one matching "note:": the event takes
  // the second's prefix and text.
  {
    auto& subs = watch_subscriptions();
    std::lock_guard lock(subs.mu);
    subs.list.clear();
  }
  subscribe("*", {}, true);
  subscribe("*", {"NOTE:"}, true);
  intake(clip);
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->matched_prefix, "note:");
  EXPECT_EQ(e->stripped_text, "x");
  EXPECT_EQ(e->disposition, "keep");
}

TEST_F(Intake, SwallowRunsTheHooksThenDeletesExactlyThatClip) {
  log = root / "log";
  rules({logging_rule("skipper", HookDisposition::kSkip)});
  subscribe("*", {"gone"}, false, HookDisposition::kSwallow);
  auto kept = store("keep me");
  auto gone = store("gone now");
  EXPECT_EQ(intake(gone), HookDisposition::kSwallow);
  EXPECT_EQ(logged(), "skipper local|");
  EXPECT_FALSE(in_vault(gone.clip_id));
  EXPECT_TRUE(vault::is_clip_tombstoned(paths, gone.clip_id));
  EXPECT_TRUE(in_vault(kept.clip_id));
  EXPECT_EQ(next_event()->disposition, "swallow");
}

TEST_F(Intake, OwnCopyFormsOfASkippedClip) {
  rules({});
  subscribe("*", {"[t]"}, true, HookDisposition::kSkip);
  auto clip = store("  [t]  hi  ");
  intake(clip);
  for (std::string form : {"  [t]  hi  ", "[t]  hi", "hi  ", "hi"}) EXPECT_TRUE(is_self_copied_content(form)) << form;
  std::ifstream f(self_copied_hashes_path());
  std::string line;
  size_t lines = 0;
  while (std::getline(f, line)) ++lines;
  EXPECT_EQ(lines, 4u);
}

// Resident memory this process reached above what it held before, while
// `run` ran (the kernel's high-water mark, reset first).
double peak_growth_mib(const std::function<void()>& run) {
  auto kib = [](std::string_view field) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1L;
  };
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = kib("VmRSS:");
  run();
  return static_cast<double>(kib("VmHWM:") - before) / 1024.0;
}

// A large text from a peer that no rule, subscription or event receiver can
// take is not opened: its intake ran after every announcement and held the
// text several times over (a 200 MiB clip cost the daemon over 400 MiB) for
// no one. A rule that takes it still gets the text.
TEST_F(Intake, ALargeTextNobodyLooksAtIsNotOpened) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
#endif
  constexpr size_t kSize = 32u << 20;
  vault::StoredClipEntry clip;
  {
    std::string text(kSize, 'x');
    clip = store(text);
  }
  receiver.reset();
  HookRule elsewhere = logging_rule("elsewhere", HookDisposition::kSkip);
  elsewhere.meshes = {"work"};
  HookRule local_only = logging_rule("local-only", HookDisposition::kSkip);
  local_only.origins = {"local"};
  HookRule images = logging_rule("images", HookDisposition::kSkip);
  images.mime_prefix = "image/";
  HookRule off = logging_rule("off", HookDisposition::kSkip);
  off.enabled = false;
  struct Case {
    const char* what;
    std::vector<HookRule> rules;
    std::optional<std::string> subscription_mesh;
    bool opened;
  } cases[] = {
      {"no rules", {}, std::nullopt, false},
      {"rules for others", {elsewhere, local_only, images, off}, std::nullopt, false},
      {"a subscription for another mesh", {}, "home", false},
      {"a rule that takes it", {logging_rule("never", HookDisposition::kSkip, "[never]")}, std::nullopt, true},
      {"a subscription for every mesh", {}, "*", true},
  };
  for (const auto& c : cases) {
    rules(c.rules);
    {
      auto& subs = watch_subscriptions();
      std::lock_guard lock(subs.mu);
      subs.list.clear();
    }
    if (c.subscription_mesh) subscribe(c.subscription_mesh, {"[never]"}, false, HookDisposition::kSwallow);
    HookDisposition got = HookDisposition::kSwallow;
    const double grew = peak_growth_mib([&] { got = intake(clip, "default", std::nullopt, "remote"); });
    EXPECT_EQ(got, HookDisposition::kKeep) << c.what;
    if (c.opened) EXPECT_GT(grew, kSize >> 20) << c.what;
    else EXPECT_LT(grew, 8.0) << c.what;
    EXPECT_TRUE(in_vault(clip.clip_id)) << c.what;
  }
}

// Presence of the variable counts, not its value: the file is read afresh.
TEST_F(Intake, AnEmptyConfigDirVariableStillReadsTheFileAfresh) {
  log = root / "log";
  const fs::path cfg = resolve_config_dir();
  ::setenv("QUILLFERN_CONFIG_DIR", "", 1);
  ::setenv("XDG_CONFIG_HOME", cfg.parent_path().c_str(), 1);
  fs::rename(cfg, cfg.parent_path() / "quillfern");
  paths = *vault::prepare_vault_paths("default");
  // Both versions carry the same time stamp: only a fresh read tells them apart.
  auto same_time = [] {
    struct timespec t[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (resolve_config_dir() / "hooks.json").c_str(), t, 0), 0);
  };
  rules({logging_rule("fresh", HookDisposition::kKeep)});
  same_time();
  intake(store("one"));
  rules({logging_rule("changed", HookDisposition::kKeep)});
  same_time();
  intake(store("two"));
  EXPECT_EQ(logged(), "fresh local|changed local|");
}

}  // namespace
}  // namespace qf
