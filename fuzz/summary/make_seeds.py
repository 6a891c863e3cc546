#!/usr/bin/env python3
"""Writes hand-made fuzz seeds that the real writers never produce: MCAP summary sections
holding zstd, lz4 and uncompressed chunks (so the fuzzer reaches the chunk decoders),
and a bag index with every record kind. Needs the zstd and lz4 command-line tools.

Usage: fuzz/summary/make_seeds.py OUTPUT_DIR
"""
import os
import struct
import subprocess
import sys

MAGIC = b"\x89MCAP0\r\n"


def s(b):
    return struct.pack("<I", len(b)) + b


def rec(op, content):
    return bytes([op]) + struct.pack("<Q", len(content)) + content


def channel(cid, schema, topic):
    return rec(0x04, struct.pack("<HH", cid, schema) + s(topic) + s(b"json") + struct.pack("<I", 0))


def stats():
    return rec(0x0B, struct.pack("<QHIIIIQQI", 3, 1, 2, 0, 0, 1, 10, 20, 0))


def compress(tool, data):
    return subprocess.run([tool, "-q", "-c"], input=data, capture_output=True, check=True).stdout


def chunk(records, compression):
    packed = records if not compression else compress(compression, records)
    name = compression.encode()
    return rec(0x06, struct.pack("<QQQI", 1, 2, len(records), 0) + s(name) +
               struct.pack("<Q", len(packed)) + packed)


def mcap(summary):
    head = MAGIC + rec(0x01, s(b"") + s(b"seed")) + rec(0x0F, struct.pack("<I", 0))
    return head + summary + rec(0x02, struct.pack("<QQI", len(head), 0, 0)) + MAGIC


def field(name, value):
    f = name + b"=" + value
    return struct.pack("<I", len(f)) + f


def bag_rec(header, data):
    return struct.pack("<I", len(header)) + header + struct.pack("<I", len(data)) + data


def bag():
    conn = bag_rec(field(b"op", b"\x07") + field(b"conn", struct.pack("<I", 0)) + field(b"topic", b"/a"),
                   field(b"topic", b"/a") + field(b"type", b"std_msgs/String") +
                   field(b"md5sum", b"x") + field(b"message_definition", b"string data") +
                   field(b"latching", b"1") + field(b"callerid", b"/n"))
    info = bag_rec(field(b"op", b"\x06") + field(b"ver", struct.pack("<I", 1)) +
                   field(b"chunk_pos", struct.pack("<Q", 13)) + field(b"start_time", struct.pack("<II", 1, 2)) +
                   field(b"end_time", struct.pack("<II", 3, 4)) + field(b"count", struct.pack("<I", 1)),
                   struct.pack("<II", 0, 7))
    chunk_rec = bag_rec(field(b"op", b"\x05") + field(b"compression", b"none") + field(b"size", struct.pack("<I", 3)), b"abc")
    head_len = len(bag_rec(field(b"op", b"\x03") + field(b"index_pos", b"\0" * 8) +
                           field(b"conn_count", b"\0" * 4) + field(b"chunk_count", b"\0" * 4), b""))
    index_pos = 13 + head_len + len(chunk_rec)
    header = bag_rec(field(b"op", b"\x03") + field(b"index_pos", struct.pack("<Q", index_pos)) +
                     field(b"conn_count", struct.pack("<I", 1)) + field(b"chunk_count", struct.pack("<I", 1)), b"")
    return b"#ROSBAG V2.0\n" + header + chunk_rec + conn + info


def main():
    out = sys.argv[1]
    inner = channel(1, 0, b"/in_chunk") + stats()
    seeds = {
        "mcap_summary_zstd_chunk": mcap(chunk(inner, "zstd") + channel(2, 0, b"/after")),
        "mcap_summary_lz4_chunk": mcap(chunk(inner, "lz4") + channel(2, 0, b"/after")),
        "mcap_summary_plain_chunk": mcap(chunk(inner, "")),
        "bag_all_records": bag(),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
