#!/usr/bin/env python3
"""Another local user's program, run as that user by a test.

listen: takes a port on 127.0.0.1 as a squatter would, prints it, and after two seconds prints
        how many bytes all connections sent it.
post PORT: hands the PIN 4711 to the local API at PORT and prints the answer's status.
udp PORT: sends two datagrams to 127.0.0.1:PORT from one socket, prints its port, then prints
          how many answers arrive within a second (the socket stays open)."""
import http.client
import select
import socket
import sys
import time

if sys.argv[1] == "listen":
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    received = 0
    open_connections = [listener]
    end = time.monotonic() + 2.0
    while (left := end - time.monotonic()) > 0:
        ready, _, _ = select.select(open_connections, [], [], left)
        for sock in ready:
            if sock is listener:
                open_connections.append(listener.accept()[0])
            else:
                data = sock.recv(4096)
                received += len(data)
                if not data:
                    open_connections.remove(sock)
    print(received, flush=True)
elif sys.argv[1] == "udp":
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    for _ in range(2):
        sock.sendto(b"\x06\x10\x04\x20\x00\x06", ("127.0.0.1", int(sys.argv[2])))
    print(sock.getsockname()[1], flush=True)
    sock.settimeout(1.0)
    answers = 0
    try:
        while True:
            sock.recvfrom(2048)
            answers += 1
    except socket.timeout:
        pass
    print(answers, flush=True)
else:
    connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[2]), timeout=5)
    connection.request("POST", "/api/pin", body='{"pin":"4711"}',
                       headers={"Content-Type": "application/json"})
    print(connection.getresponse().status, flush=True)
