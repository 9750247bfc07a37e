#!/usr/bin/env python3
"""Stand-in for the maker's cloud API over TLS on 127.0.0.1: prints "PORT n",
then answers each signed POST. The KX3-HMAC-SHA256 signature is checked here
with python's own hashlib and hmac, so the check does not depend on the
library under test. Each request is logged on stdout as "SIG ok" or
"SIG bad <why>".

usage: cloud_server.py CERT KEY SECRET_ID SECRET_KEY INFO MODE
MODE: info    the device attribute "_sys_plom_info" with INFO as its value
      noinfo  device attributes without "_sys_plom_info"
A request whose signature does not check gets the cloud's refusal: a
"Response" holding an "Error" and no "Data".
"""
import hashlib
import hmac
import json
import socket
import ssl
import sys
import time

CERT, KEY, SECRET_ID, SECRET_KEY, INFO, MODE = sys.argv[1:7]
SERVICE = "fleetdesk"


def sha256hex(data):
    return hashlib.sha256(data).hexdigest()


def expected_authorization(host, timestamp, payload):
    canonical = "POST\n/\n\ncontent-type:application/json\nhost:%s\n\ncontent-type;host\n%s" % (
        host, sha256hex(payload))
    date = time.strftime("%Y-%m-%d", time.gmtime(timestamp))
    scope = "%s/%s/kx3_request" % (date, SERVICE)
    to_sign = "KX3-HMAC-SHA256\n%d\n%s\n%s" % (timestamp, scope, sha256hex(canonical.encode()))
    key = ("KX3" + SECRET_KEY).encode()
    for part in (date, SERVICE, "kx3_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return "KX3-HMAC-SHA256 Credential=%s/%s, SignedHeaders=content-type;host, Signature=%s" % (
        SECRET_ID, scope, signature)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            return None, None
        body += chunk
    return headers, body[:length]


def verdict(headers, body):
    try:
        timestamp = int(headers.get("x-kx3-timestamp", ""))
    except ValueError:
        return "no time stamp"
    if abs(time.time() - timestamp) > 300:
        return "stale time stamp"
    if headers.get("content-type") != "application/json":
        return "content type"
    want = expected_authorization(headers.get("host", ""), timestamp, body)
    if not hmac.compare_digest(want, headers.get("authorization", "")):
        return "signature"
    return None


def answer(headers, body):
    why = verdict(headers, body)
    if why:
        print("SIG bad " + why, flush=True)
        reply = {"Response": {"Error": {"Code": "AuthFailure.SignatureFailure"}, "RequestId": "r1"}}
    else:
        print("SIG ok", flush=True)
        attributes = {"_sys_plom_info": {"Value": INFO}} if MODE == "info" else {"_sys_other": {"Value": "x"}}
        reply = {"Response": {"Data": json.dumps(attributes), "RequestId": "r1"}}
    text = json.dumps(reply).encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % len(text)) + text


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(4)
    print("PORT %d" % ls.getsockname()[1], flush=True)
    while True:
        raw, _ = ls.accept()
        raw.settimeout(10)
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
            headers, body = read_request(conn)
            if headers is not None:
                conn.sendall(answer(headers, body))
            conn.close()
        except (OSError, ssl.SSLError):
            raw.close()


if __name__ == "__main__":
    main()
