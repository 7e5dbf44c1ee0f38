#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the tests' knxd captures and hand-made
relay frames, tokens and HTTP requests. Run it again after the captures change."""
import base64
import json
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
CAPTURES = HERE.parent / "tests" / "fixtures" / "knx"
CORPUS = HERE / "corpus"
SAFETY = b"home"
BRIDGE_KEY = "00112233445566778899aabbccddeeff"
BRIDGE_HOST = "127.0.0.1:34567"


def capture(name):
    return bytes.fromhex("".join((CAPTURES / f"{name}.hex").read_text().split()))


def captures():
    return {p.stem: capture(p.stem) for p in sorted(CAPTURES.glob("*.hex"))}


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def frame(kind, content):
    return SAFETY + struct.pack(">H", kind) + content


def discovery_item(response, interval=10, **overrides):
    item = {"deviceName": "remote", "address": "192.168.1.50:3671",
            "timestamp": "2024-05-01T12:00:00Z", "dataSize": len(response),
            "data": base64.b64encode(response).decode(), "intervalSeconds": interval}
    item.update(overrides)
    return json.dumps(item).encode()


def segment(value):
    return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()


def token(payload, header=None):
    return ".".join([segment(header or {"alg": "HS256", "typ": "JWT"}), segment(payload), "c2ln"])


def http(method, path, headers, body=b""):
    lines = [f"{method} {path} HTTP/1.1"] + [f"{k}: {v}" for k, v in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def main():
    frames = captures()
    response = frames["search_response"]

    for name, data in frames.items():
        write("knx_codec", name, data)
    for name in ("search_response", "description_response", "search_request"):
        write("discovery_response", name, frames[name])

    write("discovery_item", "search_response", discovery_item(response))
    write("discovery_item", "own_name", discovery_item(
        response[:38] + b"QX ".ljust(30, b"\0")[:30] + response[68:]))
    write("discovery_item", "upper_case_keys", json.dumps(
        {"DeviceName": "x", "DATA": base64.b64encode(response).decode(), "IntervalSeconds": 5}).encode())
    write("discovery_item", "not_a_response", discovery_item(frames["search_request"]))

    relay = {
        "udp": frame(1, b"127.0.0.1:3671|" + frames["tunnelling_request_from_server"]),
        "pong": frame(2, struct.pack(">I", 7) + b"\0" * 4),
        "latency": frame(3, struct.pack(">q", 1500)),
        "metadata": frame(4, json.dumps({"client_id": "c1", "timestamp": 1714564800,
                                         "nested": {"a": [1, 2.5, None, True]}}).encode()),
        "metadata_null": frame(4, b"null"),
        "discovery": frame(5, discovery_item(response)),
        "disconnect": frame(6, json.dumps({"reason": "peer"}).encode()),
        "notify": frame(7, json.dumps({"message": "maintenance"}).encode()),
        "header_only": frame(4, b""),
    }
    for name, data in relay.items():
        write("relay_frame", name, data)

    claims = {"iat": 1000, "exp": 4102444800, "role": "integrator", "callerIP": "127.0.0.1",
              "device": {"DeviceUUID": "dev-1", "KNXRemoteAccessVersion": "1.2",
                         "KNXRemoteAccessProtocolVersion": 1},
              "relay": {"API": "http://127.0.0.1:9", "Country": "de", "Name": "Relay"},
              "project": {"name": "Home", "uuid": "p-1", "country": "de"},
              "user": {"uuid": "u-1", "email": "a@b.invalid", "firstName": "A", "lastName": "B"}}
    write("token_claims", "full", token(claims))
    write("token_claims", "alg_none", token(claims, {"alg": "none", "typ": "JWT"}))
    write("token_claims", "no_exp", token({"role": "integrator"}))
    write("token_claims", "string_exp", token({"exp": "soon", "device": "flat"}))
    write("token_claims", "payload_json", json.dumps(claims))

    host = [("Host", "127.0.0.1:8589")]
    json_type = [("Content-Type", "application/json")]
    write("local_api", "ping", http("GET", "/api/ping", host))
    write("local_api", "status", http("GET", "/api/status?x=1", host + [("Connection", "close")]))
    write("local_api", "pin", http("POST", "/api/pin", host + json_type, b'{"pin":"123456"}'))
    write("local_api", "pin_origin", http("POST", "/api/pin", host + json_type +
                                          [("Origin", "http://evil.invalid")], b'{"pin":"1"}'))
    write("local_api", "pin_chunked", http("POST", "/api/pin", host + json_type +
                                           [("Transfer-Encoding", "chunked")]) +
          b"a\r\n{\"pin\":\"1\"\r\n1\r\n}\r\n0\r\n\r\n")
    write("local_api", "wrong_host", http("GET", "/api/ping", [("Host", "evil.invalid:8589")]))

    bhost = [("Host", BRIDGE_HOST)]
    key = [("X-Bridge-Key", BRIDGE_KEY)]
    write("bridge_request", "index", http("GET", "/", bhost))
    write("bridge_request", "index_etag", http("GET", "/index.html", bhost + [("If-None-Match", '"x"')]))
    write("bridge_request", "call", http("POST", "/bridge/call", bhost + key + json_type,
                                         b'{"method":"App.Echo","args":[1,"two",{"3":null}]}'))
    write("bridge_request", "call_open", http("POST", "/bridge/call", bhost + key + json_type,
                                              b'{"method":"runtime.BrowserOpenURL","args":["https://a.invalid/"]}'))
    write("bridge_request", "event", http("POST", "/bridge/event", bhost + key + json_type,
                                          b'{"name":"log","data":["info","hello"]}'))
    write("bridge_request", "no_key", http("POST", "/bridge/call", bhost, b'{"method":"x"}'))
    write("bridge_request", "traversal", http("GET", "/../../etc/passwd", bhost))


if __name__ == "__main__":
    main()
