#!/usr/bin/env python3
"""A stand-in for the Dropbox HTTP API (version 2) for one account's application folder, on 127.0.0.1.

It speaks the endpoints the client uses: the OAuth 2 authorize page (answering with the redirect at once)
and token endpoint (PKCE code exchange and refresh), list_folder and its continuation, the long poll,
download, upload sessions committed with finish_batch_v2 (with the add, overwrite and update write modes and
their conflicts, and a new rev per version), and delete_v2 (conditional on parent_rev). Tests steer it through
/_mock/<command> (JSON in, JSON out). Prints the chosen port on the first line of its output.
"""
import base64
import hashlib
import json
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Condition()
STATE = {
    "files": {},          # lower path -> {"display", "data" (bytes), "client_modified", "rev"}
    "revs": 0,            # the last rev handed out (revs grow, as the server's do)
    "seq": 1,             # grows with every change
    "codes": {},          # code -> {challenge, client_id, redirect_uri}
    "access": set(),
    "refresh": set(),
    "expires_in": 14400,
    "app_key": "orvalo-test-key",
    "sessions": {},
    "batches": [],        # [[remote path, ...], ...]
    "deletes": [],
    "refreshes": 0,
    "fail_download": set(),
    "oversize_download": {},
    "fail_upload": set(),
    "longpoll_backoff": None,
    "hold_list": False,   # list_folder waits while set
    "hold_list_answer": False,  # while set, list_folder's page is made at once and sent only when cleared
    "held_list_answers": 0,     # pages made and held back
    "hold_versions": False,  # while set, each new version reaches only the client that sent it
    "held": {},           # lower path -> {"writer": client, "previous": the entry the others still see, or None}
    "client_of": {},      # access token -> the client (its refresh token), the same across refreshes
    "fail_status": {},    # endpoint path -> HTTP status it answers instead
    "longpolls": 0,
    "conflicts": [],      # remote paths whose commit met another version
    "away": False,        # while set, every API request fails as an unreachable server's would
}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def folders_of(display):
    parts = display.strip("/").split("/")[:-1]
    out = []
    for i in range(1, len(parts) + 1):
        out.append("/" + "/".join(parts[:i]))
    return out


def content_hash(data):
    """Dropbox's content hash: SHA-256 over the SHA-256 digests of the 4 MiB blocks."""
    blocks = b"".join(hashlib.sha256(data[i:i + 4 * 1024 * 1024]).digest() for i in range(0, len(data), 4 * 1024 * 1024))
    return hashlib.sha256(blocks).hexdigest()


def store(display, data, client_modified):
    """Puts a new version of a file in place, with a new rev; returns its entry."""
    STATE["revs"] += 1
    f = {"display": display, "data": data, "client_modified": client_modified, "rev": "%015x" % STATE["revs"]}
    STATE["files"][display.lower()] = f
    return f


def file_metadata(f, tag="file"):
    return {".tag": tag, "name": f["display"].rsplit("/", 1)[-1], "path_display": f["display"],
            "path_lower": f["display"].lower(), "id": "id:" + f["display"].lower(),
            "client_modified": f["client_modified"], "server_modified": f["client_modified"], "rev": f["rev"],
            "content_hash": content_hash(f["data"]), "size": len(f["data"])}


def view(lower, client):
    """The version of a file the client sees: a held-back version only its writer sees."""
    held = STATE["held"].get(lower)
    if held is not None and held["writer"] != client:
        return held["previous"]
    return STATE["files"].get(lower)


def listing(client):
    entries = {}
    for lower in set(STATE["files"]) | set(STATE["held"]):
        f = view(lower, client)
        if f is None:
            continue
        for folder in folders_of(f["display"]):
            entries.setdefault(folder.lower(), {".tag": "folder", "name": folder.rsplit("/", 1)[-1],
                                                "path_display": folder, "path_lower": folder.lower(),
                                                "id": "id:" + folder.lower()})
        entries[lower] = file_metadata(f)
    return [entries[k] for k in sorted(entries)]


