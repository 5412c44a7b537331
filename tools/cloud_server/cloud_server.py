#!/usr/bin/env python3
"""A local stand-in for the ORBALIN cloud song-library service, for tests.

Interface (everything on 127.0.0.1):

  cloud_server.py [--port N] [--upload-port N] [--ports-file PATH]

  Port 0 (the default) lets the system choose. Once both sockets listen, the server prints
  one JSON line {"port": P, "uploadPort": U} to stdout and, with --ports-file, writes the same
  line to PATH (through a temporary file and a rename, so a reader never sees half of it).
  SIGTERM or SIGINT stops it.

Service port P, the client's requests (all answer 401 {"error":"unauthorized"} unless the
header "Authorization: Bearer <key>" carries the account's key):

  GET    /v1/studio/profile                   {"profile":{"id","name","image","coverImageUrl"},
                                               "songIds":[...]}
  POST   /v1/studio/reconcile                 body {"songIds":[...],"confirmEmptyLibrary":b};
                                               removes the account's songs not listed (none when
                                               the list is empty and confirmEmptyLibrary is false);
                                               answers {"removed": n}
  DELETE /v1/studio/songs/<id>                200 {"deleted": true|false} (idempotent)
  DELETE /v1/studio/songs/<id>/versions/<kind> 200 when the version was there, else 404
  POST   /v1/studio/sync                      body {"song":{...},"versions":[...]}; a song id
                                               listed in the account's "foreignSongIds" gives
                                               409 {"error":"song_owned_by_another_account"};
                                               otherwise stores the song and answers
                                               {"songId": id, "uploads":[{"sourceKey","uploadUrl",
                                               "versionId"}]} for every version whose sourceKey
                                               has no completed upload yet
  POST   /v1/studio/uploads/<versionId>/complete  200 {"versionId":..,"state":"COMPLETE"} once
                                               the bytes arrived, else 409 {"error":"upload_missing"}
  POST   /v1/studio/presence                  body {"songIds":[...]}; 200 {}
  POST   /v1/studio/songs/<id>/alert          body {"sourceKey","audience"}; 409 unless that
                                               version's upload is complete, else
                                               {"recipientCount": recipients[audience] or 0}
  GET    /pictures/<name>                     the bytes stored with PUT /_control/pictures/<name>
                                               (no key needed), 404 when none

Upload port U:

  PUT    /upload/<token>                      the uploadUrl that /v1/studio/sync hands out
                                               ("http://127.0.0.1:U/upload/<token>"); stores the
                                               bytes (Content-Length or chunked) and answers 200

Control endpoints, on port P, never recorded:

  GET    /_control/requests   every request received so far, in order: a JSON array of
                              {"seq","port":"api"|"upload","method","path","headers":{lower-case
                              name: value},"body": text ("" for a binary body),
                              "bodyLength","bodySha256","time": seconds since start,
                              "answeredBy": "pending"|"rule"|"service"|"close"}; a request is
                              listed once its body was read (a delayed PUT only after its delay)
  GET    /_control/state      {"account":{...},"songs":{id:{"song":{...},"versions":{kind:{
                              "sourceKey","versionId","uploaded","completed","bytes",
                              "sha256","contentType"}}}},"presence":[...] (last body's songIds),
                              "alerts":[bodies]}
  POST   /_control/account    merges the JSON object into the account; fields: "key" (the
                              accepted connection key), "id", "name", "image", "coverImageUrl",
                              "songIds" (profile list), "foreignSongIds", "recipients"
                              ({audience: count})
  POST   /_control/rules      adds a rule {"method","path" | "pathPrefix","status","body",
                              "contentType","headers":{..},"delayMs","close": bool,
                              "times": n (default: every time)}; the newest matching rule
                              answers instead of the service (after delayMs; "close" drops the
                              connection without an answer; a rule with only "delayMs" delays
                              and then lets the service answer; "delayMs" with "close" waits,
                              then drops the connection; "bodyRepeat": n sends the rule's
                              body n times over, with the full length announced, and stops
                              when the client hangs up, so a huge n stands for a reply without
                              end). Rules also match uploads
                              (method PUT, pathPrefix "/upload/"); a delayed PUT is not read
                              until the delay has passed.
  DELETE /_control/rules      removes every rule
  PUT    /_control/pictures/<name>  stores raw bytes served at /pictures/<name>
  POST   /_control/reset      forgets requests, rules, songs, pictures and resets the account

The default account: key "zib_test_k_0123456789", id "acct-1", name "Test Account", no pictures,
no songs.
"""

