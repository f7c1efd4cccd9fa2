// The tray item on a private session bus, registered with a stand-in
// watcher, read and driven the way a panel does.
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/bus_fixture.hpp"
#include "core/base/clock.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/transfer_state.hpp"
#include "desktop/dbus/connection.hpp"
#include "desktop/tray/sni.hpp"
#include "unit/config/test_util.hpp"

namespace qf::tray {
namespace {

using namespace std::chrono_literals;
using qf::testing::BusType;
using qf::testing::PrivateBus;
using qf::testing::slurp;
using qf::testing::spit;
using qf::testing::TempDir;

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using Pixmaps = std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>;

// One decoded menu entry. On the wire an entry is a struct of id, properties and children, where
// each child is a variant holding another such struct; here the children are plain items that a
// test can index.
struct Item {
  int32_t id = 0;
  Props props;
  std::vector<Item> children;
  std::string label() const {
    // Having a "type" property at all is taken to mean a separator, since ordinary entries are of
    // the default type and need not send one.
    if (auto it = props.find("type"); it != props.end()) return "---";
    auto it = props.find("label");
    return it == props.end() ? "" : it->second.get<std::string>();
  }
  bool enabled() const {
    auto it = props.find("enabled");
    // The menu protocol lets a property at its default value be left out, and entries are enabled
    // by default. A missing "enabled" therefore means true.
    return it == props.end() || it->second.get<bool>();
  }
};

// Recurses through the whole tree, unwrapping each child variant into the same struct type as its
// parent.
Item to_item(const Layout& l) {
  Item i{std::get<0>(l), std::get<1>(l), {}};
  for (const auto& v : std::get<2>(l)) i.children.push_back(to_item(v.get<Layout>()));
  return i;
}

// A panel: a connection of its own, watching the item's signals.
struct Panel {
  std::shared_ptr<dbus::Connection> conn;
  std::string name;
  // Written by the signal handler and polled by the test, so they are atomic in case the two run
  // on different threads.
  std::atomic<int> new_title{0}, new_icon{0}, layout_updated{0};
  // Declared last and so destroyed first, while the counters its handler writes to and the
  // connection still exist.
  dbus::Subscription sub;

  explicit Panel(std::string item_name) : name(std::move(item_name)) {
    auto c = dbus::Connection::open(dbus::BusKind::kSession, 5s);
    EXPECT_TRUE(c);
    conn = *c;
    // The rule matches signals from any sender and interface; the handler picks out three by
    // member name alone. It captures this, so a panel has to stay where it was built.
    auto s = conn->subscribe("type='signal'", [this](sdbus::Message& m) {
      if (m.getMemberName() == "NewTitle") ++new_title;
      if (m.getMemberName() == "NewIcon") ++new_icon;
      if (m.getMemberName() == "LayoutUpdated") ++layout_updated;
    });
    EXPECT_TRUE(s);
    sub = std::move(*s);
  }
  dbus::Endpoint item() const { return {name, "/StatusNotifierItem", "org.kde.StatusNotifierItem"}; }
  // The menu is a separate object with an interface of its own, under the same bus name as the
  // item.
  dbus::Endpoint menu() const { return {name, "/MenuBar", "com.canonical.dbusmenu"}; }

