/*
 * Loads, changes and saves the mesh registry as one JSON file. The public calls take the file's
 * lock where a write may follow and hand over to the unlocked helpers, which expect the caller to
 * hold it. Parsing is all or nothing: a registry comes back whole or not at all, and the caller's
 * choice of Unparsable decides whether a bad text becomes the defaults or an error. The active
 * mesh name is read through the same loaders and tidied on the way out.
 */
#include "core/config/mesh_registry.hpp"

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/config/state_file.hpp"

namespace qf {

// The nil id and zero time are constants, so the defaults compare equal wherever they are built.
MeshRegistry default_mesh_registry() {
  MeshRegistry r;
  r.active_mesh = "default";
  r.meshes.push_back(MeshEntry{"default", kNilMeshId, 0});
  return r;
}

fs::path mesh_registry_path(const fs::path& dir) { return join(dir, "meshes.json"); }

Result<std::string> mesh_registry_to_json(const MeshRegistry& reg) {
  json::Json j = json::Json::object();
  j["active_mesh"] = reg.active_mesh;
  json::Json list = json::Json::array();
  for (const auto& m : reg.meshes) {
    json::Json e = json::Json::object();
    e["name"] = m.name;
    e["mesh_id"] = m.mesh_id;
    e["created_at_ms"] = m.created_at_ms;
    list.push_back(std::move(e));
  }
  j["meshes"] = std::move(list);
  return json::pretty(j);
}

static Result<MeshEntry> mesh_entry_from_json(const json::Json& v) {
  QF_TRY(r, json::Record::open(v, "MeshEntry", {"name", "mesh_id", "created_at_ms"}));
  MeshEntry e;
  QF_TRY(name, r.required<std::string>("name"));
  QF_TRY(id, r.required<std::string>("mesh_id"));
  QF_TRY(created, r.required<int64_t>("created_at_ms"));
  e.name = std::move(name);
  e.mesh_id = std::move(id);
  e.created_at_ms = created;
  return e;
}

Result<MeshRegistry> mesh_registry_from_json(std::string_view text) {
  QF_TRY(v, json::parse_strict(text));
  QF_TRY(r, json::Record::open(v, "MeshRegistry", {"active_mesh", "meshes"}));
  MeshRegistry reg;
  QF_TRY(active, r.required<std::string>("active_mesh"));
  reg.active_mesh = std::move(active);
  const json::Json* list = r.find("meshes");
  if (!list) return Error(r.missing("meshes"));
  if (!list->is_array()) return Error("invalid type: " + json::describe(*list) + ", expected a sequence for field `meshes`");
  for (const auto& e : *list) {
    // One bad entry fails the whole parse; dropping it instead would lose that mesh at the next
    // save.
    QF_TRY(entry, mesh_entry_from_json(e));
    reg.meshes.push_back(std::move(entry));
  }
  return reg;
}

// Passed to state::write as the test for a usable registry text, so it must accept whatever
// mesh_registry_to_json makes.
static bool mesh_registry_parses(std::string_view t) { return mesh_registry_from_json(t).ok(); }

namespace {

Status save_unlocked(const MeshRegistry& reg, const fs::path& path) {
  QF_TRY(text, mesh_registry_to_json(reg));
  if (auto s = state::write(path, text, mesh_registry_parses); !s) return state::file_error("write", path, s.error());
  return {};
}

enum class Unparsable { kDefaults, kError };

// Writes when the file is missing, so the lock must be held unless the file is known to exist.
Result<MeshRegistry> load_unlocked(const fs::path& path, Unparsable unparsable = Unparsable::kDefaults) {
  if (!state::exists(path)) {
    MeshRegistry reg = default_mesh_registry();
    if (path.has_parent_path()) {
      if (auto s = state::create_dirs(path.parent_path()); !s)
        return state::file_error("create the directory of", path, s.error());
    }
    QF_CHECK(save_unlocked(reg, path));
    return reg;
  }
  auto bytes = state::read_bytes(path);
  if (!bytes) return state::file_error("read", path, bytes.error());
  auto parsed = mesh_registry_from_json(*bytes);
  if (!parsed && unparsable == Unparsable::kError) return state::file_error("parse", path, parsed.error());
  MeshRegistry reg = parsed ? std::move(parsed).value() : default_mesh_registry();
  // Applies under kError too: a file that parses but has an empty "meshes" list yields the
  // defaults, and its active_mesh is dropped with it.
  if (reg.meshes.empty()) reg = default_mesh_registry();
  return reg;
}

Result<MeshRegistry> load(const fs::path& path, Unparsable unparsable) {
  if (state::exists(path)) return load_unlocked(path, unparsable);
  // Creating the file is a write: take the lock so two first starts agree.
  QF_TRY(lock, lock_state_file(path));
  // Looks for the file again under the lock: a process that waited while another created it reads
  // that file and does not write its own.
  return load_unlocked(path, unparsable);
}

}  // namespace

Result<MeshRegistry> load_or_create_mesh_registry(const fs::path& path) { return load(path, Unparsable::kDefaults); }

Result<MeshRegistry> load_mesh_registry_or_fail(const fs::path& path) { return load(path, Unparsable::kError); }

Status save_mesh_registry(const MeshRegistry& reg, const fs::path& path) {
  QF_TRY(lock, lock_state_file(path));
  return save_unlocked(reg, path);
}

// The read must come after the lock, or a change saved in between would be overwritten. The
// unlocked helpers are used because the lock is already held. An unparsable file reaches `mutate`
// as the defaults.
Status update_mesh_registry(const fs::path& path, const std::function<Status(MeshRegistry&)>& mutate) {
  QF_TRY(lock, lock_state_file(path));
  QF_TRY(reg, load_unlocked(path));
  QF_CHECK(mutate(reg));
  return save_unlocked(reg, path);
}

namespace {

// Only ASCII letters are lowered here, unlike normalize_mesh_name: " Work " gives "work", while a
// capital outside ASCII stays as stored.
std::string active_mesh_of(const MeshRegistry& reg) {
  std::string_view t = trim(reg.active_mesh);
  if (t.empty()) return "default";
  return ascii_lower(t);
}

}  // namespace

std::string read_active_mesh_name(const fs::path& dir) {
  auto reg = load_or_create_mesh_registry(mesh_registry_path(dir));
  if (!reg) return "default";
  return active_mesh_of(*reg);
}

Result<std::string> read_active_mesh_name_or_fail(const fs::path& dir) {
  QF_TRY(reg, load_mesh_registry_or_fail(mesh_registry_path(dir)));
  return active_mesh_of(reg);
}

}  // namespace qf
