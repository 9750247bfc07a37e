# Stand-in for a device behind the proxy: answers stream GETs with a known
# byte pattern enciphered by openssl under the request's token, logs what it
# was sent. Also a helper: "crypt TOKEN PEER" transforms stdin to stdout.
import hashlib, hmac, http.server, json, socket, struct, subprocess, sys, time, urllib.parse


def key_iv(token, peer):
    h = hmac.new(token.encode(), peer.encode(), hashlib.md5).hexdigest()
    return h[:16].encode().hex(), h[16:32].encode().hex()


def crypt(data, token, peer):
    k, iv = key_iv(token, peer)
    return subprocess.run(["openssl", "enc", "-aes-128-ctr", "-K", k, "-iv", iv, "-nosalt"],
                          input=data, stdout=subprocess.PIPE, check=True).stdout


def pattern(n):
    head = b"FLV\x01\x05\x00\x00\x00\x09"
    return (head + bytes((i * 7 + 3) % 251 for i in range(n)))[:n]


class Device(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True))
        rec = {"path": self.path, "headers": {k: v for k, v in self.headers.items()},
               "sig": hashlib.md5(b"pid-1/dev-1").hexdigest()}
        with open(sys.argv[3], "a") as f:
            f.write(json.dumps(rec) + "\n")
        if "refuse" in self.path:
            body, status = b"refused by device", 403
        else:
            if sys.argv[4].isdigit():
                body = pattern(int(sys.argv[4]))
            else:
                with open(sys.argv[4], "rb") as f:
                    body = f.read()
            status = 200
            if "_token" in q and q.get("_crypto") != "off":
                body = crypt(body, q["_token"], sys.argv[2])
        cut = q.get("cut")
        if cut:
            self.cut_short(cut, body)
            return
        self.send_response(status)
        self.send_header("Content-Type", "video/x-flv")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "pause" in self.path:
            # A live source: a first piece, then nothing for a while.
            self.wfile.write(body[:1000])
            self.wfile.flush()
            time.sleep(3)
            body = body[1000:]
        self.wfile.write(body)

    def cut_short(self, how, body):
        # An answer that breaks off after its head and a first part of its body.
        half = len(body) // 2
        if how == "fixed":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:half])
        else:
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, half, 4096):
                piece = body[at:min(at + 4096, half)]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            if how == "garbage":
                self.wfile.write(b"zz\r\nnot a chunk\r\n")
        self.wfile.flush()
        time.sleep(0.3)
        if how == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_POST(self):
        body = self.read_body()
        rec = {"path": self.path, "headers": {k: v for k, v in self.headers.items()}, "body": body.hex()}
        with open(sys.argv[3], "a") as f:
            f.write(json.dumps(rec) + "\n")
        status = 501 if "cmd501" in self.path else 200
        answer = b"ok:" + body
        cut = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query)).get("cut")
        if cut:
            self.cut_short(cut, answer)
            return
        self.send_response(status)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


if sys.argv[1] == "crypt":
    sys.stdout.buffer.write(crypt(sys.stdin.buffer.read(), sys.argv[2], sys.argv[3]))
else:
    srv = http.server.HTTPServer(("127.0.0.1", 0), Device)
    with open(sys.argv[1], "w") as f:
        f.write(str(srv.server_address[1]))
    srv.serve_forever()
