// The files of a files clip, as a peer sends them: a bundle unpacked into a
// transfer directory, a manifest whose sources are copied there or packed
// into a bundle for a pull. Whatever the bytes, nothing is written, created
// or changed outside the target directory (packing writes nothing at all),
// and every path handed back lies inside the target. Runs in a chroot over a
// small fixture (see sandbox.hpp): a manifest may name any path.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/vault/bundle.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using qf_fuzz::write_text;

const fs::path kTarget = "/t/out";
qf_fuzz::ChrootSandbox* sandbox;  // lives as long as the process

void build_fixture() {
  fs::create_directories("/src/dir/sub");
  fs::create_directories("/src/empty");
  fs::create_directories("/t");
  fs::create_directories("/etc");
  write_text("/src/a.txt", "alpha\n");
  write_text("/src/run.sh", "#!/bin/sh\necho hi\n");
  write_text("/src/dir/b.txt", "bravo\n");
  write_text("/src/dir/sub/c.bin", std::string("\x7f" "ELF\0\1", 6));
  write_text("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  fs::create_symlink("/src/a.txt", "/src/link");
  fs::create_symlink("/src/dir", "/src/dirlink");
  fs::create_symlink("/etc", "/src/dir/etclink");
  fs::create_symlink("/etc/passwd", "/t/planted");
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool inside_target(const fs::path& p) {
  const fs::path n = p.lexically_normal();
  auto [end, _] = std::mismatch(kTarget.begin(), kTarget.end(), n.begin(), n.end());
  return end == kTarget.end() && n != kTarget;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sandbox = new qf_fuzz::ChrootSandbox(build_fixture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int op = data[0] % 3;
  sandbox->run([&] {
    const auto before = qf_fuzz::snapshot(op == 1 ? fs::path() : kTarget);
    if (op == 0) {
      auto out = qf::vault::unpack_payload_files(payload, kTarget);
      if (out)
        for (const auto& p : *out)
          if (!inside_target(p)) fail("unpacked path outside the target");
    } else if (op == 1) {
      auto bundle = qf::vault::pack_manifest_sources(payload);
      if (bundle && !qf::vault::summarize_file_bundle(*bundle)) fail("packed bundle does not read");
    } else {
      // Paths of a manifest's own sources may lie anywhere; a bundle's lie
      // in the target.
      const bool manifest = payload.starts_with(qf::vault::kMetaManifestMagic);
      auto out = qf::vault::resolve_clip_file_paths_in(payload, kTarget);
      if (out && !manifest)
        for (const auto& p : *out)
          if (!inside_target(p)) fail("resolved bundle path outside the target");
      (void)qf::vault::list_meta_manifest_entries(payload);
    }
    if (auto after = qf_fuzz::snapshot(op == 1 ? fs::path() : kTarget); after != before)
      qf_fuzz::report_change(before, after, "written outside the target");
    std::error_code ec;
    fs::remove_all(kTarget, ec);
  });
  return 0;
}
