#!/usr/bin/env python3
"""A program of the same machine asking Wendar for content of a saved server.

usage: external_content_client.py SOCKET URL HOST [HOST...]

For each host it opens a first connection on SOCKET and sends the request for
URL followed, in the same write, by bytes of its own ("infrastructure <i>;")
that belong to the content protocol, not to the request. Once every first
connection has its answer it opens the second connections, last request
first, naming each connection id and again followed by bytes of its own
("plugin <i>;"); after the answer it writes "after <i>;" on the first
connection, which must now belong to the content framework too.

It prints one JSON object: {"initial": [answers], "second": {"<i>": answer}}.
"""

import json
import socket
import sys

WAIT_SECONDS = 180


def connect(path):
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(WAIT_SECONDS)
    connection.connect(path)
    return connection


def read_line(connection):
    data = b""
    while not data.endswith(b"\n"):
        chunk = connection.recv(1)
        if not chunk:
            break
        data += chunk
    return json.loads(data) if data.strip() else None


def main():
    path, url, hosts = sys.argv[1], sys.argv[2], sys.argv[3:]
    firsts = []
    for index, host in enumerate(hosts):
        connection = connect(path)
        request = json.dumps({"hostname": host, "url": url, "localBundlePath": None})
        connection.sendall(request.encode() + b"\n" + f"infrastructure {index};".encode())
        firsts.append(connection)
    initial = [read_line(connection) for connection in firsts]

    second = {}
    seconds = []
    for index in reversed(range(len(hosts))):
        answer = initial[index]
        if not answer or not answer.get("success"):
            continue
        connection = connect(path)
        request = json.dumps({"connectionId": answer["connectionId"]})
        connection.sendall(request.encode() + b"\n" + f"plugin {index};".encode())
        second[str(index)] = read_line(connection)
        firsts[index].sendall(f"after {index};".encode())
        seconds.append(connection)

    print(json.dumps({"initial": initial, "second": second}), flush=True)
    for connection in firsts + seconds:
        connection.close()


if __name__ == "__main__":
    main()
