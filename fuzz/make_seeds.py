#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are real traffic: frames and messages as clients send them, the
wire examples of every message kind, and a few inputs each decoder must
refuse. The files are kept in the repository; run this again only to change
them (it replaces the seeds it writes and leaves other files, such as inputs
that once crashed a target, in place).
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = "c0ffee00-0000-4000-8000-000000000001"
DAEMON = "d1d1d1d1-0000-4000-8000-000000000002"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def envelope(payload):
    return compact({"type": "envelope", "destination": DAEMON, "origin": CLIENT, "payload": payload})


def call(request_id, service, method, args):
    return compact({"type": "call", "requestId": request_id, "service": service, "method": method, "args": args})


def path(*names):
    return {"components": list(names), "root": "/"}


LIST_CALL = call("r-17", "tolva.api.FsApi", "listDirectory", {"path": path("home"), "withAttrs": False})

PAYLOADS = {
    "call_list_directory": LIST_CALL,
    "call_result": '{"type":"call_result","requestId":"r-17","result":{"type":"success","value":[]}}',
    "call_failure": '{"type":"call_failure","requestId":"r-18","error":{"authenticationError":null,'
    '"securityError":null,"validationError":null,"requestError":'
    '"Service tolva.api.FsApi has not method frobnicate","transportError":null}}',
    "stream_data": '{"type":"stream_data","streamId":"s-3","data":"aGVsbG8="}',
    "stream_closed": '{"type":"stream_closed","streamId":"s-3","error":null}',
    "stream_closed_failure": '{"type":"stream_closed","streamId":"s-3","error":{"requestError":"gone"}}',
    "stream_paused": '{"type":"stream_paused","streamId":"s-3"}',
    "stream_resumed": '{"type":"stream_resumed","streamId":"s-3"}',
    "cancel_call": '{"requestId":"r-17","type":"cancel_call","extra":1}',
    "call_without_args": '{"type":"call","requestId":"r","service":"s","method":"m"}',
}

CALLS = {
    "list_directory": LIST_CALL,
    "read_file": call("r-1", "tolva.api.FsApi", "readFile", {"path": path("etc", "hostname"), "byteStream": "s-1"}),
    "write_file": call("r-2", "tolva.api.FsApi", "writeFile",
                       {"path": path("tmp", "a.txt"), "byteStream": "s-2",
                        "expectedHash": "2jmj7l5rSw0yVb/vlWAYkK/YBwk=", "openMode": "Create"}),
    "write_file_mode_map": call("r-3", "tolva.api.FsApi", "writeFile",
                                {"path": ["/", ["tmp", "b"]], "byteStream": "s-3", "expectedHash": None,
                                 "openMode": {"Existing": None}}),
    "create_file": call("r-4", "tolva.api.FsApi", "createFile", {"path": path("tmp", "new"), "byteStream": None}),
    "copy_file": call("r-5", "tolva.api.FsApi", "copyFile", {"source": path("a"), "target": path("b")}),
    "exec": call("r-6", "tolva.api.ExecApi", "exec",
                 {"executablePath": "/bin/sh", "arguments": ["-c", "echo hi"], "workingDirectoryPath": "",
                  "environment": {"LANG": "C"}, "stdin": "i-1", "control": "c-1", "stdout": "o-1",
                  "stderr": "e-1", "termination": "t-1", "pty": {"rows": 24, "cols": 80, "echo": True}}),
    "exec_pty_array": call("r-7", "tolva.api.ExecApi", "exec",
                           {"executablePath": "/bin/cat", "arguments": [], "workingDirectoryPath": "/tmp",
                            "environment": {}, "stdin": "i-2", "control": "c-2", "stdout": "o-2",
                            "stderr": "e-2", "termination": "t-2", "pty": [40, 120, False]}),
    "kill": call("r-8", "tolva.api.ExecApi", "kill", {"pid": 4242, "signal": 15}),
    "watch": call("r-9", "tolva.api.WatchApi", "watchRecursively", {"path": path("home", "user"), "stream": "w-1"}),
    "unknown_method": call("r-10", "tolva.api.FsApi", "frobnicate", {}),
    "stdin_item": '{"type":"stream_data","streamId":"i-1","data":"ZWNobyBoaQo="}',
    "control_item": '{"type":"stream_data","streamId":"c-1","data":{"type":"Resize","rows":50,"cols":132}}',
    "plain_arguments": compact({"path": path("tmp"), "withAttrs": True, "byteStream": "s-9", "pid": -1,
                                "signal": 9, "openMode": "New", "expectedHash": "AAEC", "pty": [1, 2, True]}),
}

