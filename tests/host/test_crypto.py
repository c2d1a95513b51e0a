import os
import stat
import subprocess
import sys

import pytest
from cryptography.exceptions import InvalidTag

from platform_support import shown_mode

from tarvik.auth.storage.crypto import Crypto

TEXTS = ["", "hunter2", "pässwörd ✓ 🔑", "x" * 10_000]


@pytest.fixture
def key_path(tmp_path):
    return tmp_path / "config" / "key"


@pytest.mark.parametrize("text", TEXTS)
def test_round_trip_across_objects(key_path, text):
    data = Crypto(key_path).encrypt(text)
    assert Crypto(key_path).decrypt(data) == text
    # A fresh nonce each time: equal plaintexts must not give equal ciphertexts.
    assert Crypto(key_path).encrypt(text) != data


def test_key_file_is_private_and_32_bytes(key_path):
    Crypto(key_path).encrypt("create the key")
    assert stat.S_IMODE(key_path.stat().st_mode) == shown_mode(0o600)
    assert len(key_path.read_bytes()) == 32


def test_processes_racing_to_create_the_key_agree_on_it(key_path):
    script = (
        "import sys; from pathlib import Path;"
        "from tarvik.auth.storage.crypto import Crypto;"
        "print(Crypto(Path(sys.argv[1])).encrypt(sys.argv[2]).hex())"
    )
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", script, str(key_path), f"secret {i}"],
            stdout=subprocess.PIPE,
            text=True,
        )
        for i in range(4)
    ]
    outputs = [p.communicate(timeout=60)[0] for p in procs]
    assert [p.returncode for p in procs] == [0] * 4
    crypto = Crypto(key_path)
    assert [crypto.decrypt(bytes.fromhex(out)) for out in outputs] == [
        f"secret {i}" for i in range(4)
    ]


def _flip(i):
    def flip(data):
        ba = bytearray(data)
        ba[i] ^= 0x01
        return bytes(ba)

    return flip


@pytest.mark.parametrize(
    "tamper",
    [
        pytest.param(_flip(0), id="nonce"),
        pytest.param(_flip(14), id="ciphertext"),
        pytest.param(_flip(-1), id="tag"),
        pytest.param(lambda d: d[:-1], id="truncated"),
        pytest.param(lambda d: d[:27], id="shorter-than-nonce-and-tag"),
        pytest.param(lambda d: b"", id="empty"),
    ],
)
def test_altered_data_is_rejected(key_path, tamper):
    crypto = Crypto(key_path)
    data = crypto.encrypt("top secret")
    with pytest.raises(InvalidTag):
        crypto.decrypt(tamper(data))


def test_replaced_key_file_is_rejected(key_path):
    data = Crypto(key_path).encrypt("top secret")
    key_path.write_bytes(os.urandom(32))
    with pytest.raises(InvalidTag):
        Crypto(key_path).decrypt(data)
