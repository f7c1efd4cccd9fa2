/*
 * Publishes the tray icon and its menu on the session bus, as a StatusNotifierItem and a dbusmenu
 * object, and turns the host's calls into menu actions. The model is the source: the title, the
 * icon name and the list of menu nodes are derived from it and compared with what was published
 * before. One mutex guards the model and these derived values, which bus handlers and callers of
 * update() share. A change runs in a fixed order: lock, change the model, derive, unlock, then
 * signal the differences. Publishing exports the objects, takes a bus name and then registers with
 * the watcher.
 */
#include "desktop/tray/sni.hpp"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "desktop/dbus/connection.hpp"
#include "desktop/tray/menu.hpp"

namespace qf::tray {

namespace {

using namespace std::chrono_literals;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr auto kCallLimit = 5s;

const dbus::Endpoint kBus{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
const dbus::Endpoint kWatcher{kWatcherName, "/StatusNotifierWatcher", kWatcherName};

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using PixmapList = std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>;
using ToolTip = sdbus::Struct<std::string, PixmapList, std::string, std::string>;

// One dbusmenu item as published: what the host shows, and what a click runs.
struct Node {
  // Equal to the node's index in the list, which find_locked() relies on. An id holds only for the
  // list it was made for: the next flatten() numbers anew.
  int32_t id = 0;
  bool separator = false;
  std::string label;
  std::string icon;
  bool enabled = true;
  bool visible = true;
  bool radio = false;
  bool checked = false;
  bool submenu = false;
  // The ids of the direct children, in the order shown.
  std::vector<int32_t> children;
  // The entry it came from (without its children) and, for a radio option,
  // the option's index.
  MenuEntry entry;
  std::optional<size_t> option;

  // Leaves out `entry` and `option`, which serve clicks and are not shown to the host; a
  // difference in them alone needs no new layout.
  bool same_look(const Node& o) const {
    return id == o.id && separator == o.separator && label == o.label && icon == o.icon && enabled == o.enabled &&
           visible == o.visible && radio == o.radio && checked == o.checked && submenu == o.submenu &&
           children == o.children;
  }
};

// The menu entries as dbusmenu items, ids in depth-first order; 0 is the root.
std::vector<Node> flatten(const std::vector<MenuEntry>& top) {
  // The root takes index 0, so the first entry gets id 1.
  std::vector<Node> nodes(1);
  nodes[0].submenu = true;
  std::function<void(const std::vector<MenuEntry>&, size_t)> add = [&](const std::vector<MenuEntry>& entries,
                                                                         size_t parent) {
    for (const auto& e : entries) {
      // A radio group has no node of its own: its options become children of the group's parent.
      // Without transfers and with two meshes, the mesh submenu is 1, the options are 2 and 3, and
      // the separator after them is 4.
      if (e.kind == MenuEntry::Kind::kRadio) {
        for (size_t i = 0; i < e.options.size(); ++i) {
          Node n;
          n.id = static_cast<int32_t>(nodes.size());
          n.label = e.options[i];
          n.radio = true;
          n.checked = i == e.selected;
          // The option keeps the whole group entry, since the switch looks up the chosen name in
          // entry.options by index.
          n.entry = e;
          n.option = i;
          nodes[parent].children.push_back(n.id);
          nodes.push_back(std::move(n));
        }
        continue;
      }
      Node n;
      n.id = static_cast<int32_t>(nodes.size());
      n.separator = e.kind == MenuEntry::Kind::kSeparator;
      n.label = e.label;
      n.icon = e.icon;
      n.enabled = e.enabled;
      n.visible = e.visible;
      n.submenu = e.kind == MenuEntry::Kind::kSubmenu;
      n.entry = e;
      // The children get nodes of their own; keeping them here too would copy the subtree at each
      // level.
      n.entry.children.clear();
      // Kept as an index, because push_back() may move the nodes and leave a reference dangling.
      const size_t at = nodes.size();
      nodes[parent].children.push_back(n.id);
      nodes.push_back(std::move(n));
      if (e.kind == MenuEntry::Kind::kSubmenu) add(e.children, at);
    }
  };
  add(top, 0);
  return nodes;
}

// Builds the node's full set of properties and then narrows it to `wanted`. An empty `wanted` asks
// for all of them; a name the node does not have is left out without an error, and the caller
// decides whether that matters.
Props node_props(const Node& n, const std::vector<std::string>& wanted) {
  Props all;
  if (n.id == 0) {
    all["children-display"] = sdbus::Variant(std::string("submenu"));
  } else if (n.separator) {
    all["type"] = sdbus::Variant(std::string("separator"));
    all["visible"] = sdbus::Variant(n.visible);
  } else {
    all["label"] = sdbus::Variant(n.label);
    all["enabled"] = sdbus::Variant(n.enabled);
    all["visible"] = sdbus::Variant(n.visible);
    // An absent property means no icon, so an empty name is not sent.
    if (!n.icon.empty()) all["icon-name"] = sdbus::Variant(n.icon);
    if (n.radio) {
      all["toggle-type"] = sdbus::Variant(std::string("radio"));
      all["toggle-state"] = sdbus::Variant(static_cast<int32_t>(n.checked ? 1 : 0));
    }
    if (n.submenu) all["children-display"] = sdbus::Variant(std::string("submenu"));
  }
  if (wanted.empty()) return all;
  Props some;
  for (const auto& w : wanted)
    if (auto it = all.find(w); it != all.end()) some.emplace(w, it->second);
  return some;
}

PixmapList pixmaps_of(bool dark) {
  PixmapList out;
  for (const auto& p : tray_icon_pixmaps(dark))
    out.emplace_back(p.width, p.height, std::vector<uint8_t>(p.argb.begin(), p.argb.end()));
  return out;
}

std::string title_of(const TrayModel& m) { return fmt::format("QuillFern [{}]", m.active_mesh); }
std::string icon_name_of(const TrayModel& m) { return m.dark ? "quillfern-dark" : "quillfern-light"; }

// Errors of ours leave a handler as D-Bus errors, never as exceptions that
// would end the connection's loop.
template <class F>
auto guarded(F&& f) {
  // An sdbus::Error passes through unchanged and keeps its name, such as InvalidArgs. Other
  // standard exceptions become the general Failed error with their text.
  try {
    return f();
  } catch (const sdbus::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what());
  }
}

}  // namespace

// Must be owned by a shared_ptr before export_objects() runs, because the handlers get their weak
// pointers from weak_from_this().
struct TrayBinding::Impl : std::enable_shared_from_this<TrayBinding::Impl> {
  // Declared first and so destroyed last: the objects and the subscription below live on this
  // connection.
  std::shared_ptr<dbus::Connection> conn;
  std::unique_ptr<sdbus::IObject> item;
  std::unique_ptr<sdbus::IObject> menu;
  dbus::Subscription watcher_changes;
  std::string bus_name;

