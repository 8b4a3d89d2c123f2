#!/usr/bin/python3
"""Makes the certificates of the TLS tests with the openssl tool: a CA of its own and server
certificates for 127.0.0.1 that it signed, one of them expired and one for another name, and
the key pins of the two server keys. See README.md beside this file."""

import argparse
import base64
import hashlib
import pathlib
import subprocess
import sys

# One key pair per name; every certificate below is for one of them.
KEYS = ("ca", "server", "rotated")
# name: (key, subjectAltName, validity as openssl ca's start and end dates)
CERTIFICATES = {
    "server": ("server", "IP:127.0.0.1,DNS:localhost", None),
    "rotated": ("rotated", "IP:127.0.0.1,DNS:localhost", None),
    "expired": ("server", "IP:127.0.0.1,DNS:localhost", ("20200101000000Z", "20200201000000Z")),
    "other-name": ("server", "DNS:other.example", None),
}
CA_CONFIG = """\
[ca]
default_ca = loopback
[loopback]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
default_days = 30
policy = any
unique_subject = no
[any]
commonName = supplied
"""


def openssl(*args, stdin=None):
    done = subprocess.run(["openssl", *map(str, args)], input=stdin, capture_output=True,
                          timeout=60)
    if done.returncode != 0:
        raise SystemExit("openssl %s failed:\n%s" % (args[0], done.stderr.decode(errors="replace")))
    return done.stdout


def pin(key):
    """The sha256// pin of a key: the SHA-256 of its public key's DER form, in base64."""
    der = openssl("pkey", "-in", key, "-pubout", "-outform", "DER")
    return "sha256//" + base64.b64encode(hashlib.sha256(der).digest()).decode()


def make(directory):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for name in KEYS:
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", directory / (name + ".key"))
    openssl("req", "-x509", "-new", "-key", directory / "ca.key", "-subj", "/CN=Loopback Test CA",
            "-days", "30", "-out", directory / "ca.pem")
    work = directory / "ca-work"
    work.mkdir(exist_ok=True)
    (work / "index.txt").write_text("")
    (work / "serial").write_text("01\n")
    config = work / "ca.cnf"
    config.write_text(CA_CONFIG.format(dir=work))
    for name, (key, names, dates) in CERTIFICATES.items():
        request = work / (name + ".csr")
        openssl("req", "-new", "-key", directory / (key + ".key"), "-subj", "/CN=" + name,
                "-out", request)
        extensions = work / (name + ".ext")
        extensions.write_text("subjectAltName=%s\n" % names)
        validity = ["-startdate", dates[0], "-enddate", dates[1]] if dates else []
        openssl("ca", "-config", config, "-batch", "-notext", "-cert", directory / "ca.pem",
                "-keyfile", directory / "ca.key", "-in", request, "-extfile", extensions,
                "-out", directory / (name + ".pem"), *validity)
    with open(directory / "pins.txt", "w", encoding="ascii") as out:
        for name in ("server", "rotated"):
            out.write("%s %s\n" % (name, pin(directory / (name + ".key"))))
    return directory


def read_pins(directory):
    """{"server": pin, "rotated": pin} as make() wrote them."""
    text = (pathlib.Path(directory) / "pins.txt").read_text(encoding="ascii")
    return dict(line.split(" ", 1) for line in text.splitlines())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", help="where the keys, certificates and pins.txt go")
    make(parser.parse_args().directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())
