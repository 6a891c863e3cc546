#!/usr/bin/env python3
"""Writes hand-made fuzz seeds that the real writers never produce: MCAP summary sections
holding zstd, lz4 and uncompressed chunks (so the fuzzer reaches the chunk decoders),
a bag index with every record kind, a zstd bomb (a 33 KB file whose summary chunk
inflates to 1 GiB) and lengths near 2^32, 2^63 and 2^64 that overflow when added to an
offset. Needs the zstd and lz4 command-line tools; the output is the same on every run
with the same zstd version (the bomb's bytes depend on the encoder).

Usage: fuzz/summary/make_seeds.py OUTPUT_DIR
"""
import os
import struct
import subprocess
import sys
import threading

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


def compress_stream(tool, pieces):
    """Compresses the concatenated pieces without holding them all in memory."""
    proc = subprocess.Popen([tool, "-q", "-c", "-3"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = []
    reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
    reader.start()
    for piece in pieces:
        proc.stdin.write(piece)
    proc.stdin.close()
    reader.join()
    if proc.wait() != 0:
        raise RuntimeError(tool + " failed")
    return out[0]


def zstd_bomb(inflated=1 << 30):
    """A summary chunk declaring (and holding) `inflated` bytes: one schema record of zeros."""
    block = bytes(1 << 20)
    content = inflated - 9

    def pieces():
        yield bytes([0x03]) + struct.pack("<Q", content)
        left = content
        while left > 0:
            n = min(left, len(block))
            yield block[:n]
            left -= n

    packed = compress_stream("zstd", pieces())
    return rec(0x06, struct.pack("<QQQI", 1, 2, inflated, 0) + s(b"zstd") +
               struct.pack("<Q", len(packed)) + packed)


def raw_chunk(uncompressed_size, records_length, payload, compression=b"zstd"):
    """A chunk whose declared sizes are given, not computed."""
    return rec(0x06, struct.pack("<QQQI", 1, 2, uncompressed_size, 0) + s(compression) +
               struct.pack("<Q", records_length) + payload)


def frame(op, length, content=b""):
    """A record frame whose declared length is given, not computed."""
    return bytes([op]) + struct.pack("<Q", length) + content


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


def length_overflow_seeds():
    """Lengths that wrap around when added to the offset they are read at."""
    seeds = {}
    for name, n in (("2p32", 1 << 32), ("2p63", 1 << 63), ("u64max", (1 << 64) - 1),
                    ("int32max", (1 << 31) - 2)):
        seeds["mcap_record_len_" + name] = mcap(frame(0x03, n, b"abc") + stats())
        seeds["mcap_chunk_records_len_" + name] = mcap(raw_chunk(10, n, b"abc"))
        seeds["mcap_chunk_uncompressed_" + name] = mcap(raw_chunk(n, 3, b"abc"))
        seeds["mcap_chunk_len_" + name] = mcap(frame(0x06, n, b"abc"))
    head = MAGIC + rec(0x01, s(b"") + s(b"seed"))
    seeds["mcap_summary_start_u64max"] = (head + rec(0x02, struct.pack("<QQI", (1 << 64) - 1, 0, 0)) +
                                          MAGIC)
    seeds["mcap_header_len_u64max"] = MAGIC + frame(0x01, (1 << 64) - 1, b"abc") + MAGIC
    good = bag()
    for name, n in (("2p31", 1 << 31), ("u32max", (1 << 32) - 1)):
        # The header length of the bag header record, then of the first index record.
        seeds["bag_header_len_" + name] = good[:13] + struct.pack("<I", n) + good[17:]
        no_data = bag_rec(field(b"op", b"\x07"), b"")[:-4]
        seeds["bag_index_data_len_" + name] = good + no_data + struct.pack("<I", n) + b"abc"
    bad_pos = bytearray(good)
    at = good.index(b"index_pos=") + len(b"index_pos=")
    bad_pos[at:at + 8] = struct.pack("<Q", (1 << 64) - 1)
    seeds["bag_index_pos_u64max"] = bytes(bad_pos)
    return seeds


def main():
    out = sys.argv[1]
    inner = channel(1, 0, b"/in_chunk") + stats()
    seeds = {
        "mcap_summary_zstd_bomb": mcap(zstd_bomb()),
        **length_overflow_seeds(),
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
