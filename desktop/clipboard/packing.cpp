/*
 * Turns selected files and folders into the bytes of a files clip. SelectionWalk finds the regular
 * files, names them and enforces the entry limit, then hands each one to a callback.
 * collect_selection_files records sizes and locations without reading contents, while
 * pack_selection_files loads the bytes under a size cap. An error from a callback ends the whole
 * operation. spill_inline_overflow saves a payload to disk first and then describes it with the
 * same manifest builder.
 */
#include "desktop/clipboard/packing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "desktop/clipboard/file_output.hpp"
#include "core/base/fs.hpp"
#include "core/base/private_dir.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/base/tree_walk.hpp"
#include "core/config/paths.hpp"
#include "core/vault/bundle.hpp"
#include "core/vault/seal.hpp"

namespace qf {

namespace {

namespace fs = std::filesystem;

// The name is what the clip shows, the path is what gets opened. The size dates from the walk and
// may be outdated by the time the file is read.
struct WalkedFile {
  std::string name;
  uint64_t size = 0;
  fs::path path;
};

// Both builders walk alike; `add` decides what a found file becomes.
class SelectionWalk {
 public:
  SelectionWalk(size_t limit, std::function<Status(WalkedFile)> add) : limit_(limit), add_(std::move(add)) {}

  Status run(const std::vector<fs::path>& selection) {
    for (const auto& selected : selection) {
      struct stat st {};
      // A selected path that can't be looked at is skipped, so one vanished file doesn't fail the
      // others.
      if (::stat(selected.c_str(), &st) != 0) continue;
      // The parent of "/a/b/" would be "/a/b", and the folder's own name would be lost. Without
      // the slash the base is "/a", so "/a/b/c.txt" is named "b/c.txt".
      auto path = without_trailing_slashes(selected);
      QF_CHECK(walk(path, base_of(path)));
    }
    if (count_ == 0) return Error("No readable files found in selection");
    return {};
  }

  bool truncated() const { return truncated_; }

 private:
  static fs::path without_trailing_slashes(const fs::path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }

  // The root has no parent to strip, so its base is empty and name_of keeps the full path.
  static fs::path base_of(const fs::path& p) {
    if (!p.has_relative_path()) return {};
    return p.parent_path();
  }

  static std::string name_of(const fs::path& path, const fs::path& base) {
    fs::path rel = path;
    if (!base.empty()) {
      // Compared by component, not by character: "/a/b" is no prefix of "/a/bc". A path outside
      // the base keeps its full name.
      auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
      if (b == base.end()) {
        rel.clear();
        for (; p != path.end(); ++p) rel /= *p;
      }
    }
    std::string name = utf8_lossy(rel.native());
    for (char& c : name)
      if (c == '\\') c = '/';
    return name;
  }

  // Every found entry counts against the limit, folders too, as the walk
  // meets them; the first one past it marks the selection truncated.
  bool limit_reached() {
    // Checked before an entry is taken: reaching the limit exactly leaves the flag unset until a
    // further entry is met.
    if (count_ < limit_) return false;
    truncated_ = true;
    return true;
  }

  Status add_file(const fs::path& path, const fs::path& base, const struct stat& st) {
    ++count_;
    return add_(WalkedFile{name_of(path, base), static_cast<uint64_t>(st.st_size), path});
  }

  // The selected path itself is followed when it is a link; links inside a
  // selected folder are skipped. Deep folders are walked without recursion.
  Status walk(const fs::path& path, const fs::path& base) {
    if (limit_reached()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::last_os_error();
    if (S_ISREG(st.st_mode)) return add_file(path, base, st);
    if (!S_ISDIR(st.st_mode)) return {};
    // kStop ends this tree only. run still goes on to the next selected path, where the check at
    // the top of walk returns at once.
    return walk_directory_tree(path, [&](const TreeEntry& e) -> Result<WalkStep> {
      if (limit_reached()) return WalkStep::kStop;
      if (S_ISREG(e.st.st_mode)) QF_CHECK(add_file(e.path, base, e.st));
      return WalkStep::kContinue;
    });
  }

  size_t limit_;
  std::function<Status(WalkedFile)> add_;
  size_t count_ = 0;
  bool truncated_ = false;
};

// Tabs separate the manifest's fields and a newline ends each record, so neither may appear inside
// a name.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return text;
}

}  // namespace

Result<SelectionPayload> collect_selection_files(const std::vector<fs::path>& paths) {
  uint64_t total = 0;
  std::string lines;
  SelectionWalk walk(kManifestEntryLimit, [&](WalkedFile f) -> Status {
    std::error_code ec;
    // The manifest refers to files by location, so links are resolved; the walked path serves when
    // that fails.
    fs::path source = fs::canonical(f.path, ec);
    if (ec) source = f.path;
    // The sum stops at the maximum instead of wrapping round to a small total.
    total = f.size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                   : total + f.size;
    lines += fmt::format("{}\t{}\t{}\n", f.size, one_line(f.name), one_line(utf8_lossy(source.native())));
    return {};
  });
  QF_CHECK(walk.run(paths));
  SelectionPayload out;
  // The total precedes the lines but is known only after the walk, which is why they are gathered
  // separately.
  out.bytes = fmt::format("{}{}\n", vault::kMetaManifestMagic, total);
  out.bytes += lines;
  out.truncated = walk.truncated();
  return out;
}

Result<SelectionPayload> pack_selection_files(const std::vector<fs::path>& paths) {
  uint64_t total = 0;
  std::vector<vault::FileBundleEntry> entries;
  const auto too_large = [] {
    return Error(fmt::format("Selected files exceed maximum mesh transfer size ({} MB)", kMaxTransferBytes >> 20));
  };
  SelectionWalk walk(kBundleEntryLimit, [&](WalkedFile f) -> Status {
    // The total never passes the cap, so the subtraction can't wrap. With 200 MiB held, 56 MiB
    // remain and a 100 MiB file is refused before it is read.
    if (f.size > kMaxTransferBytes - total) return too_large();
    // The cap holds even when the file grew after it was looked at.
    auto data = read_file_capped(f.path, kMaxTransferBytes - total);
    if (!data.ok()) {
      if (data.error().os_code == EFBIG) return too_large();
      return std::move(data).error();
    }
    // Counts the bytes actually read, not the size seen during the walk.
    total += data->size();
    entries.push_back({std::move(f.name), std::move(*data)});
    return {};
  });
  QF_CHECK(walk.run(paths));
  SelectionPayload out;
  out.bytes = vault::encode_file_bundle(entries);
  out.truncated = walk.truncated();
  return out;
}

Result<std::string> spill_inline_overflow(std::string_view payload, std::string_view file_name) {
  QF_TRY(files_dir, transfer_files_dir());
  // A fresh folder per call lets payloads with the same file name coexist.
  auto dir = join(files_dir, "inline-overflow-" + uuid_v4());
  (void)ensure_private_dir(dir);
  std::string name = "clipboard-payload.bin";
  if (!trim(file_name).empty()) {
    // Only the last component is used, so "x/b.txt" is saved as "b.txt" inside the new folder; a
    // name like ".." leaves the default.
    if (auto last = ordinary_last_component(trim(file_name))) name = *last;
  }
  auto path = join(dir, name);
  QF_CHECK(vault::write_file_nofollow_0600(path, payload));
  // The file must be written by now, because the walk takes its size from disk. The manifest only
  // points to it, so the file has to outlive this call.
  QF_TRY(manifest, collect_selection_files({path}));
  return std::move(manifest.bytes);
}

}  // namespace qf
