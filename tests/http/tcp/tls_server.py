#!/usr/bin/env python3
"""TLS test peer on 127.0.0.1: prints "PORT n", then serves connections one
after another in the given mode until killed.

modes: echo        echo every byte back
       notify N    send N pattern bytes in three writes, then close-notify
       fin N       send N pattern bytes, then close TCP without close-notify
       plain       not TLS at all: answer plain text and close
       corrupt     send "hello" as a record, then a forged record, stay open
       http FILE   read one request head, answer with FILE's bytes verbatim,
                   then close-notify (a response delimited by close)
"""
import socket
import ssl
import sys


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def main():
    cert, key, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    arg = sys.argv[4] if len(sys.argv) > 4 else None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    print("PORT %d" % lsock.getsockname()[1], flush=True)
    while True:
        raw, _ = lsock.accept()
        raw.settimeout(10)
        try:
            if mode == "plain":
                raw.recv(4096)
                raw.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                raw.close()
                continue
            conn = ctx.wrap_socket(raw, server_side=True)
            if mode == "echo":
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
            elif mode in ("notify", "fin"):
                data = pattern(int(arg))
                third = len(data) // 3
                for piece in (data[:third], data[third:2 * third], data[2 * third:]):
                    conn.sendall(piece)
                if mode == "notify":
                    conn.settimeout(1)
                    try:
                        conn.unwrap()
                    except (OSError, ssl.SSLError):
                        pass
                else:
                    conn.shutdown(socket.SHUT_RDWR)
            elif mode == "corrupt":
                import os
                import time
                conn.sendall(b"hello")
                time.sleep(0.2)
                os.write(conn.fileno(), b"\x17\x03\x03\x00\x20" + b"\x5a" * 32)
                time.sleep(3)
            elif mode == "http":
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                with open(arg, "rb") as f:
                    conn.sendall(f.read())
                conn.settimeout(1)
                try:
                    conn.unwrap()
                except (OSError, ssl.SSLError):
                    pass
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()


if __name__ == "__main__":
    main()