  // Guards the model, the derived values and the revision. It is not recursive, so code that holds
  // it must use the functions ending in _locked and must not call change() or clicked().
  mutable std::mutex mu;
  TrayModel model;
  // What the host saw last.
  std::string title;
  std::string icon_name;
  std::vector<Node> nodes;
  // The number that the host gets with a layout; it rises only when the layout changes.
  uint32_t revision = 1;

  // Set under `mu`: recomputes what the host is shown and says what changed.
  struct Changes {
    bool title = false;
    bool icon = false;
    bool layout = false;
    uint32_t revision = 0;
  };
  Changes restate_locked() {
    Changes c;
    std::string t = title_of(model);
    std::string i = icon_name_of(model);
    // Building the menu also reads the running transfers, so a transfer that starts or ends alters
    // the layout even when the model is the same.
    auto fresh = flatten(build_tray_menu(model));
    c.title = t != title;
    c.icon = i != icon_name;
    bool same = fresh.size() == nodes.size();
    // Ids are positions, so node k is compared with node k. An entry added at the top therefore
    // shows up as a difference at once.
    for (size_t k = 0; same && k < fresh.size(); ++k) same = fresh[k].same_look(nodes[k]);
    c.layout = !same;
    title = std::move(t);
    icon_name = std::move(i);
    // Replaced even when nothing looks different, so that later clicks run the entries just built.
    nodes = std::move(fresh);
    if (c.layout) ++revision;
    c.revision = revision;
    return c;
  }

