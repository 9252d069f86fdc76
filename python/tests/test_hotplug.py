"""Boards that come and go.

Bus: board HOT-A, unplugged 4 s after the launcher starts and plugged back
in 0.3 s later; board HOT-B plugged in 5 s after the start.
"""

import corvida


def test_arrivals_and_removals_come_once_each_in_order():
    seen = []
    with corvida.watch_boards() as events:
        while len(seen) < 4:
            event = events.next_event(timeout=15)
            assert event is not None, "only %r came" % seen
            seen.append(event)
        assert events.next_event(timeout=0.7) is None
    assert events.closed
    assert [(e.kind, e.board.serial) for e in seen] == [
        ("arrived", "HOT-A"), ("left", "HOT-A"), ("arrived", "HOT-A"), ("arrived", "HOT-B")]
    first, gone, back, late = (e.board for e in seen)
    assert first.port == gone.port == back.port == "1-99"
    assert back.address != first.address and gone.address == first.address
    assert gone.state == "gone" and back.state == "free"
    assert (late.vendor_id, late.product_id, late.speed) == (0x52CB, 0x52CB, "high")
    # The replugged board opens again.
    with corvida.open(corvida_config(), serial="HOT-A") as camera:
        assert camera.info.serial == "HOT-A"
    assert events.next_event(timeout=0) is None  # a closed watch has nothing more


def test_iteration_ends_when_the_watch_is_closed():
    events = corvida.watch_boards()
    first = next(iter(events))
    assert first.kind == "arrived"
    events.close()
    assert list(events) == []


def corvida_config():
    from conftest import config
    return config("vga-raw8.cfg")
