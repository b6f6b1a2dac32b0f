"""Free loopback ports for the Python scripts and tests, as proc.sh's
free_ports gives them to the shell ones."""
import socket


def free_ports(n):
    """N distinct free ports on 127.0.0.1: all are held at once while they
    are picked, so none comes twice."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def free_port():
    return free_ports(1)[0]