  // Without the model's lock (see the header).
  void signal(const Changes& c) {
    try {
      if (c.title) {
        // The item's own signal and the standard PropertiesChanged both go out, so a host that
        // follows either one is told.
        item->emitSignal("NewTitle").onInterface(kItemIface);
        item->emitPropertiesChangedSignal(kItemIface, {"Title"});
      }
      if (c.icon) {
        item->emitSignal("NewIcon").onInterface(kItemIface);
        item->emitPropertiesChangedSignal(kItemIface, {"IconName", "IconPixmap"});
      }
      // Parent 0 is the root: the host is told to fetch the whole tree again, not a single
      // submenu.
      if (c.layout) menu->emitSignal("LayoutUpdated").onInterface(kMenuIface).withArguments(c.revision, int32_t{0});
    } catch (...) {
      // A lost bus: nothing to tell anyone.
    }
  }

  // `f` runs with `mu` held, so it must not call back into the binding: model(), update() or
  // layout_revision() would lock the same mutex again. The changes are carried out of the locked
  // block by value, and the signals follow after it.
  template <class F>
  void change(F&& f) {
    Changes c;
    {
      std::lock_guard lock(mu);
      f(model);
      c = restate_locked();
    }
    signal(c);
  }

  // The pointer leads into `nodes` and is good only while `mu` is held, since restate_locked()
  // replaces the list. A negative id is refused before the cast, which would turn it into a huge
  // index.
  const Node* find_locked(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= nodes.size()) return nullptr;
    return &nodes[static_cast<size_t>(id)];
  }

  Layout layout_locked(int32_t id, int32_t depth, const std::vector<std::string>& wanted) const {
    const Node* n = find_locked(id);
    if (!n) throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", fmt::format("No menu item {}", id));
    std::vector<sdbus::Variant> children;
    // A depth of 0 gives the node without children, 1 adds its direct children, and a negative
    // depth gives the whole subtree. Asking for 2 passes 1 to the children and 0 to the
    // grandchildren; a negative depth is passed on as -1 and never runs out.
    if (depth != 0) {
      for (int32_t child : n->children)
        children.emplace_back(layout_locked(child, depth < 0 ? -1 : depth - 1, wanted));
    }
    return Layout(n->id, node_props(*n, wanted), std::move(children));
  }

  void clicked(int32_t id) {
    Changes c;
    {
      std::lock_guard lock(mu);
      const Node* n = find_locked(id);
      // The host may still show an older menu, so an id that no longer exists is ignored, and so
      // is a disabled entry.
      if (!n || !n->enabled) return;
      const MenuEntry entry = n->entry;
      const auto option = n->option;
      run_menu_action(model, entry, option);
      // Done in the same locked section as the action, so no other thread sees the new model
      // beside the old nodes.
      c = restate_locked();
    }
    signal(c);
  }

  Status register_with_watcher() {
    // Only the bus name is sent; the watcher expects the item at the usual path,
    // /StatusNotifierItem. The call blocks until the answer or the time limit.
    auto r = conn->call(kWatcher, "RegisterStatusNotifierItem", [&](sdbus::MethodCall& m) { m << bus_name; }, kCallLimit);
    if (!r) return std::move(r).error();
    return {};
  }

  void export_objects();
};