PATHS = {
    "root": b"/",
    "messy": b"/a//b/./c/",
    "dot_dot": b"/a/../b",
    "relative": b"relative/path",
    "not_utf8": b"/tmp/\xff\xfe",
    "object": b'{"root":"/","components":["home","user","file.txt"]}',
    "array": b'["/",["tmp"]]',
    "other_root": b'{"components":["tmp"],"root":"C:"}',
    "empty_name": b'{"root":"/","components":["a",""]}',
    "nul_name": b'{"root":"/","components":["victim\\u0000.x"]}',
}

BASE64 = {
    "empty": b"",
    "padded": b"aGVsbG8=",
    "unpadded": b"aGVsbG8",
    "long": b"TG9yZW0gaXBzdW0gZG9sb3Igc2l0IGFtZXQsIGNvbnNlY3RldHVyIGFkaXBpc2NpbmcgZWxpdC4gU2VkIGRvIGVpdXNtb2Qu",
    "bad_padding": b"a===",
    "line_feed": b"Zm9v\n",
    "bad_last_symbol": b"aGVsbG9=",
    "bytes": bytes(range(256)),
}


def mask(payload, key):
    return bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def client_frame(first_byte, payload, key=b"\x37\xfa\x21\x3d", long_form=False):
    size = len(payload)
    if long_form:
        header = bytes([first_byte, 0x80 | 127]) + struct.pack(">Q", size)
    elif size < 126:
        header = bytes([first_byte, 0x80 | size])
    elif size <= 0xFFFF:
        header = bytes([first_byte, 0x80 | 126]) + struct.pack(">H", size)
    else:
        header = bytes([first_byte, 0x80 | 127]) + struct.pack(">Q", size)
    return header + key + mask(payload, key)


FIN, TEXT, BINARY, CONT, CLOSE, PING, PONG = 0x80, 0x1, 0x2, 0x0, 0x8, 0x9, 0xA
FRAME_TEXT = envelope(LIST_CALL).encode()

# The first byte of each stream chooses how it is cut into reads.
FRAMES = {
    "text": b"\x00" + client_frame(FIN | TEXT, b"hello"),
    "envelope": b"\x07" + client_frame(FIN | TEXT, FRAME_TEXT),
    "two_messages": b"\x05" + client_frame(FIN | TEXT, FRAME_TEXT)
    + client_frame(FIN | TEXT, envelope(PAYLOADS["cancel_call"]).encode()),
    "fragments_ping_between": b"\x03" + client_frame(TEXT, FRAME_TEXT[:40]) + client_frame(FIN | PING, b"p")
    + client_frame(FIN | CONT, FRAME_TEXT[40:]),
    "close_with_code": b"\x00" + client_frame(FIN | CLOSE, struct.pack(">H", 1000) + b"bye"),
    "ping_pong": b"\x01" + client_frame(FIN | PING, b"are you there") + client_frame(FIN | PONG, b""),
    "binary_16bit_length": b"\x40" + client_frame(FIN | BINARY, bytes(range(256)) + bytes(44)),
    "long_length_form": b"\x00" + client_frame(FIN | TEXT, "é ok".encode(), long_form=True),
    "unmasked": b"\x00" + bytes([FIN | TEXT, 5]) + b"hello",
    "text_not_utf8": b"\x02" + client_frame(FIN | TEXT, b"\xc3\x28"),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def main():
    protocol = {f"payload_{name}": text for name, text in PAYLOADS.items()}
    protocol.update({f"frame_{name}": envelope(PAYLOADS[name])
                     for name in ("call_list_directory", "stream_data", "stream_closed_failure")})
    protocol.update({
        "frame_greeting": '{"type":"greeting"}',
        "frame_opened": compact({"type": "opened", "address": CLIENT}),
        "frame_closed": compact({"type": "closed", "address": CLIENT}) + "\n",
        "frame_trailing": compact({"type": "closed", "address": "a"}) + " x",
        "frame_nested_payload": compact({"type": "envelope", "destination": DAEMON, "origin": CLIENT,
                                         "payload": {"type": "cancel_call", "requestId": "r"}}),
    })
    write("protocol", protocol)
    write("args", CALLS)
    write("base64", BASE64)
    write("protocol_path", PATHS)
    write("ws_frames", FRAMES)


if __name__ == "__main__":
    main()
