#!/usr/bin/env python3
"""An independent browser-extension client for the bridge tests.

It speaks only the wire format: a WebSocket connection (python3-websockets, with permessage-deflate) to
ws://127.0.0.1:<port>/v1?clientId=...&clientName=..., JSON text frames, and envelopes whose "encryptedData"
is base64 of AES-256-CBC (PKCS#7, all-zero IV) from python3-cryptography. The test drives it with one JSON
command per line on standard input and reads one JSON answer per line on standard output.
"""
import asyncio
import base64
import json
import socket
import struct
import sys

import websockets
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ZERO_IV = bytes(16)
connections = {}
held = []
ended = {}


def seal(key, data):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(ZERO_IV)).encryptor()
    return encryptor.update(padded) + encryptor.finalize()


def unseal(key, data):
    decryptor = Cipher(algorithms.AES(key), modes.CBC(ZERO_IV)).decryptor()
    padded = decryptor.update(data) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def mask(key, code):
    groups = [int(code[0:2]), int(code[2:4]), int(code[4:6])]
    return bytes(b ^ groups[i % 3] for i, b in enumerate(key))


def compact(value):
    return json.dumps(value, separators=(",", ":"))


async def receive(ws, timeout):
    try:
        return {"ok": True, "text": await asyncio.wait_for(ws.recv(), timeout)}
    except websockets.exceptions.ConnectionClosed as closed:
        return {"ok": False, "closed": True, "code": closed.code}
    except asyncio.TimeoutError:
        return {"ok": False, "timeout": True}


async def handle(command):
    op = command["op"]
    name = command.get("conn", "a")
    timeout = command.get("timeout", 20)
    if op == "connect":
        uri = "ws://127.0.0.1:%d%s" % (command["port"], command.get("path", "/v1"))
        options = {"max_size": None, "compression": "deflate"}
        if "origin" in command:
            options["origin"] = command["origin"]
        if "source" in command:
            # The connection's own end: another loopback address and a port of the test's choice.
            options["local_addr"] = (command["source"][0], command["source"][1])
        try:
            ws = await asyncio.wait_for(websockets.connect(uri, **options), timeout)
        except websockets.exceptions.InvalidStatusCode as refused:
            return {"ok": False, "status": refused.status_code}
        except Exception as error:  # noqa: BLE001 - reported to the test
            return {"ok": False, "error": repr(error)}
        connections[name] = ws
        return {"ok": True, "extensions": ws.response_headers.get("Sec-WebSocket-Extensions", ""),
                "localPort": ws.local_address[1]}
    if op == "flood":
        # Plain TCP connections that send nothing and are held open, as a descriptor exhaustion runs.
        opened = 0
        for _ in range(command["count"]):
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            raw.settimeout(5)
            try:
                raw.connect(("127.0.0.1", command["port"]))
            except OSError:
                raw.close()
                continue
            raw.setblocking(False)
            held.append(raw)
            opened += 1
        return {"ok": True, "opened": opened}
    if op == "probe":
        # One upgrade request from the source address and port given, as an attacker sends it by hand; the
        # answer's status, and the socket reset at once so that nothing of it lingers. With "leave", the
        # socket is closed (a plain close: the request stays readable) right after the request, unanswered.
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        leave = command.get("leave", False)
        if not leave:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.settimeout(timeout)
        try:
            raw.bind((command["source"][0], command["source"][1]))
            raw.connect(("127.0.0.1", command["port"]))
            raw.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                         % (command.get("path", "/v1"), command["port"])).encode())
            line = b""
            while not leave and not line.endswith(b"\r\n"):
                piece = raw.recv(1)
                if not piece:
                    break
                line += piece
        except OSError as error:
            return {"ok": False, "error": repr(error)}
        finally:
            raw.close()
        parts = line.split(b" ")
        return {"ok": True, "status": int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0}
    if op == "floodState":
        # Per held connection: "open" (nothing came), "closed", or the first line the server answered.
        for index, raw in enumerate(held):
            if index in ended:
                continue
            try:
                data = raw.recv(4096)
                ended[index] = data.split(b"\r\n")[0].decode("latin-1") if data else "closed"
            except BlockingIOError:
                pass
            except OSError:
                ended[index] = "closed"
        return {"ok": True, "states": [ended.get(index, "open") for index in range(len(held))]}
    ws = connections.get(name)
    if op == "send":
        await ws.send(command["text"])
        return {"ok": True}
    if op == "sendBinary":
        await ws.send(bytes.fromhex(command["hex"]))
        return {"ok": True}
    if op == "sendRaw":
        # Bytes straight onto the TCP stream, past the WebSocket framing (malformed frames).
        ws.transport.write(bytes.fromhex(command["hex"]))
        return {"ok": True}
    if op == "sendEnvelope":
        key = base64.b64decode(command["key"])
        message = {"type": command["type"],
                   "encryptedData": base64.b64encode(seal(key, compact(command["payload"]).encode())).decode()}
        if "clientId" in command:
            message["clientId"] = command["clientId"]
        await ws.send(compact(message))
        return {"ok": True}
    if op == "recv":
        return await receive(ws, timeout)
    if op == "recvEnvelope":
        answer = await receive(ws, timeout)
        if not answer["ok"]:
            return answer
        message = json.loads(answer["text"])
        answer["type"] = message.get("type")
        answer["keys"] = sorted(message)
        answer["message"] = message
        if "encryptedData" in message:
            plain = unseal(base64.b64decode(command["key"]), base64.b64decode(message["encryptedData"]))
            answer["payload"] = json.loads(plain)
        return answer
    if op == "unseal":
        plain = unseal(base64.b64decode(command["key"]), base64.b64decode(command["data"]))
        return {"ok": True, "text": plain.decode("utf-8")}
    if op == "mask":
        return {"ok": True, "key": base64.b64encode(mask(base64.b64decode(command["key"]), command["code"])).decode()}
    if op == "close":
        await ws.close()
        return {"ok": True}
    if op == "waitClosed":
        try:
            await asyncio.wait_for(ws.wait_closed(), timeout)
        except asyncio.TimeoutError:
            return {"ok": False, "timeout": True}
        return {"ok": True, "code": ws.close_code}
    return {"ok": False, "error": "unknown op " + op}


async def main():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or line.strip() == "quit":
            break
        try:
            answer = await handle(json.loads(line))
        except Exception as error:  # noqa: BLE001 - reported to the test
            answer = {"ok": False, "error": repr(error)}
        sys.stdout.write(compact(answer) + "\n")
        sys.stdout.flush()
    for ws in connections.values():
        await ws.close()


asyncio.run(main())
