"""The two ends of the display channel as the tests build them by hand.

A kernel host's end reads the subscriber's key file (JSON: the signing key
and the subscriber's public CURVE key) and connects an encrypted PUB; a
subscriber's end binds an encrypted SUB and writes such a key file.
"""
import json
import os

import zmq
from jupyter_core.paths import jupyter_runtime_dir, secure_write


def read_keys(path):
    """The keys a key file shares: {"key": ..., "server_key": ...}, as bytes."""
    with open(path, "rb") as file:
        return {name: value.encode() for name, value in json.load(file).items()}


def encrypted_publisher(context, port, server_key, kind=zmq.PUB):
    """A PUB (or `kind`) socket connected to `port`, encrypted for `server_key`."""
    socket = context.socket(kind)
    socket.linger = 0
    socket.curve_serverkey = server_key
    socket.curve_publickey, socket.curve_secretkey = zmq.curve_keypair()
    socket.connect(f"tcp://127.0.0.1:{port}")
    return socket


def listen(context):
    """A subscriber's end without the subscriber: an encrypted SUB socket on a
    random port and a key file for it.  (socket, port, signing key)."""
    public, secret = zmq.curve_keypair()
    sub = context.socket(zmq.SUB)
    sub.curve_server = True
    sub.curve_secretkey = secret
    port = sub.bind_to_random_port("tcp://127.0.0.1")
    sub.setsockopt_string(zmq.SUBSCRIBE, "")
    os.makedirs(jupyter_runtime_dir(), mode=0o700, exist_ok=True)
    key = os.urandom(32).hex()
    with secure_write(os.path.join(jupyter_runtime_dir(), f"tarvel-display-{port}.key")) as file:
        file.write(json.dumps({"key": key, "server_key": public.decode()}))
    return sub, port, key.encode()
