"""The raw-sector oracle the other tests trust: known sectors, and a verifier
that notices each kind of damage. Needs no binary."""

import random

import pytest

from fixtures import raw


@pytest.mark.parametrize("lba,header,edc,p_start", [
    (0, "00ffffffffffffffffffff0000020001", "c513682b", "00f700f5"),
    (16, "00ffffffffffffffffffff0000021601", "bc17005f", "00f7eff5"),
])
def test_zero_sector_matches_known_bytes(lba, header, edc, p_start):
    s = raw.encode_mode1_sector(b"", lba)
    assert s[0:16].hex() == header
    assert s[2064:2068].hex() == edc
    assert s[2068:2076] == bytes(8)
    assert s[2076:2080].hex() == p_start
    if lba == 0:
        assert s[2248:2252].hex() == "00410000"
        assert s[2348:2352].hex() == "00c10012"


@pytest.mark.parametrize("lba,msf", [(0, "00020001"), (4349, "00597401"), (4350, "01000001"),
                                     (449849, "99597401")])
def test_header_address(lba, msf):
    assert raw.msf_header(lba).hex() == msf


def test_codewords_cover_every_byte_once():
    p = sorted(off for data, _, _ in raw.P_CODEWORDS for off in data)
    q = sorted(off for data, _, _ in raw.Q_CODEWORDS for off in data)
    assert p == list(range(12, 2076))
    assert q == list(range(12, 2248))


def test_verifier_notices_damage():
    user = random.Random(9).randbytes(2048)
    good = raw.encode_mode1_sector(user, 1234)
    assert raw.mode1_sector_problems(good, 1234) == []
    assert raw.mode1_sector_problems(good, 1235) == [
        "header 00183401, expected 00183501 for lba 1235"]

    def damaged(offset):
        s = bytearray(good)
        s[offset] ^= 0x01
        return raw.mode1_sector_problems(bytes(s), 1234)

    assert "sync field" in damaged(5)
    assert damaged(100) == ["EDC", "P parity", "Q parity"]      # user data
    assert damaged(2066) == ["EDC", "P parity", "Q parity"]     # EDC field
    assert damaged(2070) == ["intermediate field not zero", "P parity", "Q parity"]
    assert damaged(2100) == ["P parity", "Q parity"]            # P parity field
    assert damaged(2300) == ["Q parity"]                        # Q parity field
    assert raw.raw_to_iso(raw.iso_to_raw(user * 3)) == user * 3
