#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Seeds come from the cases the unit tests use and from a subset of the public
JSON parsing test suite (JSONTestSuite). Each target's seeds carry the header
bytes its input layout starts with (see the comment at the top of each
*_fuzz.cpp). Run it again after changing a layout; it replaces the seeds.
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = os.path.join(HERE, "..", "data", "jsontestsuite", "test_parsing")
LARGEST_SUITE_FILE = 2048  # bytes; the big nesting files add nothing the fuzzer cannot build


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- json_reader: [count | charset << 2][sizes...] body ----------------------------------

def json_seeds():
    bodies = {
        "text": '{"Text":"黑"}',
        "flags-any-case": '{"prefix":false,"text":"黑","Code":1}',
        "last-wins": '{"Text":"黑","text":null}',
        "empty-object": "{}",
        "null": "null",
        "array": "[]",
        "flag-string": '{"Prefix":"true"}',
        "flag-number": '{"Lyric":1}',
        "text-number": '{"Text":1}',
        "comment": '{"Text":"a"/*c*/}',
        "trailing-comma": '{"Text":"a",}',
        "raw-line-break": '{"Text":"a\nb"}',
        "escapes": r'{"Text":"\u9060\n\"\\\/\b\f\r\t\ud83c\udfb5"}',
        "lone-high": r'{"Text":"\ud83c"}',
        "lone-low": r'{"Text":"\udfb5x"}',
        "escaped-name": r'{"\u0054ext":"x","Post\u0066ix":false}',
        "bom": "\ufeff{\"Text\":\"x\"}",
        "skipped-nesting": '{"x":' + "[" * 63 + "]" * 63 + ',"Text":"t"}',
        "too-deep": '{"x":' + "[" * 64 + "]" * 64 + "}",
        "lyrics": '{"Text":"遙か彼方\\r\\n夜風 の 歌\\u3000ね","Prefix":true,"Postfix":true,"Lyric":false}',
        "long-text": '{"Text":"' + "取り出す𝄞" * 400 + '"}',
        "long-escapes": '{"Text":"' + "\\u3042\\ud834\\udd1e" * 600 + '"}',
    }
    for name, body in bodies.items():
        data = body.encode("utf-8")
        write("json_reader", name, b"\x00" + data)
        # The same body in small pieces, and in pieces larger than the parser's buffer.
        write("json_reader", name + "-chunks", b"\x02\x01\x03" + data)
        if len(data) > 1000:
            write("json_reader", name + "-large-chunks", b"\x02\xc7\x05" + data)
    # The same request in each charset the decoder knows, whole and in pieces that cut code units.
    text = '{"Text":"遙か彼方𝄞\\u3042","Lyric":false}'
    charsets = {1: "utf-16-le", 2: "utf-16-be", 3: "utf-16", 4: "utf-32-le", 5: "utf-32-be",
                6: "ascii", 7: "latin-1"}
    for code, codec in charsets.items():
        data = text.encode(codec, errors="replace")
        write("json_reader", f"charset-{codec}", bytes([code << 2]) + data)
        write("json_reader", f"charset-{codec}-chunks", bytes([code << 2 | 2, 1, 3]) + data)
    write("json_reader", "charset-utf-16-big-endian-mark", bytes([3 << 2]) + b"\xfe\xff" + text.encode("utf-16-be"))
    write("json_reader", "charset-latin-1-high", bytes([7 << 2]) + '{"Text":"café ÿ"}'.encode("latin-1"))
    for name in sorted(os.listdir(SUITE)):
        path = os.path.join(SUITE, name)
        kind = name[0]
        if os.path.getsize(path) > LARGEST_SUITE_FILE:
            continue
        if kind == "n" and not name.startswith(("n_object", "n_string", "n_structure")):
            continue
        if kind == "y" and not name.startswith(("y_object", "y_string", "y_structure")):
            continue
        with open(path, "rb") as f:
            write("json_reader", "suite-" + name, b"\x00" + f.read())


# --- feature_fields: [mode] text ----------------------------------------------------------

def feature_seeds():
    texts = {
        "empty": "", "one": "a", "trailing-comma": "a,", "comma": ",", "empty-middle": "a,,b",
        "quoted-comma": '"a,b",c', "doubled-quote": '"a""b"', "bare-doubled": 'a""b', "two-quotes": '""',
        "two-quotes-then": '"",x', "four-quotes": '""""', "unclosed": '"ab', "quoted-then-comma": '"a",',
        "mid-quote": 'a"b,c"d', "one-quote": '"',
        "tokyo": "名詞,固有名詞,地域,一般,*,*,東京,トウキョウ,トーキョー",
        "unknown": "名詞,一般,*,*,*,*,*",
        "full-width": "名詞，“x”,b",
    }
    for name, text in texts.items():
        write("feature_fields", name, b"\x00" + text.encode("utf-8"))
        write("feature_fields", name + "-utf16", b"\x01" + text.encode("utf-16-le"))


