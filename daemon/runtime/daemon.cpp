/*
 * Brings the daemon up in a fixed order and then serves until the gRPC server ends. The port is
 * settled first, because the node record, the discovery tasks and the listener all use it; the
 * node's files, vault and keys follow, with their file work sent to blocking threads. The
 * discovery, Bluetooth, IPC and sync tasks start next, and the TCP listener is bound after them.
 * Accepted HTTP/2 connections travel through a queue to the mesh service, which shares one IPC
 * context, and so one peer registry, with the IPC server.
 */
#include "daemon/runtime/daemon.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"
#include "core/config/device_name.hpp"
#include "core/config/node_record.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/preferences.hpp"
#include "core/config/state_file.hpp"
#include "core/runtime/entry.hpp"
#include "core/vault/layout.hpp"
#include "daemon/ble_beacon/ble_beacon.hpp"
#include "daemon/bluetooth/services.hpp"
#include "daemon/front/engine.hpp"
#include "daemon/front/front.hpp"
#include "daemon/ipc_server/server.hpp"
#include "daemon/ipc_server/vault_hooks.hpp"
#include "daemon/lan/advertiser.hpp"
#include "daemon/mesh_service/service.hpp"
#include "daemon/notifications/action_listener.hpp"
#include "core/peer_tls/identity.hpp"
#include "daemon/runtime/signing_key.hpp"
#include "daemon/server/delivery.hpp"
#include "daemon/runtime/split.hpp"
#include "daemon/runtime/takeover.hpp"
#include "daemon/server/peer_handoff.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/sync_loop.hpp"
#include "daemon/update/unit_migration.hpp"

namespace qf::daemon {

namespace {

using asio::ip::tcp;

// What lives as long as the daemon: the IPC context (with the one peer
// registry of the mesh "default"), the node record, the vault and its key,
// the ephemeral signing key.
struct DaemonContext {
  std::shared_ptr<IpcServerContext> ipc;
  std::shared_ptr<const NodeConfig> node;
  std::shared_ptr<const vault::VaultPaths> vault;
  std::shared_ptr<const vault::Key32> vault_key;
  std::shared_ptr<const SigningKeyPair> signing_key;
};

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back. The socket is closed before returning, so the number is not reserved.
std::optional<uint16_t> system_assigned_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  std::optional<uint16_t> port;
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

void write_node_record(NodeConfig& node, const fs::path& config_dir, const std::string& node_id, uint16_t port) {
  fs::path path = join(config_dir, "node.json");
  auto loaded = load_node_config(path);
  // A record that does not load gives way to defaults; one that does keeps its other settings, and
  // only the id and port are replaced.
  node = loaded ? std::move(loaded).value() : default_node_config();
  node.node_id = node_id;
  node.listen_port = port;
  (void)state::create_dirs(config_dir);
  (void)save_node_config(node, path);
}

// Each step runs only while ec is clear, so the first failure skips the rest and is the error
// returned.
Result<tcp::acceptor> bind_listener(asio::any_io_executor ex, uint16_t port) {
  tcp::acceptor acceptor(ex);
  asio::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) set_close_on_exec(acceptor.native_handle());
  // Must precede bind: it lets a restarted daemon take the port while old connections are still in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(128, ec);
  // The accept loop calls accept4 on the raw handle and waits when it gets EAGAIN; a blocking
  // handle would stall its thread there.
  if (!ec) acceptor.native_non_blocking(true, ec);
  if (ec) return Error::from_errno(ec.value());
  return acceptor;
}

}  // namespace

uint16_t choose_effective_port(uint16_t requested) {
  // 80 and 0 both fail this test and get a system port. If none can be had, 80 is returned as it
  // is and 0 becomes 5288.
  if (requested >= 1024 && udp_port_bindable(requested)) return requested;
  if (auto p = system_assigned_udp_port()) return *p;
  return requested == 0 ? kDefaultPort : requested;
}

