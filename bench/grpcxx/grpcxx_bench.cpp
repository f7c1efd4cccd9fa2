// The same two loads as bench/rpc.cpp (a PullPayload stream of 100 MiB in
// 64 KiB chunks; 10,000 SyncClips calls on one channel) on gRPC C++, for
// comparison only: this program is never part of quillfern. Built and run by
// run.sh beside it.

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "quillfern/v1/clipboard_mesh.grpc.pb.h"

namespace pb = quillfern::v1;
// Forks a child that serves both calls on a loopback port, while the parent acts as the client and
// does the measuring. The child sends its port through a pipe, so the parent connects only once
// the server has been started. The parent then runs three streams, a warm-up and the timed unary
// calls, reading /proc for the CPU time and memory of both processes. The server runs until the
// parent kills it at the end.
constexpr size_t kChunk = 64 * 1024;
// 104,857,600 bytes in pieces of 65,536 make 1,600 messages.
constexpr size_t kChunks = 100 * 1024 * 1024 / kChunk;
constexpr int kMax = 256 * 1024 * 1024;

// The key includes its colon. What follows it is returned with its leading whitespace, which is
// why the formats in main put no space before %s.
std::string status_line(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(std::string(key).size());
  return "?";
}

// User plus system time so far, in seconds. The command name in the second field may itself
// contain spaces or parentheses, so parsing starts after the last ')'. Skipping two characters
// makes the first word read field 3, and fields 14 and 15 are the two tick counts.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Service final : public pb::ClipboardMesh::Service {
  grpc::Status PullPayload(grpc::ServerContext*, const pb::PayloadRequest* req,
                           grpc::ServerWriter<pb::PayloadChunk>* writer) override {
    const std::string data(kChunk, 'x');
    for (size_t i = 0; i < kChunks; ++i) {
      pb::PayloadChunk c;
      c.set_clip_id(req->clip_id());
      c.set_chunk_index(i);
      c.set_total_chunks(kChunks);
      c.set_chunk_ciphertext(data);
      // Write returns false once the stream is broken, for example when the client has gone, and
      // no later chunk could be delivered.
      if (!writer->Write(c)) break;
    }
    return grpc::Status::OK;
  }
  grpc::Status SyncClips(grpc::ServerContext*, const pb::SyncRequest* req, pb::SyncResponse* resp) override {
    resp->set_mesh_id(req->mesh());
    return grpc::Status::OK;
  }
};

// "unary" as the first argument runs only the unary load (for strace -c).
int main(int argc, char** argv) {
  const bool unary_only = argc > 1 && std::string(argv[1]) == "unary";
  int fds[2];
  if (pipe(fds) != 0) return 1;
  // The fork comes before either process creates a gRPC object, because threads started by the
  // library would not exist in the child.
  const pid_t child = fork();
  if (child == 0) {
    Service service;
    int port = 0;
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free one. The number is stored in port by BuildAndStart, so
    // it can be sent only after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.SetMaxReceiveMessageSize(kMax);
    b.SetMaxSendMessageSize(kMax);
    b.RegisterService(&service);
    auto server = b.BuildAndStart();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    server->Wait();
    _exit(0);
  }
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMax);
  args.SetMaxSendMessageSize(kMax);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  auto stub = pb::ClipboardMesh::NewStub(channel);

  using clock = std::chrono::steady_clock;
  for (int round = 0; round < (unary_only ? 0 : 3); ++round) {
    // Both CPU readings are totals since process start, so each round subtracts its own starting
    // values.
    const double cs = cpu_seconds(child), cc = cpu_seconds(getpid());
    const auto t0 = clock::now();
    grpc::ClientContext ctx;
    pb::PayloadRequest req;
    req.set_clip_id("bench");
    auto reader = stub->PullPayload(&ctx, req);
    pb::PayloadChunk c;
    size_t bytes = 0;
    while (reader->Read(&c)) bytes += c.chunk_ciphertext().size();
    // Read returning false only means that no more messages come; Finish tells whether the stream
    // ended well or failed.
    const auto st = reader->Finish();
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    std::printf("grpc++ PullPayload 100MiB: %.1f MB/s (%zu bytes, %s), cpu ms server %.0f client %.0f\n",
                bytes / s / 1e6, bytes, st.ok() ? "ok" : st.error_message().c_str(),
                (cpu_seconds(child) - cs) * 1000, (cpu_seconds(getpid()) - cc) * 1000);
  }
  constexpr int kCalls = 10000;
  // Warm-up, as in bench/rpc.cpp: the channel connects on the first call.
  for (int i = 0; i < 1000; ++i) {
    // A ClientContext serves a single call, so each pass needs a fresh one.
    grpc::ClientContext ctx;
    pb::SyncRequest req;
    req.set_mesh("default");
    pb::SyncResponse resp;
    if (!stub->SyncClips(&ctx, req, &resp).ok()) return 1;
  }
  // Taken after the warm-up, so connecting and the first 1,000 calls are not counted.
  const double cs = cpu_seconds(child), cc = cpu_seconds(getpid());
  const auto t0 = clock::now();
  for (int i = 0; i < kCalls; ++i) {
    grpc::ClientContext ctx;
    pb::SyncRequest req;
    req.set_mesh("default");
    pb::SyncResponse resp;
    if (!stub->SyncClips(&ctx, req, &resp).ok()) return 1;
  }
  const double s = std::chrono::duration<double>(clock::now() - t0).count();
  std::printf("grpc++ Unary10k: %.0f calls/s, cpu ms server %.0f client %.0f\n", kCalls / s,
              (cpu_seconds(child) - cs) * 1000, (cpu_seconds(getpid()) - cc) * 1000);
  // Must be read while the child is alive. The peak covers its whole life, including the streams
  // unless only the unary load ran.
  std::printf("grpc++ server peak RSS:%s, threads:%s\n", status_line(child, "VmHWM:").c_str(),
              status_line(child, "Threads:").c_str());
  std::printf("grpc++ client peak RSS:%s, threads:%s\n", status_line(getpid(), "VmHWM:").c_str(),
              status_line(getpid(), "Threads:").c_str());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
