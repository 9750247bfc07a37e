#!/usr/bin/env python3
"""Stand-in for the HTTP DNS service on 127.0.0.1: prints "PORT n", then
answers GET /d?id=ACCOUNT&ttl=1&dn=HEX. DES is done by the openssl CLI, so
the vectors do not depend on the library under test. Every query is logged
on stdout as "Q <name>".

usage: dns_server.py KEY ACCOUNT RULES
RULES holds lines "name<TAB>behaviour":
  answer<TAB>plaintext      200 with the encrypted plaintext
  delay<TAB>secs<TAB>plain  the first query waits secs first, later ones do not
  silent                    never answers
  raw<TAB>body              200 with body sent as is
  status<TAB>code           that status, empty body
"""
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KEY, ACCOUNT, RULES = sys.argv[1], sys.argv[2], sys.argv[3]
KEYHEX = KEY.encode().hex()
seen = {}
lock = threading.Lock()


def des(data, decrypt=False):
    args = ["openssl", "enc", "-des-ecb", "-provider", "legacy", "-provider", "default", "-K", KEYHEX]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def rules():
    table = {}
    with open(RULES) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                parts = line.split("\t")
                table[parts[0]] = parts[1:]
    return table


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(url.query)
        if url.path != "/d" or q.get("id") != [ACCOUNT] or q.get("ttl") != ["1"] or "dn" not in q:
            return self.reply(400)
        name = des(bytes.fromhex(q["dn"][0]), decrypt=True).decode()
        with lock:
            seen[name] = seen.get(name, 0) + 1
            first = seen[name] == 1
        print("Q %s" % name, flush=True)
        rule = rules().get(name, ["status", "404"])
        kind = rule[0]
        if kind == "answer":
            return self.reply(200, des(rule[1].encode()).hex().encode())
        if kind == "delay":
            if first:
                time.sleep(float(rule[1]))
            return self.reply(200, des(rule[2].encode()).hex().upper().encode())
        if kind == "silent":
            time.sleep(60)
            return
        if kind == "raw":
            return self.reply(200, rule[1].encode())
        if kind == "status":
            return self.reply(int(rule[1]))
        return self.reply(500)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