void TrayBinding::Impl::export_objects() {
  // The handlers belong to objects that Impl owns, so a strong pointer in them would form a cycle
  // and Impl would never be destroyed. `with` takes a strong one just for the length of a call,
  // and answers with a D-Bus error when Impl is gone.
  std::weak_ptr<Impl> weak = weak_from_this();
  auto with = [weak](auto f) {
    auto self = weak.lock();
    if (!self) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "The tray item is gone");
    return f(*self);
  };

  item = sdbus::createObject(conn->raw(), kItemPath);
  // Each item property is read through the same two layers: `with` keeps Impl alive during the
  // getter, and guarded() turns exceptions into D-Bus errors. A getter that reads the model must
  // take the lock itself.
  auto prop = [&](const char* name, auto getter) {
    item->registerProperty(name).onInterface(kItemIface).withGetter([with, getter] {
      return guarded([&] { return with(getter); });
    });
  };
  prop("Category", [](Impl&) { return std::string("ApplicationStatus"); });
  prop("Id", [](Impl&) { return std::string("quillfern"); });
  prop("Title", [](Impl& s) {
    std::lock_guard lock(s.mu);
    return title_of(s.model);
  });
  prop("Status", [](Impl&) { return std::string("Active"); });
  prop("WindowId", [](Impl&) { return int32_t{0}; });
  prop("IconThemePath", [](Impl&) { return std::string(); });
  prop("IconName", [](Impl& s) {
    std::lock_guard lock(s.mu);
    return icon_name_of(s.model);
  });
  prop("IconPixmap", [](Impl& s) {
    // Only the flag is read under the lock; the pixel data is copied after it is released, so
    // other threads do not wait for that.
    bool dark;
    {
      std::lock_guard lock(s.mu);
      dark = s.model.dark;
    }
    return pixmaps_of(dark);
  });
  prop("OverlayIconName", [](Impl&) { return std::string(); });
  prop("OverlayIconPixmap", [](Impl&) { return PixmapList{}; });
  prop("AttentionIconName", [](Impl&) { return std::string(); });
  prop("AttentionIconPixmap", [](Impl&) { return PixmapList{}; });
  prop("AttentionMovieName", [](Impl&) { return std::string(); });
  prop("ToolTip", [](Impl&) { return ToolTip(std::string(), PixmapList{}, std::string(), std::string()); });
  // False makes a primary click arrive as Activate instead of opening the menu.
  prop("ItemIsMenu", [](Impl&) { return false; });
  prop("Menu", [](Impl&) { return sdbus::ObjectPath(kMenuPath); });

  item->registerMethod("Activate").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs(
      [with](int32_t x, int32_t y) {
        guarded([&] {
          with([&](Impl& s) {
            // The click reloads the model, so it goes through change(), and whatever the reload
            // altered is signalled.
            s.change([&](TrayModel& m) { on_tray_activate(m, x, y); });
            return 0;
          });
          return 0;
        });
      });
  // No action of ours: the host shows the menu itself.
  item->registerMethod("SecondaryActivate").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs(
      [](int32_t, int32_t) {});
  item->registerMethod("ContextMenu").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs(
      [](int32_t, int32_t) {});
  item->registerMethod("Scroll").onInterface(kItemIface).withInputParamNames("delta", "orientation").implementedAs(
      [](int32_t, const std::string&) {});
  for (const char* s : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
    item->registerSignal(s).onInterface(kItemIface);
  item->registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>("status");
  // Puts the object on the bus, so its properties, methods and signals have to be declared before
  // this call.
  item->finishRegistration();

  menu = sdbus::createObject(conn->raw(), kMenuPath);
  menu->registerProperty("Version").onInterface(kMenuIface).withGetter([] { return uint32_t{3}; });
  menu->registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] { return std::string("ltr"); });
  menu->registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
  menu->registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] { return std::vector<std::string>{}; });
  menu->registerMethod("GetLayout")
      .onInterface(kMenuIface)
      .withInputParamNames("parentId", "recursionDepth", "propertyNames")
      .withOutputParamNames("revision", "layout")
      .implementedAs([with](int32_t parent, int32_t depth, const std::vector<std::string>& names) {
        return guarded([&] {
          return with([&](Impl& s) {
            // Revision and layout are read under one lock, so the number belongs to the very tree
            // that is returned.
            std::lock_guard lock(s.mu);
            return std::make_tuple(s.revision, s.layout_locked(parent, depth, names));
          });
        });
      });
  menu->registerMethod("GetGroupProperties")
      .onInterface(kMenuIface)
      .withInputParamNames("ids", "propertyNames")
      .withOutputParamNames("properties")
      .implementedAs([with](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
        return guarded([&] {
          return with([&](Impl& s) {
            std::lock_guard lock(s.mu);
            // Ids that no longer exist are left out of the answer, so one stale id does not fail
            // the whole group.
            std::vector<sdbus::Struct<int32_t, Props>> out;
            for (int32_t id : ids)
              if (const Node* n = s.find_locked(id)) out.emplace_back(id, node_props(*n, names));
            return out;
          });
        });
      });
  menu->registerMethod("GetProperty")
      .onInterface(kMenuIface)
      .withInputParamNames("id", "name")
      .withOutputParamNames("value")
      .implementedAs([with](int32_t id, const std::string& name) {
        return guarded([&] {
          return with([&](Impl& s) {
            std::lock_guard lock(s.mu);
            const Node* n = s.find_locked(id);
            if (!n) throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", fmt::format("No menu item {}", id));
            // Asking for one name gives one property or none. The label of a separator, for
            // instance, gives none and ends as an InvalidArgs error.
            auto props = node_props(*n, {name});
            if (props.empty())
              throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", fmt::format("No property {}", name));
            return props.begin()->second;
          });
        });
      });
  menu->registerMethod("Event")
      .onInterface(kMenuIface)
      .withInputParamNames("id", "eventId", "data", "timestamp")
      .implementedAs([with](int32_t id, const std::string& event, const sdbus::Variant&, uint32_t) {
        guarded([&] {
          // Other events, such as hovering or opening, are accepted and have no effect.
          if (event == "clicked") with([&](Impl& s) {
              s.clicked(id);
              return 0;
            });
          return 0;
        });
      });
  menu->registerMethod("EventGroup")
      .onInterface(kMenuIface)
      .withInputParamNames("events")
      .withOutputParamNames("idErrors")
      .implementedAs([with](const std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>& events) {
        return guarded([&] {
          return with([&](Impl& s) {
            std::vector<int32_t> unknown;
            for (const auto& e : events) {
              const int32_t id = std::get<0>(e);
              bool known;
              {
                // Held for the lookup only, because clicked() locks `mu` itself. An earlier click
                // in the group may have rebuilt the menu, so each id is checked against the nodes
                // of that moment.
                std::lock_guard lock(s.mu);
                known = s.find_locked(id) != nullptr;
              }
              if (!known) unknown.push_back(id);
              else if (std::get<1>(e) == "clicked") s.clicked(id);
            }
            return unknown;
          });
        });
      });
  menu->registerMethod("AboutToShow")
      .onInterface(kMenuIface)
      .withInputParamNames("id")
      .withOutputParamNames("needUpdate")
      .implementedAs([with](int32_t id) {
        return guarded([&] {
          return with([&](Impl& s) {
            // Only the root triggers a reload. Submenus need none of their own, since the whole
            // tree is rebuilt and published together.
            if (id != 0) return false;
            uint32_t before;
            {
              std::lock_guard lock(s.mu);
              before = s.revision;
            }
            // The files as they are now (a changed theme included), published
            // before the host gets its answer.
            s.change([](TrayModel& m) { load_tray_snapshot(m); });
            // change() has released the lock by now, so it is taken again for the comparison. The
            // revision follows the layout alone: a reload that alters just the icon signals the
            // icon and answers false here.
            std::lock_guard lock(s.mu);
            return s.revision != before;
          });
        });
      });
  menu->registerMethod("AboutToShowGroup")
      .onInterface(kMenuIface)
      .withInputParamNames("ids")
      .withOutputParamNames("updatesNeeded", "idErrors")
      .implementedAs([with](const std::vector<int32_t>& ids) {
        return guarded([&] {
          return with([&](Impl& s) {
            std::vector<int32_t> updates, unknown;
            for (int32_t id : ids) {
              bool known;
              {
                std::lock_guard lock(s.mu);
                known = s.find_locked(id) != nullptr;
              }
              if (!known) {
                unknown.push_back(id);
                continue;
              }
              // As in AboutToShow, only the root reloads; a known submenu is in neither list.
              if (id != 0) continue;
              uint32_t before;
              {
                std::lock_guard lock(s.mu);
                before = s.revision;
              }
              s.change([](TrayModel& m) { load_tray_snapshot(m); });
              std::lock_guard lock(s.mu);
              if (s.revision != before) updates.push_back(0);
            }
            return std::make_tuple(updates, unknown);
          });
        });
      });
  menu->registerSignal("ItemsPropertiesUpdated")
      .onInterface(kMenuIface)
      .withParameters<std::vector<sdbus::Struct<int32_t, Props>>,
                      std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>("updatedProps", "removedProps");
  // Changed labels, check marks and enabled states are announced with this signal too, as a new
  // layout.
  menu->registerSignal("LayoutUpdated").onInterface(kMenuIface).withParameters<uint32_t, int32_t>("revision", "parent");
  menu->registerSignal("ItemActivationRequested")
      .onInterface(kMenuIface)
      .withParameters<int32_t, uint32_t>("id", "timestamp");
  menu->finishRegistration();
}

