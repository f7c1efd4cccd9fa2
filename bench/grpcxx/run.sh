#!/bin/bash
# Builds and runs the gRPC C++ comparison for bench/rpc.cpp. Needs the Debian
# packages libgrpc++-dev and protobuf-compiler-grpc, which quillfern itself
# never uses. Usage: bench/grpcxx/run.sh [build-dir [unary]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
out=${1:-$(mktemp -d)}
mkdir -p "$out"
protoc -I "$src/proto" --cpp_out="$out" --grpc_out="$out" \
  --plugin=protoc-gen-grpc="$(command -v grpc_cpp_plugin)" quillfern/v1/clipboard_mesh.proto
g++ -std=c++17 -O2 -I "$out" "$here/grpcxx_bench.cpp" "$out/quillfern/v1/clipboard_mesh.pb.cc" \
  "$out/quillfern/v1/clipboard_mesh.grpc.pb.cc" -o "$out/grpcxx_bench" $(pkg-config --cflags --libs grpc++ protobuf)
"$out/grpcxx_bench" "${@:2}"
