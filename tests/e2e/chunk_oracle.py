"""An independent reader of the chunk formats, written from docs/chunked-sets.md: the cutter,
the index and the chunk file, for tests that hold the publisher's output against them."""

import hashlib
import struct

GEAR = [int.from_bytes(hashlib.sha256(b"norvane gear" + bytes([b])).digest()[:8], "big")
        for b in range(256)]
MASK64 = (1 << 64) - 1


def mask(bits):
    value = 0
    for j in range(bits):
        value |= 1 << (62 - j * 48 // bits)
    return value


def cut_points(data, min_size, avg_size, max_size, level):
    """The chunk lengths of `data`, in order."""
    bits = avg_size.bit_length() - 1
    small, large = mask(bits + level), mask(bits - level)
    lengths = []
    start = 0
    while start < len(data):
        rest = len(data) - start
        if rest <= min_size:
            lengths.append(rest)
            break
        end = min(rest, max_size)
        normal = min(end, avg_size)
        h = 0
        length = end
        for i in range(min_size, end):
            h = ((h << 1) + GEAR[data[start + i]]) & MASK64
            if h & (small if i < normal else large) == 0:
                length = i + 1
                break
        lengths.append(length)
        start += length
    return lengths


def read_index(raw):
    """The index's fields: params, file size, file SHA-256 and (sha256, size, stored) chunks."""
    assert raw[:8] == b"NVINDEX1"
    algorithm, min_size, avg_size, max_size, level, file_size = struct.unpack_from("<5IQ", raw, 8)
    assert algorithm == 1
    file_sha256 = raw[36:68].hex()
    (count,) = struct.unpack_from("<Q", raw, 68)
    assert len(raw) == 76 + 38 * count
    chunks = []
    for i in range(count):
        at = 76 + 38 * i
        chunks.append((raw[at:at + 32].hex(), int.from_bytes(raw[at + 32:at + 35], "little"),
                       int.from_bytes(raw[at + 35:at + 38], "little")))
    return {"params": (min_size, avg_size, max_size, level), "size": file_size,
            "sha256": file_sha256, "chunks": chunks}


def read_chunk_file(text):
    """The manifest record and the index records, by name, of a kavrel32.chk."""
    lines = text.split("\n")
    assert lines[0] == "norvane-chunks 1" and lines[-1] == ""
    kind, size, sha256, name = lines[1].split(" ")
    assert kind == "manifest" and name == "kavrel32.man"
    records = {}
    for line in lines[2:-1]:
        kind, index_size, index_sha256, file_size, file_sha256, name = line.split(" ", 5)
        assert kind == "index"
        records[name] = {"index_size": int(index_size), "index_sha256": index_sha256,
                         "size": int(file_size), "sha256": file_sha256}
    return {"manifest_size": int(size), "manifest_sha256": sha256, "files": records}


def chunk_path(sha256):
    return "chunks/%s/%s" % (sha256[:2], sha256)


def index_path(sha256):
    return "chunks/index/" + sha256