TrayBinding::TrayBinding(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Impl can outlive the binding for a moment, while a handler or a registering thread holds it, so
// the objects are dropped here rather than left to its destructor. The subscription goes first, so
// that no new registration is started.
TrayBinding::~TrayBinding() {
  // The objects go before the connection they live on.
  impl_->watcher_changes = dbus::Subscription();
  impl_->menu.reset();
  impl_->item.reset();
}

// Each failure returns before a binding exists; the local `impl` then goes out of scope and takes
// the connection and the objects with it.
Result<std::shared_ptr<TrayBinding>> TrayBinding::publish(TrayModel model, std::chrono::milliseconds watcher_wait) {
  auto conn = dbus::Connection::open(dbus::BusKind::kSession, kCallLimit);
  if (!conn) return Error("Cannot publish the tray item on the session bus", std::move(conn).error());
  auto impl = std::make_shared<Impl>();
  impl->conn = std::move(*conn);
  impl->model = std::move(model);
  {
    std::lock_guard lock(impl->mu);
    (void)impl->restate_locked();
    // The first restate compares against an empty node list, finds a new layout and raises the
    // revision to 2. It is set back so that the first published layout is number 1.
    impl->revision = 1;
  }
  try {
    // The objects are in place before the item is registered, so a host that reads it at once gets
    // answers.
    impl->export_objects();
  } catch (const sdbus::Error& e) {
    return Error("Cannot publish the tray item on the session bus", Error(dbus::describe(e)));
  }
  // The pid keeps the names of several processes apart: pid 4321 gives
  // org.kde.StatusNotifierItem-4321-1.
  impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  const std::string name = impl->bus_name;
  auto owned = impl->conn->call(kBus, "RequestName", [&](sdbus::MethodCall& m) { m << name << uint32_t{4}; }, kCallLimit);
  if (!owned) return Error("Cannot publish the tray item on the session bus", std::move(owned).error());

  // A watcher that restarts (the panel was restarted) forgets us: register
  // again with its new owner, from a thread of its own (a call from the
  // loop thread could never be answered).
  std::weak_ptr<Impl> weak = impl;
  // Subscribed before the wait below, so that no change of owner can slip in between the two.
  auto sub = impl->conn->subscribe(
      fmt::format("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                  "member='NameOwnerChanged',arg0='{}'",
                  kWatcherName),
      [weak](sdbus::Message& msg) {
        std::string name, old_owner, new_owner;
        msg >> name >> old_owner >> new_owner;
        // An empty new owner means that the watcher has left; there is nobody to register with
        // until the next signal.
        if (new_owner.empty()) return;
        try {
          // The thread is detached and may start after the binding has gone; the weak pointer then
          // yields nothing and the registration is skipped.
          std::thread([weak] {
            if (auto self = weak.lock()) (void)self->register_with_watcher();
          }).detach();
        } catch (const std::system_error&) {
        }
      });
  if (!sub) return Error("Cannot publish the tray item on the session bus", std::move(sub).error());
  impl->watcher_changes = std::move(*sub);

  const auto until = std::chrono::steady_clock::now() + watcher_wait;
  for (;;) {
    // The question comes before the time check, so even a wait of 0 asks once. A failed call
    // counts as a watcher that is not there yet.
    auto has = impl->conn->call(kBus, "NameHasOwner", [](sdbus::MethodCall& m) { m << std::string(kWatcherName); },
                                kCallLimit);
    bool present = false;
    if (has) *has >> present;
    if (present) break;
    // A lost connection ends the wait early, since no watcher could appear on it any more.
    if (std::chrono::steady_clock::now() >= until || !impl->conn->alive())
      return Error(fmt::format("No status-notifier host: {} did not appear on the session bus within {} s",
                               kWatcherName, std::chrono::duration_cast<std::chrono::seconds>(watcher_wait).count()));
    std::this_thread::sleep_for(100ms);
  }
  if (auto r = impl->register_with_watcher(); !r)
    return Error(fmt::format("Cannot register the tray item with {}", kWatcherName), std::move(r).error());
  return std::shared_ptr<TrayBinding>(new TrayBinding(std::move(impl)));
}

void TrayBinding::update(const std::function<void(TrayModel&)>& change) {
  // Without a bus `change` is not called at all, and the model stays as it was.
  if (!alive()) return;
  impl_->change([&](TrayModel& m) { change(m); });
}

bool TrayBinding::alive() const { return impl_->conn->alive(); }

// Returns a copy, because a reference would be read outside the lock.
TrayModel TrayBinding::model() const {
  std::lock_guard lock(impl_->mu);
  return impl_->model;
}

uint32_t TrayBinding::layout_revision() const {
  std::lock_guard lock(impl_->mu);
  return impl_->revision;
}

// Needs no lock: the name is set in publish() before the binding exists and does not change
// afterwards.
const std::string& TrayBinding::bus_name() const { return impl_->bus_name; }

}  // namespace qf::tray
