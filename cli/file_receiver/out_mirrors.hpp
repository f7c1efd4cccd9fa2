#pragma once
// The user's copies of received files, written into the folder the paste
// puts them in while their bytes arrive, under hidden names until the paste
// names them (vault::PreparedCopies): the copy after the transfer, a second
// pass over every byte, becomes a rename. A paste that is killed leaves its
// hidden file behind, as a browser leaves a partial download.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/vault/bundle.hpp"

namespace qf::file_receiver {

namespace fs = std::filesystem;

class OutMirrors {
 public:
  // Nothing is mirrored when `folder` is not a folder that can be opened.
  explicit OutMirrors(const fs::path& folder);
  // Hidden files that were not given their names are removed.
  ~OutMirrors();
  OutMirrors(const OutMirrors&) = delete;
  OutMirrors& operator=(const OutMirrors&) = delete;

  // A new hidden file for the received file `source`, named after `name`
  // (a previous one for the same source is removed): its descriptor for
  // writes at offsets, or -1 when none could be made.
  int begin(const fs::path& source, std::string_view name);
  // Every byte of `source` is in its hidden file: the paste may name it.
  void finish(const fs::path& source);
  // The hidden file of `source` is removed (its transfer failed or stopped,
  // or a write to it did).
  void drop(const fs::path& source);
  // Every hidden file not yet named is removed (also on the way to an exit
  // that skips destructors).
  void clear();
  // The finished ones, for unpacking.
  const vault::PreparedCopies& finished() const { return finished_; }

 private:
  struct Mirror {
    std::string hidden;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  void remove(Mirror& m);

  int dir_ = -1;
  std::map<std::string, Mirror> mirrors_;
  vault::PreparedCopies finished_;
};

// Writes all of `bytes` at `offset`, a piece at a time.
bool write_all_at(int fd, std::string_view bytes, uint64_t offset);
// The first `length` bytes of `from` into `to` at the same offsets.
bool copy_prefix(int from, int to, uint64_t length);

}  // namespace qf::file_receiver