# --- division: [kind][system] surface 0xFF reading 0xFF pronunciation ---------------------

SPECIAL = ["a", "A", "1", " ", "\r", "-", ",", '"', "\x00", "\x80",
           "\u4e00", "\u4e0a", "\u65e5", "\u9fcf", "\u9fd0", "\u3400", "\u4dbf", "\u4dc0", "\uf900", "\ufaff",
           "\ufb00", "\u3005", "\u3006", "\u3007", "\u30fc", "\u3000", "\uff0c", "\uff21", "\uff11", "\u2015",
           "\ud800", "\udbff", "\udc00", "\udfff", "\ud83c", "\udfb5", "\ufeff", "\ufffd", "\uffff", "\u33ff",
           "話", "取", "出", "当", "前", "生", "変", "引", "物", "聞",
           "手", "霞", "関", "仰", "返", "駄", "子", "母", "遠", "月",
           "\u3063", "\u30c3"]
PALETTE = SPECIAL + [chr(0x3040 + k) for k in range(0x60)] + [chr(0x30A0 + k) for k in range(0x60)]
assert len(PALETTE) == 0xFE


def units(text):
    out = bytearray()
    for c in text:
        if c in PALETTE:
            out.append(PALETTE.index(c))
        else:
            code = ord(c)
            out += bytes([0xFE, code & 0xFF, code >> 8])
    return bytes(out)


def division_seeds():
    cases = {
        "hanasu": ("話す", "ハナス", "ハナス"), "toridasu": ("取り出す", "トリダス", "トリダス"),
        "tokkumiai": ("取っ組み合い", "トックミアイ", "トックミアイ"),
        "kakikaeru": ("書き換える", "カキカエル", "カキカエル"), "okaasan": ("お母さん", "オカアサン", "オカーサン"),
        "iu": ("言う", "イウ", "ユウ"), "kasumigaseki": ("霞ヶ関", "カスミガセキ", "カスミガセキ"),
        "mukegaeri": ("仰ケ返り", "ムケガエリ", "ムケガエリ"), "atarimae": ("当たり前", "アタリマエ", "アタリマエ"),
        "umarekawaru": ("生まれ変わる", "ウマレカワル", "ウマレカワル"),
        "hikidemono": ("引き出物", "ヒキデモノ", "ヒキデモノ"), "kikite": ("聞き手", "キキテ", "キキテ"),
        "dadakko": ("駄々っ子", "ダダッコ", "ダダッコ"), "oimawasu": ("追ひ廻す", "オイマワス", "オイマワス"),
        "kagetsu": ("ヶ月", "カゲツ", "カゲツ"), "arigatou": ("ありがとう", "アリガトウ", "アリガトー"),
        "matsu": ("待っ", "マッ", "マッ"), "hitobito": ("人々", "ヒトビト", "ヒトビト"), "touten": ("、", "、", "、"),
        "latin": ("abc", "", ""), "unknown-kanji": ("遙", "", ""), "short-reading": ("お茶屋さん", "オ", ""),
        "surrogates": ("\ud842\udfb7野家", "ヨシノヤ", "ヨシノヤ"),
        "supplementary-kanji-split": ("\ud842\udf9fり付け", "シカリツケ", "シカリツケ"),
        "pair-in-middle": ("お\ud83d\ude00り字す", "オエリジス", "オエリジス"),
        "supplementary-unknown-run": ("\r\ud842\udf9f\r\ud83d\ude00", "", ""),
        "selector-in-word": ("葛\udb40\udd00飾", "カツシカ", "カツシカ"),
        "selectors-around-kana": ("お\ufe00母さ\udb40\uddefん\ufe0f", "オカアサン", "オカーサン"),
        "selector-after-small-tsu": ("待っ\ufe00", "マッ", "マッ"),
        "selectors-in-kana-word": ("あ\ufe00りがと\udb40\udd00う", "アリガトウ", "アリガトー"),
        "selectors-unknown-run": ("\ufe00\ud842\udf9f\udb40\udd00\r\ud83d\ude00\ufe0f", "", ""),
    }
    for name, (surface, reading, pronunciation) in cases.items():
        body = units(surface) + b"\xff" + units(reading) + b"\xff" + units(pronunciation)
        write("division", name, b"\x00\x02" + body)
    write("division", "kind-out-of-range", b"\x86\x00" + units("漢字"))
    write("division", "empty-surface", b"\x00\x01" + b"\xff" + units("ア"))


# --- http_request: [flags][piece size - 1] bytes ------------------------------------------

