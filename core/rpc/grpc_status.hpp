#pragma once
// gRPC statuses, metadata and the header rules both sides of the mesh RPC
// share: percent-encoding of "grpc-message", "grpc-timeout" values and which
// header names and values we are willing to send.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qf::rpc {

enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// Header names in lower case as HTTP/2 carries them, values as received,
// in arrival order; a name may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The first value under `name`, or nothing.
const std::string* find_metadata(const Metadata& md, std::string_view name);

struct RpcStatus {
  StatusCode code = StatusCode::Unknown;
  std::string message;
  Metadata metadata;
};

template <class T>
struct RpcResponse {
  T message;
  Metadata metadata;
};

// A response message with its metadata, or a status.
template <class T>
class CallResult {
 public:
  CallResult(RpcResponse<T> r) : v_(std::move(r)) {}
  CallResult(RpcStatus s) : v_(std::move(s)) {}
  bool ok() const { return v_.index() == 0; }
  RpcResponse<T>& response() { return std::get<0>(v_); }
  const RpcResponse<T>& response() const { return std::get<0>(v_); }
  T& message() { return response().message; }
  const T& message() const { return response().message; }
  RpcStatus& status() { return std::get<1>(v_); }
  const RpcStatus& status() const { return std::get<1>(v_); }

 private:
  std::variant<RpcResponse<T>, RpcStatus> v_;
};

// "grpc-message" form: control bytes, bytes above 0x7E, space and " # < > ?
// ` { } become %XX; everything else, '%' included, is sent as it is.
std::string percent_encode_grpc_message(std::string_view text);
// Undoes %XX; a '%' not followed by two hex digits stays as it is.
std::string percent_decode_grpc_message(std::string_view text);

// "grpc-timeout": one to eight digits and a unit H, M, S, m, u or n. A value
// past the nanosecond range of int64 (from "2562048H") saturates to its maximum.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

// Values we send must be printable ASCII (0x20-0x7E): a peer's header parser
// never sees a control byte or a byte it might read as another charset.
bool is_sendable_header_value(std::string_view value);
// Lower-case token characters only, and not a pseudo-header.
bool is_sendable_header_name(std::string_view name);

// "Error, message length too large: found {} bytes, the limit is: {} bytes"
RpcStatus message_too_large(size_t found, size_t limit);

}  // namespace qf::rpc