rt::Task<Status> run_daemon(uint16_t requested_port) {
  rt::limit_allocator();
  if (requested_port == kDefaultPort) {
    co_await rt::run_blocking([] {
      update::migrate_systemd_user_unit();
      // A daemon given its own config directory or socket can run beside the user's usual one, so
      // it must not end it.
      if (!env_is_set("QUILLFERN_CONFIG_DIR") && !env_is_set("QUILLFERN_IPC_SOCKET")) {
        end_older_daemons();
        free_default_port();
      }
    });
  }
  // Chosen only after the clean-up above, so that a default port just freed can be kept instead of
  // replaced by a system one.
  uint16_t port = choose_effective_port(requested_port);
  fs::path config_dir = resolve_config_dir();

  auto ctx = std::make_shared<DaemonContext>();
  auto node = std::make_shared<NodeConfig>();
  auto started = co_await rt::run_blocking([&]() -> Status {
    fs::path prefs_path = join(config_dir, "config.json");
    auto prefs = load_settings_or_defaults(prefs_path);
    AppPreferences p = prefs ? std::move(prefs).value() : default_app_preferences();
    std::string node_id = ensure_local_peer_id(p, prefs_path);
    write_node_record(*node, config_dir, node_id, port);

    QF_TRY(vault_paths, vault::prepare_vault_paths_at(join(config_dir, "vault"), "default"));
    ctx->vault = std::make_shared<const vault::VaultPaths>(std::move(vault_paths));

    // An existing peers-default.json is the registry; a new empty
    // peers.json must not shadow it.
    QF_TRY(peers_path, peers_file_for_mesh(config_dir, "default"));
    QF_TRY(registry, load_peer_registry(peers_path));
    ctx->ipc = std::make_shared<IpcServerContext>();
    ctx->ipc->config_dir = config_dir;
    ctx->ipc->peers = std::move(registry);
    return Status();
  });
  if (!started) co_return started;
  ctx->node = node;
  const std::string node_id = node->node_id;

  // Held until the daemon ends; its key text is wiped then.
  auto identity = co_await rt::run_blocking(
      [&] { return tls::load_or_create_tls_credentials(join(config_dir, "certs"), node_id); });
  if (!identity) co_return std::move(identity).error();

  auto signing = std::make_shared<SigningKeyPair>();
  make_ephemeral_signing_key(*signing);
  ctx->signing_key = signing;

  auto key = co_await rt::run_blocking([&] { return vault::load_or_create_vault_key(*ctx->vault); });
  if (!key) co_return std::move(key).error();
  ctx->vault_key = std::make_shared<const vault::Key32>(*key);

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, lan::run_lan_advertiser(config_dir, node_id, port), asio::detached);
  lan::spawn_discovery_task(config_dir, node_id, port);
  {
    // Starts from the defaults, so a seam not replaced below keeps its default; the replacements
    // must be in place before bt is handed on.
    bluetooth::BluetoothSeams bt = bluetooth::default_bluetooth_seams();
    bt.start_beacon = [](const std::filesystem::path& dir, const std::string& id, uint16_t p) {
      ble::start_ble_beacon(dir, id, p);
    };
    bt.cached_bluez_devices = [] { return ble::fresh_bluez_devices(); };
    // An empty answer also falls back to bluetoothctl.
    bt.list_bluez_devices = [] { return ble::list_bluez_devices_blocking().value_or(std::vector<std::string>{}); };
    bt.deliver = [node_id](const vault::StoredClipEntry& entry, const std::string& mesh) {
      server::deliver_received_clip(entry, mesh, node_id);
    };
    bluetooth::install_bluetooth_seams(bt);
    bluetooth::start_bluetooth_services(config_dir, node_id, port, ex, bt);
  }
  notifications::spawn_notification_action_listener(node_id);
  // The vault and the clip intake (core/hooks) for NotifyClip and Copy.
  ctx->ipc->clips = vault_clip_hooks();
  // A clip stored by Copy goes to the mesh's peers before its intake; clips
  // and removals from peers are passed on by the handlers through the same
  // push and fan-out.
  ctx->ipc->clips.load_node_state = [](const IpcStoredClip& clip, const std::string& mesh) -> rt::Task<void> {
    return sync::push_clip_to_trusted_peers(clip, mesh);
  };
  server::set_peer_handoff({sync::push_clip_to_trusted_peers, sync::fan_out_clip_removal});
  // The lambda is handed over uncalled, so co_spawn keeps its captures alive while the coroutine
  // runs; calling it here would leave the coroutine reading a destroyed temporary.
  asio::co_spawn(
      ex, [ipc = ctx->ipc]() -> rt::Task<void> { (void)co_await run_ipc_server(ipc); }, asio::detached);
  sync::spawn_mesh_sync_loop(node_id);

  // The earlier port check was for UDP; if TCP cannot bind the same number, start-up ends here
  // with the system's error.
  auto listener = bind_listener(ex, port);
  if (!listener) co_return std::move(listener).error();
  // The accept loop takes the acceptor by reference, so the copy of this pointer in its task keeps
  // it alive.
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener).value());

  if (port == kDefaultPort) asio::co_spawn(ex, front::run_dashboard_startup(port), asio::detached);

  auto service = std::make_shared<mesh_service::ClipboardMeshService>();
  service->node_id = node_id;
  service->vault = ctx->vault;
  service->registry = ctx->ipc;
  service->signing_key = ctx->signing_key;
  // Pulls of a manifest or a range over this port's HTTP get PullPayload's
  // answer at once, whether or not a web engine is there.
  auto pull = std::make_shared<const rpc::ClipboardMeshHandlers>(mesh_service::clipboard_mesh_handlers(service));
  // The handler is called directly, without gRPC, on a request carrying the connection and caller
  // the front end supplies. A failed call becomes nullopt, so its status is not passed on.
  front::set_pull_answerer(
      [pull](std::string id, rpc::ConnectionInfo conn,
             tls::VerifiedCaller caller) -> rt::Task<std::optional<rpc::PayloadStream>> {
        rpc::RpcRequest<rpc::PayloadRequest> req;
        req.message.clip_id = std::move(id);
        req.connection = std::move(conn);
        req.caller = std::move(caller);
        auto result = co_await pull->pull_payload(std::move(req));
        if (!result.ok()) co_return std::nullopt;
        co_return std::move(result.message());
      });

  auto queue = std::make_shared<mesh_service::ConnectionQueue>(ex, mesh_service::kConnectionQueueCapacity);
  asio::co_spawn(
      ex,
      [acceptor, queue, port]() -> rt::Task<void> { co_await accept_http_front_connections(*acceptor, queue, port); },
      asio::detached);

  // The coroutine waits here for the daemon's life, which keeps its locals, such as the TLS
  // identity, until the server ends.
  co_await mesh_service::serve_clipboard_mesh(queue, service);
  co_return Status();
}

}  // namespace qf::daemon
