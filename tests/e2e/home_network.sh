# Sourced inside a fresh network namespace: loopback, plus a veth pair for the home's network
# (knxd's server needs a multicast-capable interface; the application finds it there).
ip link set lo up
ip link add veth0 type veth peer name veth1
ip addr add 10.99.0.1/24 dev veth0
ip addr add 10.99.0.2/24 dev veth1
ip link set veth0 up
ip link set veth1 up
ip route add 224.0.0.0/4 dev veth0