import argparse
import hashlib
import json
import os
import signal
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_ACCOUNT = {
    "key": "zib_test_k_0123456789",
    "id": "acct-1",
    "name": "Test Account",
    "image": "",
    "coverImageUrl": "",
    "songIds": [],
    "foreignSongIds": [],
    "recipients": {},
}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.start = time.monotonic()
        self.upload_port = 0
        self.reset()

    def reset(self):
        self.requests = []
        self.rules = []
        self.songs = {}
        self.pictures = {}
        self.uploads = {}  # token -> (song id, kind)
        self.presence = None
        self.alerts = []
        self.account = json.loads(json.dumps(DEFAULT_ACCOUNT))

    def take_rule(self, method, path):
        for rule in reversed(self.rules):
            if rule.get("method", method).upper() != method:
                continue
            if "path" in rule and rule["path"] != path:
                continue
            if "pathPrefix" in rule and not path.startswith(rule["pathPrefix"]):
                continue
            if "times" in rule:
                rule["times"] -= 1
                if rule["times"] <= 0:
                    self.rules.remove(rule)
            return dict(rule)
        return None

    def version_by_id(self, version_id):
        for song in self.songs.values():
            for version in song["versions"].values():
                if version["versionId"] == version_id:
                    return version
        return None


STATE = State()


