#!/usr/bin/env python3
"""Packs the compiled IPA dictionary into the archive that the executable carries.

Six flat deflate entries in a fixed order with a fixed time stamp, so the same
dictionary always gives the same bytes.
"""
import argparse
import os
import re
import zipfile

ENTRY_ORDER = ["AUTHORS", "char.bin", "COPYING", "matrix.bin", "sys.dic", "unk.dic"]
STAMP = (2024, 3, 31, 2, 51, 56)


def authors_from_licence(licence_text: str) -> bytes:
    """The Debian copyright file names the dictionary's authors in its first stanza."""
    match = re.search(r"^Copyright:(.*?)^License:", licence_text, re.S | re.M)
    holders = " ".join(match.group(1).split()) if match else "Nara Institute of Science and Technology"
    return ("IPA dictionary for MeCab (mecab-ipadic)\nCopyright " + holders + "\n").encode("ascii")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--dic", required=True)
    parser.add_argument("--licence", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    with open(args.licence, encoding="utf-8") as f:
        licence = f.read()
    contents = {"AUTHORS": authors_from_licence(licence), "COPYING": licence.encode("utf-8")}

    tmp = args.out + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in ENTRY_ORDER:
            info = zipfile.ZipInfo(name, date_time=STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            data = contents[name] if name in contents else open(os.path.join(args.dic, name), "rb").read()
            archive.writestr(info, data)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