  // Asks for every property in one call; the argument names the interface they belong to. A failed
  // call is reported as a test failure and gives an empty map.
  Props all() {
    auto r = conn->call({name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties"}, "GetAll",
                        [](sdbus::MethodCall& m) { m << std::string("org.kde.StatusNotifierItem"); }, 5s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    Props p;
    if (r) *r >> p;
    return p;
  }
  // Parent 0 is the root, depth -1 asks for the complete tree, and the empty list of names asks
  // for all properties. The reply starts with the layout's revision, which tests compare to see
  // that the menu was rebuilt.
  std::pair<uint32_t, Item> layout() {
    auto r = conn->call(menu(), "GetLayout", [](sdbus::MethodCall& m) {
      m << int32_t{0} << int32_t{-1} << std::vector<std::string>{};
    }, 5s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    uint32_t rev = 0;
    Layout l;
    if (r) *r >> rev >> l;
    return {rev, to_item(l)};
  }
  // Sends the event a panel sends for a chosen entry: id, kind, data and a timestamp. It waits for
  // the reply, so a test can look at the effects on disk right after it returns.
  void click(int32_t id) {
    auto r = conn->call(menu(), "Event", [id](sdbus::MethodCall& m) {
      m << id << std::string("clicked") << sdbus::Variant(int32_t{0}) << uint32_t{0};
    }, 5s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  // The answer tells a panel whether to fetch the layout again before showing it. A failed call
  // also reads as false.
  bool about_to_show(int32_t id) {
    auto r = conn->call(menu(), "AboutToShow", [id](sdbus::MethodCall& m) { m << id; }, 5s);
    bool need = false;
    if (r) *r >> need;
    return need;
  }
  // A round trip through the bus: signals sent before it have arrived.
  void settle() { (void)conn->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"}, "GetId", nullptr, 5s); }
};

// The surroundings of one tray item: its own config directory, tool directory and session bus. The
// directories are declared before the bus, so they are removed only after it is destroyed.
struct Node {
  TempDir dir;
  TempDir bin;
  std::unique_ptr<PrivateBus> bus;
  // Built from dir, which therefore has to be declared above it.
  std::filesystem::path watcher_log = dir / "watcher.log";

  Node() {
    ::setenv("QUILLFERN_CONFIG_DIR", (dir / "qf").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // Desktop tools that are not there, and a zenity that logs its arguments.
    spit(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir / "zenity.log").string() + "'\nexit 1\n");
    ::chmod((bin / "zenity").c_str(), 0755);
    ::setenv("PATH", (bin.path.string() + ":/usr/bin:/bin").c_str(), 1);

    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // Two meshes, so that the menu has something to switch to.
    MeshRegistry reg = default_mesh_registry();
    reg.meshes.push_back({"lab", "11111111-1111-4111-8111-111111111111", 1});
    std::filesystem::create_directories(dir / "qf");
    EXPECT_TRUE(save_mesh_registry(reg, dir / "qf/meshes.json"));
    // Made last, when the environment is in place for whatever the bus starts.
    bus = std::make_unique<PrivateBus>(BusType::kSession);
  }
  // Waits until the watcher owns its name, because publishing an item needs a watcher to register
  // with.
  void start_watcher() {
    bus->spawn({"/usr/bin/python3", std::string(QF_SOURCE_DIR) + "/tests/e2e/lib/sni_watcher.py", watcher_log.string()});
    ASSERT_TRUE(bus->wait_for_name(kWatcherName));
  }
  // Loads the model from the files on disk before publishing, as the constructor left them. After
  // a failure the result is null, so each test checks it before use.
  std::shared_ptr<TrayBinding> publish() {
    TrayModel m;
    load_tray_snapshot(m);
    auto b = TrayBinding::publish(m);
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    return b ? *b : nullptr;
  }
};

// Until `pred` holds, at most 30 s.
template <class P>
bool eventually(P pred) {
  // The condition is tested before the clock, so one that already holds returns at once, and a
  // slow machine costs time only when something is missing.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(TrayItem, PropertiesForThePanel) {
  Node n;
  n.start_watcher();
  auto tray = n.publish();
  ASSERT_TRUE(tray);
  // The blank before the name and the newline after it make this match a whole name, not one that
  // merely begins or ends the same way.
  EXPECT_TRUE(eventually([&] { return slurp(n.watcher_log).find(" " + tray->bus_name() + "\n") != std::string::npos; }));
  EXPECT_TRUE(tray->bus_name().starts_with("org.kde.StatusNotifierItem-"));
  Panel panel(tray->bus_name());
  Props p = panel.all();
  EXPECT_EQ(p["Id"].get<std::string>(), "quillfern");
  EXPECT_EQ(p["Category"].get<std::string>(), "ApplicationStatus");
  EXPECT_EQ(p["Status"].get<std::string>(), "Active");
  EXPECT_EQ(p["Title"].get<std::string>(), "QuillFern [default]");
  EXPECT_FALSE(p["ItemIsMenu"].get<bool>());
  EXPECT_EQ(p["IconName"].get<std::string>(), "quillfern-light");
  EXPECT_EQ(p["Menu"].get<sdbus::ObjectPath>(), "/MenuBar");
  auto pix = p["IconPixmap"].get<Pixmaps>();
  ASSERT_EQ(pix.size(), 2u);
  EXPECT_EQ(std::get<0>(pix[0]), 48);
  EXPECT_EQ(std::get<2>(pix[0]).size(), 9216u);
  EXPECT_EQ(std::get<0>(pix[1]), 24);
  EXPECT_EQ(std::get<2>(pix[1]).size(), 2304u);
  const auto light = std::get<2>(pix[0]);

  // A dark theme preference: the other icon, signalled once; a reload that
  // changes nothing signals nothing.
  spit(n.dir / "qf/config.json", "{\"theme\": \"Dark\"}");
  // The callback edits the model, and the item then signals only what differs from before.
  tray->update([](TrayModel& m) { load_tray_snapshot(m); });
  panel.settle();
  // Polled even after the round trip, since the handler may still be counting when the reply is
  // back.
  EXPECT_TRUE(eventually([&] { return panel.new_icon == 1; }));
  p = panel.all();
  EXPECT_EQ(p["IconName"].get<std::string>(), "quillfern-dark");
  EXPECT_NE(std::get<2>(p["IconPixmap"].get<Pixmaps>()[0]), light);
  tray->update([](TrayModel& m) { load_tray_snapshot(m); });
  panel.settle();
  // The second reload read the same files, so the count stays at 1. The title and the layout do
  // not depend on the theme, so their signals never came.
  EXPECT_EQ(panel.new_icon, 1);
  EXPECT_EQ(panel.new_title, 0);
  EXPECT_EQ(panel.layout_updated, 0);
}

// Follows one item through a mesh switch, running transfers, a cancel, an outside change and a
// primary click. The steps build on each other: each starts from the files and the revision the
// one before left.
TEST(TrayItem, MenuLayoutAndClicks) {
  Node n;
  n.start_watcher();
  auto tray = n.publish();
  ASSERT_TRUE(tray);
  Panel panel(tray->bus_name());
  auto [rev, root] = panel.layout();
  std::vector<std::string> top;
  for (const auto& c : root.children) top.push_back(c.label());
  EXPECT_EQ(top, (std::vector<std::string>{"_Mesh: default", "---", "_Open Web Dashboard", "_About QuillFern", "---",
                                           "_Quit"}));
  const Item& sub = root.children[0];
  EXPECT_EQ(sub.props.at("children-display").get<std::string>(), "submenu");
  // On the bus the radio group is spread out into one entry per mesh. Two meshes plus separator,
  // status, join, create, rename and delete make eight, which puts rename and delete at 6 and 7.
  ASSERT_EQ(sub.children.size(), 8u);
  EXPECT_EQ(sub.children[0].props.at("toggle-type").get<std::string>(), "radio");
  EXPECT_EQ(sub.children[0].props.at("toggle-state").get<int32_t>(), 1);
  EXPECT_EQ(sub.children[1].label(), "lab");
  EXPECT_EQ(sub.children[1].props.at("toggle-state").get<int32_t>(), 0);
  EXPECT_FALSE(sub.children[6].enabled());  // rename, for "default"
  EXPECT_FALSE(sub.children[7].enabled());  // delete

  // Choosing "lab" switches the registry and retitles the item.
  panel.click(sub.children[1].id);
  EXPECT_EQ(read_active_mesh_name(n.dir / "qf"), "lab");
  EXPECT_EQ(panel.all()["Title"].get<std::string>(), "QuillFern [lab]");
  // Signals reach the panel on their own path, so they are awaited; one switch must give exactly
  // one of each.
  EXPECT_TRUE(eventually([&] { return panel.new_title == 1 && panel.layout_updated == 1; }));
  auto [rev2, root2] = panel.layout();
  EXPECT_GT(rev2, rev);
  EXPECT_EQ(root2.children[0].label(), "_Mesh: lab");
  EXPECT_TRUE(root2.children[0].children[6].enabled());

  // Two running transfers: two disabled lines, the cancel item, a separator.
  for (const char* name : {"a_b.iso", "c.png"}) {
    ActiveTransferEntry t;
    t.clip_id = name;
    t.file_name = name;
    t.total_bytes = 10;
    t.updated_at_ms = now_ms();
    ASSERT_TRUE(update_transfer_entry(n.dir / "qf", t));
  }
  // The panel asks before it opens the menu: the answer comes after the
  // reload has been published.
  EXPECT_TRUE(panel.about_to_show(0));
  auto [rev3, root3] = panel.layout();
  EXPECT_GT(rev3, rev2);
  // Two transfer lines, the cancel item and a separator come before the usual six entries.
  ASSERT_EQ(root3.children.size(), 10u);
  EXPECT_NE(root3.children[0].label().find("a__b.iso"), std::string::npos) << root3.children[0].label();
  EXPECT_FALSE(root3.children[0].enabled());
  EXPECT_FALSE(root3.children[1].enabled());
  EXPECT_EQ(root3.children[2].label(), "_Cancel Active Transfer");
  EXPECT_EQ(root3.children[3].label(), "---");
  panel.click(root3.children[2].id);
  // Cancelling has taken the transfers out of the menu again. With nothing changed since, the next
  // question before showing gets false.
  EXPECT_EQ(panel.layout().second.children.size(), 6u);
  EXPECT_FALSE(panel.about_to_show(0));

  // A change made elsewhere reaches the item at the next reload.
  MeshRegistry reg = *load_mesh_registry(n.dir / "qf/meshes.json");
  // Saved straight to the file, without telling the item, as another process would do it.
  reg.active_mesh = "default";
  ASSERT_TRUE(save_mesh_registry(reg, n.dir / "qf/meshes.json"));
  tray->update([](TrayModel& m) { load_tray_snapshot(m); });
  EXPECT_EQ(panel.all()["Title"].get<std::string>(), "QuillFern [default]");

  // A primary click opens the quick menu at the pointer: its zenity form, as
  // the history window script finds no GUI toolkit.
  std::filesystem::create_directories(n.dir / "py/gi");
  // Modules on PYTHONPATH are found before installed ones, so these two make the imports fail even
  // on a machine that has the toolkits.
  spit(n.dir / "py/gi/__init__.py", "raise ImportError('no gi')\n");
  spit(n.dir / "py/tkinter.py", "raise ImportError('no tk')\n");
  ::setenv("PYTHONPATH", (n.dir / "py").c_str(), 1);
  auto a = panel.conn->call(panel.item(), "Activate", [](sdbus::MethodCall& m) { m << int32_t{10} << int32_t{20}; }, 5s);
  ASSERT_TRUE(a) << a.error().message;
  // The fake zenity writes each argument on a line of its own, so the title can be matched up to
  // its newline. The form opens apart from the reply to Activate, hence the polling.
  EXPECT_TRUE(eventually([&] {
    return slurp(n.dir / "zenity.log").find("--title=QuillFern Quick Menu — Mesh: default\n") != std::string::npos;
  }));
}

TEST(TrayItem, RegistersAgainWithANewWatcherAndNeedsOne) {
  Node n;
  {
    // No watcher is running yet, so this has to fail within the short limit, with an error that
    // names what is missing.
    auto none = TrayBinding::publish(TrayModel{}, 300ms);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("org.kde.StatusNotifierWatcher"), std::string::npos);
  }
  n.start_watcher();
  auto tray = n.publish();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(eventually([&] { return !slurp(n.watcher_log).empty(); }));
  // The panel restarts: its new watcher hears from us again.
  for (pid_t pid : n.bus->children) ::kill(pid, SIGKILL);
  // Leaves the list holding only the watcher spawned next.
  n.bus->children.clear();
  // A log of its own proves that the name was registered a second time. Nothing calls the item in
  // between, so it has to notice the new watcher by itself.
  const auto second = n.dir / "watcher2.log";
  n.bus->spawn({"/usr/bin/python3", std::string(QF_SOURCE_DIR) + "/tests/e2e/lib/sni_watcher.py", second.string()});
  EXPECT_TRUE(eventually([&] { return slurp(second).find(tray->bus_name()) != std::string::npos; }));
}

}  // namespace
}  // namespace qf::tray
