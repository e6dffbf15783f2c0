import gzip
import io
import math
import struct
import zlib

import cbor2
import numpy as np
import pytest

import _sorvan_testkit as kit

RECORD = {
    "feature": "diagonal",
    "kind": {"Parametric": "Gmm"},
    "n_clusters": 8,
    "seed": 2**64 - 1,
    "threshold": 0.1,
    "labels": [3, -1, 30, -(2**63)],
    "state64": None,
    "normalize": False,
    "mean": [1.0, 0.5, -0.0, 1e300, 65520.0, float("inf")],
    "name": "caf\u00e9 \u2603",
}


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def sample_floats():
    """Doubles of every kind: random bit patterns, and values that half or single precision hold exactly."""
    rng = np.random.default_rng(21)
    raw = rng.integers(0, 2**64, size=2000, dtype=np.uint64).view(np.float64)
    with np.errstate(invalid="ignore"):  # the NaNs among them are dropped below
        halves = rng.integers(0, 2**16, size=2000, dtype=np.uint16).view(np.float16).astype(np.float64)
        singles = rng.integers(0, 2**32, size=2000, dtype=np.uint32).view(np.float32).astype(np.float64)
    special = [0.0, -0.0, 2.0**-24, 2.0**-25, 2.0**-149, 65504.0, 65520.0, 5e-324, 1e300, math.inf, -math.inf]
    return [float(x) for x in np.concatenate([raw, halves, singles, special]) if not math.isnan(x)]


def test_floats_take_the_width_cbor2_canonical_takes():
    for x in sample_floats():
        ours = kit.cbor_dumps(x)
        assert ours == cbor2.dumps(x, canonical=True), x
        assert bits(cbor2.loads(ours)) == bits(x)
        assert bits(kit.cbor_loads(ours)) == bits(x)


def test_cbor2_reads_what_we_write():
    ours = kit.cbor_dumps(RECORD)
    assert cbor2.loads(ours) == RECORD
    # Integers at every head boundary.
    for n in [0, 23, 24, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1, -1, -24, -25, -257, -(2**63)]:
        assert cbor2.loads(kit.cbor_dumps(n)) == n
        assert kit.cbor_dumps(n) == cbor2.dumps(n)


def test_we_read_what_cbor2_writes():
    # cbor2 writes every float as a double: the width does not change the value read.
    assert kit.cbor_loads(cbor2.dumps(RECORD)) == RECORD
    assert kit.cbor_loads(cbor2.dumps(RECORD, canonical=True)) == RECORD


def test_gzip_accepts_the_envelope():
    state = kit.envelope_dumps(RECORD)
    assert state[:10] == bytes.fromhex("1f8b08000000000000ff")
    content = gzip.decompress(state)
    assert content == b"\x82\x02" + kit.cbor_dumps(RECORD)
    assert cbor2.loads(content) == [2, RECORD]
    assert kit.envelope_dumps(RECORD) == state
    assert kit.envelope_loads(state) == RECORD
    assert kit.envelope_loads(content) == RECORD


def test_envelopes_written_by_python():
    content = cbor2.dumps([2, RECORD])
    assert kit.envelope_loads(gzip.compress(content, mtime=1234567890)) == RECORD
    # A member with a file name in its header, as GzipFile writes it.
    buf = io.BytesIO()
    with gzip.GzipFile(filename="state.cbor", mode="wb", fileobj=buf, mtime=0) as f:
        f.write(content)
    assert buf.getvalue()[3] & 0x08
    assert kit.envelope_loads(buf.getvalue()) == RECORD
    # A zlib stream is no gzip member: it is read as CBOR and fails there.
    with pytest.raises(ValueError, match="^deserialize failed: "):
        kit.envelope_loads(zlib.compress(content))


def test_a_damaged_member_is_refused():
    state = bytearray(kit.envelope_dumps(RECORD))
    state[-8] ^= 0x01
    with pytest.raises(ValueError) as info:
        kit.envelope_loads(bytes(state))
    assert str(info.value) == "corrupt model: the gzip trailer does not match the data"
    with pytest.raises(ValueError) as info:
        kit.envelope_loads(cbor2.dumps([1, RECORD]))
    assert str(info.value) == "unsupported model version 1 (this build expects 2)"
    with pytest.raises(ValueError) as info:
        kit.envelope_loads(b"\x82\x02\xa1\x61\x77\x1c")
    assert str(info.value) == "deserialize failed: Syntax(5)"
