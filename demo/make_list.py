"""Writes the list file of a location: one "+name,CRC" line for every file in it.

Usage: /usr/bin/python3 demo/make_list.py [DIRECTORY]   (default: demo/location)
"""

import pathlib
import sys
import zlib

LIST_NAME = "kavrel32.lst"


def list_lines(directory):
    lines = []
    for path in sorted(directory.iterdir()):
        if path.is_file() and path.name != LIST_NAME:
            crc = zlib.crc32(path.read_bytes()) & 0xFFFFFFFF
            lines.append(f"+{path.name},{crc:08X}\n")
    return lines


def main(argv):
    directory = pathlib.Path(argv[1] if len(argv) > 1 else
                             pathlib.Path(__file__).resolve().parent / "location")
    lines = list_lines(directory)
    (directory / LIST_NAME).write_text("".join(lines), encoding="ascii", newline="\n")
    print(f"{directory / LIST_NAME}: {len(lines)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
