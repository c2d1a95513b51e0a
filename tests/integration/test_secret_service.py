import os
import threading

import keyring
import pytest

SERVICE = "tarvik-fixture-check"


def test_passwords_round_trip_through_the_real_service(secret_service):
    assert isinstance(keyring.get_keyring(), keyring.backends.SecretService.Keyring)
    assert os.environ["DBUS_SESSION_BUS_ADDRESS"] == secret_service.address

    keyring.set_password(SERVICE, "alice", "s3cret ✓")
    keyring.set_password(SERVICE, "alice", "replaced")
    assert keyring.get_password(SERVICE, "alice") == "replaced"
    keyring.delete_password(SERVICE, "alice")
    assert keyring.get_password(SERVICE, "alice") is None


@pytest.mark.flaky(reruns=2, only_rerun=["ServiceLost"])  # the daemon, not us
def test_stopped_daemon_hangs_calls_until_resumed(secret_service):
    keyring.set_password(SERVICE, "bob", "pw")
    answers = []
    caller = threading.Thread(
        target=lambda: answers.append(keyring.get_password(SERVICE, "bob")), daemon=True
    )
    with secret_service.hung():
        caller.start()
        caller.join(timeout=1.0)
        assert caller.is_alive(), "the Secret Service answered while stopped"
    caller.join(timeout=10.0)
    assert not caller.is_alive(), "the Secret Service stayed hung after SIGCONT"
    assert answers == ["pw"]
    assert keyring.get_password(SERVICE, "bob") == "pw"


# Each case checks that the previous test's mess was cleared up, then leaves its own.
@pytest.mark.parametrize("mess", ["leftover item", "killed daemon", "stopped daemon"])
def test_each_test_gets_a_clean_running_service(secret_service, mess):
    assert keyring.get_password(SERVICE, "leftover") is None
    keyring.set_password(SERVICE, "leftover", mess)
    if mess == "killed daemon":
        secret_service.kill()
    elif mess == "stopped daemon":
        secret_service.stop()