def body_text(body):
    """The body as text when it is text; binary bodies (uploads) are described by length and hash."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return ""
    return "" if "\0" in text else text


def json_bytes(value):
    return json.dumps(value).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    port_name = "api"

    def log_message(self, *args):
        pass

    # --- plumbing -------------------------------------------------------------------------

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self, status, body=b"", content_type="application/json", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def answer_repeated(self, rule):
        """The rule's body bodyRepeat times over, until done or the client hangs up."""
        chunk = rule.get("body", "").encode()
        count = int(rule["bodyRepeat"])
        self.send_response(rule["status"])
        self.send_header("Content-Type", rule.get("contentType", "application/json"))
        self.send_header("Content-Length", str(len(chunk) * count))
        self.end_headers()
        self.close_connection = True
        try:
            for _ in range(count):
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answered(self, entry, answered_by):
        with STATE.lock:
            entry["answeredBy"] = answered_by

    def record(self, body):
        entry = {
            "port": self.port_name,
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body_text(body),
            "bodyLength": len(body),
            "bodySha256": hashlib.sha256(body).hexdigest(),
            "answeredBy": "pending",
        }
        with STATE.lock:
            entry["seq"] = len(STATE.requests)
            entry["time"] = time.monotonic() - STATE.start
            STATE.requests.append(entry)
        return entry

    def handle_any(self):
        path = self.path.split("?", 1)[0]
        if self.port_name == "api" and path.startswith("/_control/"):
            self.control(path, self.read_body())
            return
        with STATE.lock:
            rule = STATE.take_rule(self.command, path) or {}
        delay = rule.get("delayMs", 0) / 1000.0
        if self.command == "PUT":
            time.sleep(delay)  # a delayed upload is not even read: the sender stalls
            body = self.read_body()
            entry = self.record(body)
        else:
            body = self.read_body()
            entry = self.record(body)  # recorded on arrival, so a test sees a request in progress
            time.sleep(delay)
        if rule.get("close"):
            self.answered(entry, "close")
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if "status" in rule:
            self.answered(entry, "rule")
            if "bodyRepeat" in rule:
                self.answer_repeated(rule)
                return
            self.answer(rule["status"], rule.get("body", "").encode(),
                        rule.get("contentType", "application/json"), rule.get("headers"))
            return
        self.answered(entry, "service")
        status, reply = self.service(path, body)
        self.answer(status, reply if isinstance(reply, bytes) else json_bytes(reply),
                    "application/octet-stream" if isinstance(reply, bytes) else "application/json")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    # --- control --------------------------------------------------------------------------

    def control(self, path, body):
        with STATE.lock:
            if path == "/_control/requests" and self.command == "GET":
                return self.answer(200, json_bytes(STATE.requests))
            if path == "/_control/state" and self.command == "GET":
                return self.answer(200, json_bytes({"account": STATE.account, "songs": STATE.songs,
                                                    "presence": STATE.presence,
                                                    "alerts": STATE.alerts}))
            if path == "/_control/account" and self.command == "POST":
                STATE.account.update(json.loads(body or b"{}"))
                return self.answer(200, b"{}")
            if path == "/_control/rules" and self.command == "POST":
                STATE.rules.append(json.loads(body))
                return self.answer(200, b"{}")
            if path == "/_control/rules" and self.command == "DELETE":
                STATE.rules = []
                return self.answer(200, b"{}")
            if path.startswith("/_control/pictures/") and self.command == "PUT":
                STATE.pictures[path[len("/_control/pictures/"):]] = body
                return self.answer(200, b"{}")
            if path == "/_control/reset" and self.command == "POST":
                STATE.reset()
                return self.answer(200, b"{}")
        self.answer(404, b'{"error":"unknown control"}')

    # --- the service ----------------------------------------------------------------------

    def authorised(self):
        return self.headers.get("Authorization") == "Bearer " + STATE.account["key"]

    def service(self, path, body):
        if self.port_name == "upload":
            return self.upload(path, body)
        if path.startswith("/pictures/") and self.command == "GET":
            with STATE.lock:
                picture = STATE.pictures.get(path[len("/pictures/"):])
            return (200, picture) if picture is not None else (404, {"error": "not_found"})
        if not path.startswith("/v1/studio/"):
            return 404, {"error": "not_found"}
        with STATE.lock:
            if not self.authorised():
                return 401, {"error": "unauthorized"}
            try:
                request = json.loads(body) if body else {}
            except ValueError:
                return 400, {"error": "bad_json"}
            return self.route(path[len("/v1/studio/"):].split("/"), request)

    def route(self, parts, request):
        method = self.command
        if parts == ["profile"] and method == "GET":
            account = STATE.account
            return 200, {"profile": {k: account[k] for k in ("id", "name", "image", "coverImageUrl")},
                         "songIds": account["songIds"]}
        if parts == ["reconcile"] and method == "POST":
            keep = set(request.get("songIds", []))
            if not keep and not request.get("confirmEmptyLibrary"):
                return 200, {"removed": 0}
            gone = [song_id for song_id in STATE.songs if song_id not in keep]
            for song_id in gone:
                del STATE.songs[song_id]
            return 200, {"removed": len(gone)}
        if parts == ["sync"] and method == "POST":
            return self.sync(request)
        if parts == ["presence"] and method == "POST":
            STATE.presence = request.get("songIds", [])
            return 200, {}
        if len(parts) == 3 and parts[0] == "uploads" and parts[2] == "complete" and method == "POST":
            version = STATE.version_by_id(parts[1])
            if version is None or not version["uploaded"]:
                return 409, {"error": "upload_missing"}
            version["completed"] = True
            return 200, {"versionId": parts[1], "state": "COMPLETE"}
        if len(parts) == 2 and parts[0] == "songs" and method == "DELETE":
            return 200, {"deleted": STATE.songs.pop(parts[1], None) is not None}
        if len(parts) == 4 and parts[0] == "songs" and parts[2] == "versions" and method == "DELETE":
            versions = STATE.songs.get(parts[1], {}).get("versions", {})
            if versions.pop(parts[3], None) is None:
                return 404, {"error": "not_found"}
            return 200, {}
        if len(parts) == 3 and parts[0] == "songs" and parts[2] == "alert" and method == "POST":
            STATE.alerts.append(request)
            versions = STATE.songs.get(parts[1], {}).get("versions", {}).values()
            if not any(v["sourceKey"] == request.get("sourceKey") and v["completed"] for v in versions):
                return 409, {"error": "version_not_ready"}
            return 200, {"recipientCount": STATE.account["recipients"].get(request.get("audience"), 0)}
        return 404, {"error": "not_found"}

    def sync(self, request):
        song = request.get("song") or {}
        song_id = song.get("id")
        if not isinstance(song_id, str) or not song_id:
            return 400, {"error": "missing_song_id"}
        if song_id in STATE.account["foreignSongIds"]:
            return 409, {"error": "song_owned_by_another_account"}
        entry = STATE.songs.setdefault(song_id, {"song": {}, "versions": {}})
        entry["song"] = song
        uploads = []
        for version in request.get("versions") or []:
            kind, key = version.get("kind"), version.get("sourceKey")
            known = entry["versions"].get(kind)
            if known and known["sourceKey"] == key and known["completed"]:
                continue
            token = uuid.uuid4().hex
            known = {"sourceKey": key, "versionId": str(uuid.uuid4()), "uploaded": False,
                     "completed": False, "bytes": 0, "sha256": "", "contentType": "",
                     "description": version}
            entry["versions"][kind] = known
            STATE.uploads[token] = (song_id, kind)
            uploads.append({"sourceKey": key, "versionId": known["versionId"],
                            "uploadUrl": "http://127.0.0.1:%d/upload/%s" % (STATE.upload_port, token)})
        return 200, {"songId": song_id, "uploads": uploads}

    def upload(self, path, body):
        if self.command != "PUT" or not path.startswith("/upload/"):
            return 404, {"error": "not_found"}
        with STATE.lock:
            target = STATE.uploads.get(path[len("/upload/"):])
            version = STATE.songs.get(target[0], {}).get("versions", {}).get(target[1]) if target else None
            if version is None:
                return 404, {"error": "unknown_upload"}
            version.update(uploaded=True, bytes=len(body), sha256=hashlib.sha256(body).hexdigest(),
                           contentType=self.headers.get("Content-Type", ""))
        return 200, {}


class UploadHandler(Handler):
    port_name = "upload"


def main():
    parser = argparse.ArgumentParser(description="Local stand-in of the cloud service for tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--upload-port", type=int, default=0)
    parser.add_argument("--ports-file")
    args = parser.parse_args()

    api = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    upload = ThreadingHTTPServer(("127.0.0.1", args.upload_port), UploadHandler)
    for server in (api, upload):
        server.daemon_threads = True
    STATE.upload_port = upload.server_address[1]

    line = json.dumps({"port": api.server_address[1], "uploadPort": STATE.upload_port})
    if args.ports_file:
        temporary = args.ports_file + ".tmp"
        with open(temporary, "w") as out:
            out.write(line + "\n")
        os.replace(temporary, args.ports_file)
    print(line, flush=True)

    threading.Thread(target=upload.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        api.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()
