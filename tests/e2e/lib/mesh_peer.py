"""One ClipboardMesh call made by a test peer, as python3-grpcio makes it.

Run in the peer's own network namespace (nsenter) or as another user; the
request and answer travel as hex so the caller keeps the protobuf classes.
argv: target method request_hex metadata_json [stream] [take]
Prints one JSON object: code, details, initial metadata, answer(s) in hex.
With QF_TLS_CERT and QF_TLS_KEY set the call goes over TLS, presenting that
certificate: QF_TLS_ROOT is the only certificate it accepts from the server
(the node it calls) and QF_TLS_NAME that node's id, which its certificate
names. With QF_TLS_ROOT and QF_TLS_NAME alone the call goes over TLS
presenting no certificate. Without any of them the call is plain HTTP/2
(pairing's transport).
"""
import json
import os
import sys

import grpc


def main():
    target, method, request_hex, md_json = sys.argv[1:5]
    stream = len(sys.argv) > 5 and sys.argv[5] == "stream"
    take = int(sys.argv[6]) if len(sys.argv) > 6 else None
    md = [tuple(x) for x in json.loads(md_json)]
    out = {"code": 0, "details": "", "metadata": [], "answers": []}
    options = [("grpc.max_receive_message_length", 64 << 20)]
    if "QF_TLS_ROOT" in os.environ:
        def read(name):
            if name not in os.environ:
                return None
            with open(os.environ[name], "rb") as f:
                return f.read()
        creds = grpc.ssl_channel_credentials(root_certificates=read("QF_TLS_ROOT"), private_key=read("QF_TLS_KEY"),
                                             certificate_chain=read("QF_TLS_CERT"))
        options.append(("grpc.ssl_target_name_override", os.environ["QF_TLS_NAME"]))
        channel = grpc.secure_channel(target, creds, options=options)
    else:
        channel = grpc.insecure_channel(target, options=options)
    with channel as ch:
        ident = lambda b: b
        try:
            if stream:
                call = ch.unary_stream(method, request_serializer=ident, response_deserializer=ident)(
                    bytes.fromhex(request_hex), metadata=md, timeout=30)
                for i, msg in enumerate(call):
                    out["answers"].append(msg.hex())
                    if take is not None and i + 1 >= take:
                        call.cancel()
                        break
                out["metadata"] = list(call.initial_metadata() or [])
            else:
                resp, call = ch.unary_unary(method, request_serializer=ident, response_deserializer=ident).with_call(
                    bytes.fromhex(request_hex), metadata=md, timeout=30)
                out["answers"].append(resp.hex())
                out["metadata"] = list(call.initial_metadata() or [])
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.CANCELLED or not out["answers"]:
                out["code"] = e.code().value[0]
                out["details"] = e.details()
    print(json.dumps(out))


main()
