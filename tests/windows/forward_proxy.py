#!/usr/bin/env python3
"""A forwarding HTTP proxy for the Windows suite: it takes every host name for 127.0.0.1, so that a store named
by a name nobody else resolves is reached only through it, and logs the request line of each request."""
import argparse
import os
import socket
import threading


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, log, lock):
    with client:
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(65536)
            if not data:
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        with lock:
            with open(log, "a") as f:
                f.write(lines[0] + "\n")
        if not target.startswith("http://"):
            client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        authority, _, path = target[len("http://"):].partition("/")
        port = int(authority.rpartition(":")[2]) if ":" in authority else 80
        # One request a connection: the answer's end is then the connection's, and every request is logged.
        fields = [l for l in lines[1:] if l.split(":", 1)[0].strip().lower() not in ("connection", "proxy-connection")]
        out = "\r\n".join([f"{method} /{path} {version}"] + fields + ["Connection: close", "", ""])
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with upstream:
            upstream.sendall(out.encode("latin-1") + rest)
            back = threading.Thread(target=pipe, args=(client, upstream), daemon=True)
            back.start()
            pipe(upstream, client)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(f"{srv.getsockname()[1]}\n")
    os.rename(args.port_file + ".tmp", args.port_file)
    lock = threading.Lock()
    while True:
        client, _ = srv.accept()
        threading.Thread(target=serve, args=(client, args.log, lock), daemon=True).start()


if __name__ == "__main__":
    main()