def changed():
    STATE["seq"] += 1
    LOCK.notify_all()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def route_error(self, summary, tag):
        self.reply(409, {"error_summary": summary, "error": {".tag": tag}})

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def authorised(self):
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if token not in STATE["access"]:
            self.reply(401, {"error_summary": "expired_access_token/", "error": {".tag": "expired_access_token"}})
            return False
        self.client = STATE["client_of"].get(token, token)
        return True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/oauth2/authorize":
            # The user signs in and allows access at once.
            with LOCK:
                if q.get("client_id") != STATE["app_key"] or q.get("code_challenge_method") != "S256":
                    return self.reply(400, "bad request", "text/plain")
                code = secrets.token_urlsafe(12)
                STATE["codes"][code] = {"challenge": q.get("code_challenge"), "redirect_uri": q.get("redirect_uri")}
            location = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
            return self.reply(302, b"", headers={"Location": location})
        if url.path == "/_mock/state":
            with LOCK:
                files = {k: {"display": f["display"], "data": base64.b64encode(f["data"]).decode(),
                             "client_modified": f["client_modified"]} for k, f in STATE["files"].items()}
                return self.reply(200, {"files": files, "batches": STATE["batches"], "deletes": STATE["deletes"],
                                        "refreshes": STATE["refreshes"], "seq": STATE["seq"],
                                        "longpolls": STATE["longpolls"], "conflicts": STATE["conflicts"],
                                        "held_list_answers": STATE["held_list_answers"]})
        self.reply(404, "not found", "text/plain")

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        raw = self.body()
        if path.startswith("/_mock/"):
            return self.control(path[len("/_mock/"):], json.loads(raw or b"{}"))
        if path == "/oauth2/token":
            return self.token(dict(urllib.parse.parse_qsl(raw.decode())))
        with LOCK:
            if path == "/2/files/list_folder/longpoll":
                STATE["longpolls"] += 1
            status = STATE["fail_status"].get(path)
            if STATE["away"] and path.startswith("/2/"):
                status = 503
        if status is not None:
            return self.reply(status, {"error_summary": "simulated/%d/" % status, "error": {".tag": "simulated"}})
        if path == "/2/files/list_folder/longpoll":
            return self.longpoll(json.loads(raw))
        with LOCK:
            if not self.authorised():
                return
        if path.startswith("/2/files/download") or path == "/2/files/upload_session/start":
            arg = json.loads(self.headers.get("Dropbox-API-Arg", "{}"))
        else:
            arg = json.loads(raw or b"{}")
        if path == "/2/files/list_folder":
            with LOCK:
                while STATE["hold_list"]:
                    LOCK.wait(1.0)
            return self.list_page(STATE["seq"], 0, int(arg.get("limit", 2000)), self.client,
                                  STATE["hold_list_answer"])
        if path == "/2/files/list_folder/continue":
            parts = arg.get("cursor", "").split(":")
            if len(parts) != 4 or parts[0] != "p":
                return self.route_error("reset/", "reset")
            return self.list_page(int(parts[1]), int(parts[2]), int(parts[3]), self.client)
        if path == "/2/files/download":
            return self.download(arg.get("path", ""))
        if path == "/2/files/upload_session/start":
            with LOCK:
                sid = secrets.token_hex(8)
                STATE["sessions"][sid] = raw
            return self.reply(200, {"session_id": sid})
        if path == "/2/files/upload_session/finish_batch_v2":
            return self.finish_batch(arg)
        if path == "/2/files/delete_v2":
            with LOCK:
                target = arg.get("path", "").lower()
                doomed = [k for k in STATE["files"] if k == target or k.startswith(target + "/")]
                if not doomed:
                    return self.route_error("path_lookup/not_found/", "path_lookup")
                # parent_rev (files only): the delete happens only while the file is at that version.
                if "parent_rev" in arg and (doomed != [target] or STATE["files"][target]["rev"] != arg["parent_rev"]):
                    STATE["conflicts"].append(arg["path"])
                    return self.route_error("path_write/conflict/file/", "path_write")
                for k in doomed:
                    del STATE["files"][k]
                STATE["deletes"].append(arg["path"])
                changed()
            return self.reply(200, {"metadata": {".tag": "file", "path_display": arg["path"]}})
        self.reply(400, "Unknown endpoint " + path, "text/plain")

    def list_page(self, seq, offset, limit, client, held=False):
        with LOCK:
            entries = listing(client)
            page = entries[offset:offset + limit]
            more = offset + limit < len(entries)
            cursor = "p:%d:%d:%d" % (seq, offset + limit, limit) if more else "s:%d" % STATE["seq"]
            if held:
                # The server's state as it was at the request, answered late.
                STATE["held_list_answers"] += 1
                LOCK.notify_all()
                while STATE["hold_list_answer"]:
                    LOCK.wait(1.0)
        self.reply(200, {"entries": page, "cursor": cursor, "has_more": more})

    def longpoll(self, arg):
        cursor = arg.get("cursor", "")
        if not cursor.startswith("s:"):
            return self.reply(400, "Invalid cursor", "text/plain")
        since = int(cursor[2:])
        deadline = time.monotonic() + min(int(arg.get("timeout", 30)), 480)
        with LOCK:
            while STATE["seq"] <= since and time.monotonic() < deadline:
                LOCK.wait(max(0.0, min(1.0, deadline - time.monotonic())))
            answer = {"changes": STATE["seq"] > since}
            if STATE["longpoll_backoff"] is not None:
                answer["backoff"] = STATE["longpoll_backoff"]
        self.reply(200, answer)

    def download(self, path):
        with LOCK:
            f = view(path.lower(), self.client)
            fail = path.lower() in STATE["fail_download"]
        if f is None:
            return self.route_error("path/not_found/", "path")
        meta = file_metadata(f)
        del meta[".tag"]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Dropbox-API-Result", json.dumps(meta))
        oversize = STATE["oversize_download"].get(path.lower())
        if oversize:
            # A server (or someone in its place) sends far more than the file: with its length announced, or
            # streamed without one until the connection closes.
            size, announced = oversize
            if announced:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = bytes(1 << 20)
            try:
                for _ in range(size >> 20):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            return
        if fail:
            # The connection breaks half-way through the file.
            self.send_header("Content-Length", str(len(f["data"]) + 1000))
            self.end_headers()
            self.wfile.write(f["data"][: len(f["data"]) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(f["data"])))
        self.end_headers()
        self.wfile.write(f["data"])

    def finish_batch(self, arg):
        results = []
        with LOCK:
            committed = []
            for entry in arg.get("entries", []):
                data = STATE["sessions"].pop(entry["cursor"]["session_id"], None)
                commit = entry["commit"]
                if data is None or len(data) != entry["cursor"]["offset"]:
                    results.append({".tag": "failure", "failure": {".tag": "lookup_failed"}})
                    continue
                conflict = {".tag": "failure", "failure": {".tag": "path", "path": {".tag": "conflict",
                                                                                "conflict": {".tag": "file"}}}}
                if commit["path"].lower() in STATE["fail_upload"]:
                    results.append({".tag": "failure", "failure": {".tag": "too_many_write_operations"}})
                    continue
                # Write modes as the server keeps them (without strict_conflict): "add" never replaces other
                # content, an update replaces only the version it names; the same content is no conflict.
                existing = STATE["files"].get(commit["path"].lower())
                mode = commit["mode"]
                if existing is not None and existing["data"] != data:
                    if mode == "add" or (isinstance(mode, dict) and mode.get("update") != existing["rev"]):
                        STATE["conflicts"].append(commit["path"])
                        results.append(conflict)
                        continue
                if existing is not None and existing["data"] == data and mode != "overwrite":
                    f = existing
                else:
                    lower = commit["path"].lower()
                    if STATE["hold_versions"] and lower not in STATE["held"]:
                        STATE["held"][lower] = {"writer": self.client, "previous": existing}
                    f = store(commit["path"], data, commit["client_modified"])
                    committed.append(commit["path"])
                results.append(file_metadata(f, "success"))
            STATE["batches"].append({"entries": [e["commit"]["path"] for e in arg.get("entries", [])],
                                     "mode": [e["commit"]["mode"] for e in arg.get("entries", [])],
                                     "autorename": [e["commit"]["autorename"] for e in arg.get("entries", [])]})
            if committed:
                changed()
        self.reply(200, {"entries": results})

    def token(self, form):
        with LOCK:
            if form.get("client_id") != STATE["app_key"]:
                return self.reply(400, {"error": "invalid_client", "error_description": "unknown client"})
            grant = form.get("grant_type")
            if grant == "authorization_code":
                code = STATE["codes"].pop(form.get("code", ""), None)
                verifier = form.get("code_verifier", "")
                if (code is None or code["redirect_uri"] != form.get("redirect_uri") or
                        b64url(hashlib.sha256(verifier.encode()).digest()) != code["challenge"]):
                    return self.reply(400, {"error": "invalid_grant", "error_description": "code doesn't exist or has expired"})
                access, refresh = secrets.token_urlsafe(16), secrets.token_urlsafe(16)
                STATE["access"].add(access)
                STATE["refresh"].add(refresh)
                STATE["client_of"][access] = refresh
                return self.reply(200, {"access_token": access, "token_type": "bearer", "expires_in": STATE["expires_in"],
                                        "refresh_token": refresh, "account_id": "dbid:test", "uid": "1"})
            if grant == "refresh_token":
                if form.get("refresh_token") not in STATE["refresh"]:
                    return self.reply(400, {"error": "invalid_grant", "error_description": "refresh token is invalid or revoked"})
                STATE["refreshes"] += 1
                access = secrets.token_urlsafe(16)
                STATE["access"].add(access)
                STATE["client_of"][access] = form.get("refresh_token")
                return self.reply(200, {"access_token": access, "token_type": "bearer", "expires_in": STATE["expires_in"]})
            return self.reply(400, {"error": "unsupported_grant_type"})

    def control(self, command, arg):
        with LOCK:
            if command == "put":
                store(arg["path"], base64.b64decode(arg.get("data", "")), arg["client_modified"])
                changed()
            elif command == "remove":
                STATE["files"].pop(arg["path"].lower(), None)
                changed()
            elif command == "clear":
                STATE["files"].clear()
                STATE["held"] = {}
                changed()
            elif command == "away":
                STATE["away"] = bool(arg.get("on", True))
                LOCK.notify_all()
            elif command == "expire_access":
                STATE["access"].clear()
            elif command == "revoke":
                STATE["access"].clear()
                STATE["refresh"].clear()
            elif command == "fail_download":
                (STATE["fail_download"].add if arg.get("on", True) else STATE["fail_download"].discard)(arg["path"].lower())
            elif command == "oversize_download":
                if arg.get("size"):
                    STATE["oversize_download"][arg["path"].lower()] = (int(arg["size"]), bool(arg.get("announced", True)))
                else:
                    STATE["oversize_download"].pop(arg["path"].lower(), None)
            elif command == "fail_upload":
                (STATE["fail_upload"].add if arg.get("on", True) else STATE["fail_upload"].discard)(arg["path"].lower())
            elif command == "fail_status":
                if arg.get("status"):
                    STATE["fail_status"][arg["path"]] = int(arg["status"])
                else:
                    STATE["fail_status"].pop(arg["path"], None)
            elif command == "hold_versions":
                # Copies held back: while on, a new version of a file reaches only the client that sent it
                # (the others list and download the version before it); off delivers them all.
                STATE["hold_versions"] = bool(arg.get("on", True))
                if not STATE["hold_versions"] and STATE["held"]:
                    STATE["held"] = {}
                    changed()
            elif command == "hold_list_answer":
                STATE["hold_list_answer"] = bool(arg.get("on", True))
                LOCK.notify_all()
            elif command == "hold_list":
                STATE["hold_list"] = bool(arg.get("on", True))
                LOCK.notify_all()
            elif command == "settings":
                for key in ("expires_in", "longpoll_backoff"):
                    if key in arg:
                        STATE[key] = arg[key]
            else:
                return self.reply(404, {"error": "unknown command"})
        self.reply(200, {})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # A client that hangs up (a cancelled long poll) is no error worth printing.
    server.handle_error = lambda request, address: None
    print(server.server_address[1], flush=True)
    # Ends with the test: a closed standard input stops the server.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
