"""Our function objects take part in garbage collection: a cycle through one of them is collected."""

import gc
import weakref

import pytest


def through_dict(worker, holder):
    worker.__dict__["me"] = worker


def through_captured_state(worker, holder):
    # The worker captured holder.append; holder keeps the worker: worker -> captured fn -> holder -> worker.
    holder.append(worker)


def through_defaults(worker, holder):
    worker.__defaults__ = (worker,)


@pytest.mark.parametrize("make_cycle", [through_dict, through_captured_state, through_defaults])
def test_cycle_through_a_function_is_collected(lockbox, fake_threads, make_cycle):
    holder = []
    lockbox._keyring_call(holder.append, "x")
    worker = fake_threads.pop().kwargs["target"]
    make_cycle(worker, holder)
    ref = weakref.ref(worker)
    del worker, holder
    gc.collect()
    assert ref() is None
