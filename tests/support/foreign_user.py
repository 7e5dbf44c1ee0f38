#!/usr/bin/env python3
"""Another local user's program, run as that user by a test.

listen: takes a port on 127.0.0.1 as a squatter would, prints it, and after two seconds prints
        how many bytes all connections sent it.
post PORT: hands the PIN 4711 to the local API at PORT and prints the answer's status.
udp PORT [ADDRESS]: sends two datagrams to 127.0.0.1:PORT from one socket bound to ADDRESS
          (127.0.0.1 unless given), prints its port, then keeps the socket open until a datagram
          from another port than PORT arrives (the test's release), and prints how many answers
          came from PORT meanwhile."""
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
    server_port = int(sys.argv[2])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1", 0))
    for _ in range(2):
        sock.sendto(b"\x06\x10\x04\x20\x00\x06", ("127.0.0.1", server_port))
    print(sock.getsockname()[1], flush=True)
    # A test that never releases it fails on its own; this only keeps the process from staying.
    sock.settimeout(60.0)
    answers = 0
    try:
        while True:
            _, sender = sock.recvfrom(2048)
            if sender[1] != server_port:
                break
            answers += 1
    except socket.timeout:
        pass
    print(answers, flush=True)
else:
    connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[2]), timeout=5)
    connection.request("POST", "/api/pin", body='{"pin":"4711"}',
                       headers={"Content-Type": "application/json"})
    print(connection.getresponse().status, flush=True)
