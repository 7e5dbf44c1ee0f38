#!/usr/bin/env python3
"""A KNXnet/IP search from a host on the LAN: sends the request (hex) by multicast out of the
interface of the given address and prints how many answers arrive within a second."""
import socket
import sys

source, port, request = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((source, 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
s.sendto(request, ("224.0.23.12", port))
s.settimeout(1.0)
answers = 0
try:
    while True:
        s.recvfrom(2048)
        answers += 1
except socket.timeout:
    pass
print(answers)