def http_seeds():
    json_body = '{"Text":"遙か彼方"}'.encode("utf-8")
    requests = {
        "get-page": b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "post-convert": b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                        % (len(json_body), json_body),
        "chunked": b"POST /Convert/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json; charset=utf-8\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\n{\"Tex\r\n8\r\nt\":\"a\"}\r\n0\r\nTrailer: t\r\n\r\n",
        "chunked-broken": b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
        "pipelined": b"GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST /raw HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                     b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\nDELETE /convert HTTP/1.1\r\nHost: x\r\n\r\n",
        "expect-continue": b"POST /raw HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody",
        "too-large-declared": b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 4097\r\n\r\n{}",
        "too-large-chunked": b"POST /raw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + b"a" * 4097 + b"\r\n0\r\n\r\n",
        "short-body": b"POST /raw HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
        "early-answer": b"POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "wrong-type": b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: text/json\r\nContent-Length: 2\r\n\r\n{}",
        "suffix-type": b"POST /convert HTTP/1.1\r\nHost: x\r\nContent-Type: application/ld+json\r\nContent-Length: 4\r\n\r\nnull",
        "http10": b"GET / HTTP/1.0\r\n\r\n",
        "absolute-target": b"GET http://host/reflect?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
        "reflect": b"GET /reflect HTTP/1.1\r\nHost: x\r\nX-Status: 1000\r\nX-Reflect: a b\r\n\r\n",
        "throw": b"GET /throw?<b>&x HTTP/1.1\r\nHost: x\r\n\r\n",
        "obs-fold": b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n b\r\n\r\n",
        "bad-request-line": b"GET  / HTTP/1.1\r\n\r\n",
        "bare-lf": b"GET / HTTP/1.1\nHost: x\n\n",
        "two-lengths": b"POST /raw HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "length-and-chunked": b"POST /raw HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "huge-header": b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 3000 + b"\r\n\r\n",
        "head": b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
        "identity-smuggling": b"POST /raw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
                              b"GET /reflect HTTP/1.1\r\nHost: x\r\n\r\n",
        "gzip-chunked": b"POST /raw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
        "chunked-http10": b"POST /raw HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "no-host": b"GET / HTTP/1.1\r\n\r\n",
        "two-hosts": b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "authority-target": b"GET x:80 HTTP/1.1\r\nHost: x\r\n\r\n",
        "options-asterisk": b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
        "long-chunk-extension": b"POST /raw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"
                                + b"e" * 5000 + b"\r\nx\r\n0\r\n\r\n",
        "long-trailer": b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
                        + b"X-a: b\r\n" * 400 + b"\r\n",
    }
    for name, data in requests.items():
        write("http_request", name, b"\x00\xff" + data)
    write("http_request", "post-convert-development-trickled", b"\x01\x00" + requests["post-convert"])
    write("http_request", "throw-development", b"\x01\xff" + requests["throw"])
    write("http_request", "chunked-then-reset", b"\x06\x07" + requests["chunked"])
    write("http_request", "pipelined-then-close", b"\x04\xff" + requests["pipelined"])


# --- chunked_body: [mode][line limit][trailer limit][piece size - 1][output size] body ---------

def chunked_seeds():
    bodies = {
        "plain": b"5;name=v\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-T: t\r\n\r\n",
        "quoted-extension": b'3;a="x;y"\r\nabc\r\n0\r\n\r\n',
        "extension-flood": b"1;" + b"e" * 300,
        "zeros": b"0" * 300,
        "trailer-flood": b"1\r\nx\r\n0\r\n" + b"X-a: b\r\n" * 40,
        "broken-size": b"zz\r\nabc\r\n0\r\n\r\n",
        "data-too-long": b"2\r\nabcd\r\n0\r\n\r\n",
        "bare-line-feeds": b"1\nx\n0\n\n",
        "huge-size": b"ffffffffffffffffff\r\nx\r\n0\r\n\r\n",
    }
    for name, body in bodies.items():
        write("chunked_body", name, b"\x00\x40\x40\xff\x3f" + body)
        write("chunked_body", name + "-bytewise", b"\x00\x40\x40\x00\x00" + body)
    # Built: records of [size | zeros << 5 | extension << 7][extension length][data], then the trailer count.
    write("chunked_body", "built", b"\x01\x40\x40\x02\x07" + b"\x85\x05hello\x21x\x00\x02\x03\x10")
    write("chunked_body", "built-long-extension", b"\x01\x00\x40\x02\x07" + b"\x83\x2fabc\x00\x00")
    write("chunked_body", "built-long-trailer", b"\x01\x40\x00\x02\x07" + b"\x02ab\x00\x03\x20\x20\x20")


def main():
    corpus = os.path.join(HERE, "corpus")
    shutil.rmtree(corpus, ignore_errors=True)
    if not os.path.isdir(SUITE):
        sys.exit("JSONTestSuite not found at " + SUITE)
    json_seeds()
    feature_seeds()
    division_seeds()
    http_seeds()
    chunked_seeds()


if __name__ == "__main__":
    main()
