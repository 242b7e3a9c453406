#!/usr/bin/env python3
"""GETs to a running instance with 1,000 idle connections open, against none.

  idle_clients.py PORT [ROUNDS] [GETS]

Each round, in turned order, times GETS requests (GET / HTTP/1.0, connect to
the last byte) once with no other connection and once with 1,000 connections
opened before that send nothing; the idle ones are closed after their round.
Prints the median and 99th percentile of each side and their ratios.
"""
import resource
import socket
import sys
import time

port = int(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
gets = int(sys.argv[3]) if len(sys.argv) > 3 else 50
IDLE = 1000
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))


def get():
    started = time.perf_counter()
    with socket.create_connection(('127.0.0.1', port)) as s:
        s.sendall(b'GET / HTTP/1.0\r\n\r\n')
        answer = b''
        while chunk := s.recv(65536):
            answer += chunk
    if not answer.startswith(b'HTTP/1.0 200'):
        sys.exit('idle_clients: not served: %r' % answer[:40])
    return time.perf_counter() - started


def side(idle):
    held = [socket.create_connection(('127.0.0.1', port)) for _ in range(idle)]
    try:
        return [get() for _ in range(gets)]
    finally:
        for s in held:
            s.close()


times = {0: [], IDLE: []}
for r in range(rounds):
    for idle in ((0, IDLE) if r % 2 == 0 else (IDLE, 0)):
        times[idle] += side(idle)
        time.sleep(0.2)  # the closed idle connections leave the server


def quantile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))] * 1000


for q, name in ((0.5, 'median'), (0.99, '99th percentile')):
    none, held = quantile(times[0], q), quantile(times[IDLE], q)
    print('GET %s: %.3f ms with none, %.3f ms with %d idle: %.2fx' % (name, none, held, IDLE, held / none))
