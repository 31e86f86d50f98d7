#!/usr/bin/env python3
"""Writes a Config.xml of a large fleet: 99 ports (the first MODBUS of them
Modbus ports), 10,000 DTUs spread over them, none with a fixed address.
Usage: fleet_config.py OUT UDPPORT [MODBUS]"""
import sys

out_path, udp = sys.argv[1], sys.argv[2]
modbus_ports = int(sys.argv[3]) if len(sys.argv) > 3 else 0
out = ['<?xml version="1.0" encoding="utf-8"?>\r\n<VSPConfig>\r\n'
       f'<Sys udpport="{udp}" tcpport="" mode="0" usr="" pwd="" />\r\n']
n = 0
for p in range(1, 100):
    modbus = ' modbus="1"' if p <= modbus_ports else ''
    # Protocol 1 routes by unit on a Modbus port; 2 otherwise, as before.
    proto = 1 if modbus else 2
    out.append(f'<CommPort port="{p}" netproto="0" appproto="1" serproto="{proto}"{modbus} cmt="">')
    for u in range(10000 // 99 + (1 if p <= 10000 % 99 else 0)):
        devids = u % 247 + 1 if modbus else 1
        out.append(f'<DTU id="N{100000 + n}" ip="" cmt="" devids="{devids}" sel="1"/>')
        n += 1
    out.append('</CommPort>')
out.append('</VSPConfig>')
open(out_path, 'w').write(''.join(out))
