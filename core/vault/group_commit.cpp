#include "core/vault/group_commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qf::vault {

namespace {

struct Waiter {
  const IndexEdit* edit = nullptr;
  const fs::path* flush = nullptr;  // a folder whose file system is synced before the save
  std::optional<Status> result;  // set under the queue's mutex
};

struct Queue {
  std::mutex mu;
  std::condition_variable done;
  std::vector<Waiter*> pending;
  bool saving = false;
};

Queue& queue_for(const fs::path& index_path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Queue>> queues;  // one per index file; never removed
  std::lock_guard lk(mu);
  auto& q = queues[index_path.lexically_normal().native()];
  if (!q) q = std::make_unique<Queue>();
  return *q;
}

struct Applied {
  std::vector<Status> results;  // each edit's outcome, in batch order
  bool save_failed = false;
};

// Flushes once each file system that changed edits of the batch wrote to
// unsynced (normally the one blob folder), so the save names only files on disk.
Status flush_file_systems(const std::vector<Waiter*>& batch, const std::vector<bool>& changed) {
  std::vector<const fs::path*> done;
  for (size_t i = 0; i < batch.size(); ++i) {
    const fs::path* dir = batch[i]->flush;
    if (!changed[i] || !dir) continue;
    if (std::any_of(done.begin(), done.end(), [&](const fs::path* d) { return *d == *dir; })) continue;
    done.push_back(dir);
    int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error("Failed to write blob", Error::last_os_error());
    const bool ok = ::syncfs(fd) == 0;
    Error why = ok ? Error("") : Error("Failed to write blob", Error::last_os_error());
    ::close(fd);
    if (!ok) return why;
  }
  return {};
}

// One load, every edit, one flush, one save.
Applied apply_together(const VaultPaths& paths, const std::vector<Waiter*>& batch) {
  Applied applied{std::vector<Status>(batch.size()), false};
  auto& out = applied.results;
  auto fail_all = [&](const Error& e) {
    for (auto& s : out) s = e;
    return applied;
  };
  auto lock = lock_vault_index(paths);
  if (!lock) return fail_all(lock.error());
  auto index = load_vault_index(paths);
  if (!index) return fail_all(index.error());
  std::vector<bool> changed(batch.size(), false);
  bool any = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto r = (*batch[i]->edit)(*index);
    if (!r) {
      out[i] = std::move(r).error();
      continue;
    }
    changed[i] = *r;
    any |= *r;
  }
  if (!any) return applied;
  Status saved = flush_file_systems(batch, changed);
  if (saved.ok()) saved = save_vault_index(paths, std::move(*index));
  if (saved.ok()) return applied;
  applied.save_failed = true;
  for (size_t i = 0; i < batch.size(); ++i)
    if (changed[i]) out[i] = saved;
  return applied;
}

}  // namespace

std::vector<Status> commit_index_edits(const VaultPaths& paths, const std::vector<IndexEdit>& edits,
                                       const fs::path* flush_before_save) {
  Queue& q = queue_for(paths.index_path);
  std::vector<Waiter> mine(edits.size());
  for (size_t i = 0; i < edits.size(); ++i) {
    mine[i].edit = &edits[i];
    mine[i].flush = flush_before_save;
  }
  std::unique_lock lk(q.mu);
  for (auto& w : mine) q.pending.push_back(&w);
  auto all_done = [&] {
    for (const auto& w : mine)
      if (!w.result) return false;
    return true;
  };
  while (!all_done()) {
    if (q.saving) {
      q.done.wait(lk);
      continue;
    }
    q.saving = true;
    std::vector<Waiter*> batch;
    batch.swap(q.pending);
    lk.unlock();
    Applied together = apply_together(paths, batch);
    std::vector<Status>& results = together.results;
    // A failed save of several edits: each on its own, so that only the
    // edit that cannot be saved fails.
    if (together.save_failed && batch.size() > 1)
      for (size_t i = 0; i < batch.size(); ++i) results[i] = std::move(apply_together(paths, {batch[i]}).results.front());
    lk.lock();
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
    q.saving = false;
    q.done.notify_all();
  }
  std::vector<Status> out;
  out.reserve(mine.size());
  for (auto& w : mine) out.push_back(std::move(*w.result));
  return out;
}

Status commit_index_edit(const VaultPaths& paths, const IndexEdit& edit) {
  std::vector<IndexEdit> one{edit};
  return std::move(commit_index_edits(paths, one).front());
}

}  // namespace qf::vault
